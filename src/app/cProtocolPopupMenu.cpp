/*
 * Fills a combo box with four fixed protocol rows while it is being constructed, and later selects
 * one by its stored code, matching the rows' tags and not their visible texts.
 */
#include "app/cProtocolPopupMenu.h"

cProtocolPopupMenu::cProtocolPopupMenu(QWidget* parent) : QComboBox(parent)
{
    Event_Open();
    setCurrentIndex(0);
}

// Rows are appended without clearing the list, so a second call would double them.
void cProtocolPopupMenu::Event_Open()
{
    static const std::pair<const char*, const char*> rows[] = {
        {"None", "None"}, {"Foscam MJPEG", "FoscamMJPEG"}, {"Foscam H264", "FoscamH264"}, {"X10 Airsight", "Airsight"}};
    for (const auto& [text, tag] : rows) {
        addItem(QString::fromLatin1(text));
        setItemData(count() - 1, QString::fromLatin1(tag));
    }
}

void cProtocolPopupMenu::setup(const QString& code)
{
    for (int i = 0; i < count(); ++i) {
        if (itemData(i).toString().compare(code, Qt::CaseInsensitive) == 0) {
            setCurrentIndex(i);
            return;
        }
    }
    setCurrentIndex(0);
}
