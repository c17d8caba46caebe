/*
 * Shows one stream's pre-roll and its camera's age limit as two rows of checkbox and number field,
 * and moves them between widgets and a settings record. Loading keeps the stream index, 0 at
 * first, from which saving builds the pre-roll keys. Typed numbers are checked only on saving.
 */
#include "recording/LimitRecordingsContainer.h"

#include "settings/TextForms.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>

#include <cmath>
#include <limits>

namespace {

QLineEdit* numberField(QWidget* parent, const QString& text, int x, int y)
{
    auto* field = new QLineEdit(text, parent);
    field->setGeometry(x, y, 55, 22);
    field->setAlignment(Qt::AlignCenter);
    return field;
}

} // namespace

LimitRecordingsContainer::LimitRecordingsContainer(QWidget* parent) : QWidget(parent)
{
    // There is no layout to adjust positions: the lower row's field ends at 33 + 22 = 55, just
    // inside the height.
    resize(334, 56);
    DeleteCheckbox = new QCheckBox(QStringLiteral("Delete recordings older than"), this);
    DeleteCheckbox->setGeometry(-2, 33, 199, 20);
    DaysField = numberField(this, QStringLiteral("120"), 209, 33);
    Label1 = new QLabel(QStringLiteral("days."), this);
    Label1->setGeometry(276, 33, 48, 20);
    PrerollField = numberField(this, QStringLiteral("10"), 209, 0);
    DoPreRollCheckbox = new QCheckBox(QStringLiteral("Pre-roll recordings with:"), this);
    DoPreRollCheckbox->setGeometry(-2, 0, 199, 20);
    Label2 = new QLabel(QStringLiteral("frames."), this);
    Label2->setGeometry(276, 0, 48, 20);
}

void LimitRecordingsContainer::loadFromXML(const CXMLRef& record, int32_t streamIndex)
{
    const QString n = QString::number(streamIndex);
    // The age keys carry no stream index, so streams sharing a record share one limit; pre-roll
    // keys end in it, as in DoPreroll2.
    DeleteCheckbox->setChecked(record->getBooleanValue(QStringLiteral("deleteAfter"), false));
    DaysField->setText(record->GetStringValue(QStringLiteral("DeleteAfterDays"), QStringLiteral("120")));
    DoPreRollCheckbox->setChecked(record->GetBooleanValue(QStringLiteral("DoPreroll") + n));
    PrerollField->setText(record->GetStringValue(QStringLiteral("prerollFrameCount") + n, QStringLiteral("10")));
    myStreamIndex = streamIndex;
}

void LimitRecordingsContainer::saveToXML(const CXMLRef& record)
{
    const QString n = QString::number(myStreamIndex);
    record->SetBooleanValue(QStringLiteral("deleteAfter"), DeleteCheckbox->isChecked());
    int32_t days = TextForms::LeadingInt32(DaysField->text());
    // Zero or less becomes 120, not 1, which would leave recordings only days old open to
    // deletion.
    if (days < 1)
        days = 120;
    record->SetIntegervalue(QStringLiteral("DeleteAfterDays"), days);
    int32_t frames = TextForms::LeadingInt32(PrerollField->text());
    // An entry of 0 is stored as 1; the checkbox alone switches pre-roll off.
    if (frames < 1)
        frames = 1;
    record->SetBooleanValue(QStringLiteral("DoPreroll") + n, DoPreRollCheckbox->isChecked());
    record->SetIntegervalue(QStringLiteral("prerollFrameCount") + n, frames);
}
