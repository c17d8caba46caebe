// The camera-control protocol popup of the camera settings sheets; each row's tag is the code stored under
// a camera record's "ControlAPI".
#pragma once

#include <QComboBox>

class cProtocolPopupMenu : public QComboBox
{
    Q_OBJECT
public:
    explicit cProtocolPopupMenu(QWidget* parent = nullptr);

    // Appends the four rows with their tags.
    void Event_Open();
    // Selects the row whose tag equals the code without regard to letter case; row 0 for any other code.
    void setup(const QString& code);
    // The selected row's tag.
    QString SelectedTag() const { return currentData().toString(); }
};
