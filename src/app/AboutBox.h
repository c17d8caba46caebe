// The About window: product line, running version, the maker's web address and a copyright line.
#pragma once

#include <QWidget>

class QLabel;

class AboutBox : public QWidget
{
    Q_OBJECT
public:
    // The open box, or a new one when none is open.
    static AboutBox* Instance();

    QLabel* StaticText1 = nullptr;
    QLabel* StaticText2 = nullptr;
    QLabel* VersionText = nullptr;
    QLabel* StaticText4 = nullptr;

    static const char* const kWebAddress;
    // This build's number: the commit count when it was configured (0 without a history to count).
    static int BuildNumber();

    void VersionText_Open();
    bool StaticText4_MouseDown();
    bool _FileClose_Action();

protected:
    // Event_Close: lets the closed box go.
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    // Escape closes the box, as its close button does.
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    AboutBox();
    void AddMenuHandlers();
};
