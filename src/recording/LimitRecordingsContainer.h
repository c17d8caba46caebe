// The recording-limits panel of the camera settings sheets: pre-roll of one stream and the age limit of
// the camera's recordings.
#pragma once

#include "settings/CXML.h"

#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;

class LimitRecordingsContainer : public QWidget
{
    Q_OBJECT
public:
    explicit LimitRecordingsContainer(QWidget* parent = nullptr);

    void loadFromXML(const CXMLRef& record, int32_t streamIndex);
    void saveToXML(const CXMLRef& record);

    int32_t myStreamIndex = 0;
    QCheckBox* DeleteCheckbox;
    QLineEdit* DaysField;
    QLabel* Label1;
    QLineEdit* PrerollField;
    QCheckBox* DoPreRollCheckbox;
    QLabel* Label2;
};
