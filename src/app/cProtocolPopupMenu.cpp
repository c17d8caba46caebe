#include "app/cProtocolPopupMenu.h"

#include <utility>

cProtocolPopupMenu::cProtocolPopupMenu(QWidget* parent) : QComboBox(parent)
{
    Event_Open();
    setCurrentIndex(0);
}

void cProtocolPopupMenu::Event_Open()
{
    const std::pair<const char*, const char*> rows[] = {
        {"None", "None"}, {"Foscam MJPEG", "FoscamMJPEG"}, {"Foscam H264", "FoscamH264"}, {"X10 Airsight", "Airsight"}};
    for (const auto& [text, tag] : rows)
        addItem(QString::fromLatin1(text), QString::fromLatin1(tag));
}

void cProtocolPopupMenu::setup(const QString& code)
{
    int row = 0;
    for (int i = 0; i < count(); ++i)
        if (itemData(i).toString().compare(code, Qt::CaseInsensitive) == 0) {
            row = i;
            break;
        }
    setCurrentIndex(row);
}
