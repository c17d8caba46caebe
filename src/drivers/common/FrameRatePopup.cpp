/*
 * Fills a combo box with fixed rates and converts between a row's text and its number; selecting a
 * stored rate goes through that text.
 */
#include "drivers/common/FrameRatePopup.h"

#include "app/GlobalsUtilities.h"
#include "settings/TextForms.h"

cFrameRatePopup::cFrameRatePopup(QWidget* parent) : QComboBox(parent)
{
    for (const char* row : {"Max", "4", "3", "2", "1", ".5", ".25"})
        addItem(QString::fromLatin1(row));
    setCurrentIndex(0);
}

QString cFrameRatePopup::RowText(double fps)
{
    if (fps == -1)
        return QStringLiteral("MAX");
    if (fps < 1)
        return QString::fromLatin1(TextForms::FormatNumber(fps, 2));
    return QString::number(fps, 'g', 15);
}

double cFrameRatePopup::RateOfRow(const QString& text)
{
    // The list shows "Max" but RowText gives "MAX", so letter case must not matter here.
    if (text.compare(QLatin1String("MAX"), Qt::CaseInsensitive) == 0)
        return -1;
    return TextForms::LeadingNumber(text);
}

void cFrameRatePopup::Select(double fps)
{
    Globals::SetupPopup(RowText(fps), this);
}
