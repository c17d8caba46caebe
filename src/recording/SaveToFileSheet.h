// The sheet for a camera's periodic snapshot: on or off, the file, the period in minutes.
#pragma once

#include "settings/CXML.h"

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

class SaveToFileSheet : public QDialog
{
    Q_OBJECT
public:
    explicit SaveToFileSheet(QWidget* parent = nullptr);

    // Fills the controls from the "RegularSave" container and keeps it.
    void Setup(const CXMLRef& container);
    // Checks the controls and writes them into the container; true when the sheet may close.
    bool SaveData();
    // Sets the chosen file as the Browse dialog does.
    void ChooseFile(const QString& file);

    void BrowseButton_Action();
    void UpDownArrows1_Up();
    void UpDownArrows1_Down();
    void SaveButton_Action();
    void CancelButton_Action();

    CXMLRef ParentXML;
    bool ReturnValue = false;
    QString TheFile;

    QCheckBox* SaveToFIleCheckbox;
    QLineEdit* PathField;
    QPushButton* BrowseButton;
    QLineEdit* MinutesField;
    QToolButton* UpButton;
    QToolButton* DownButton;
    QPushButton* SaveButton;
    QPushButton* CancelButton;

protected:
    void closeEvent(QCloseEvent* event) override;
};
