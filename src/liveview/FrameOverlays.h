// Badges drawn over the live views (part of the PictureManipulation module).
#pragma once

#include <QDateTime>
#include <QSize>

class QPainter;

namespace PictureManipulation {

// The record badge at the bottom left of an area: "Rec", followed by the time left until endDate when
// there is one ("Rec: 01:05").
void AddRecordIndicator(QPainter& g, const QSize& area, const QDateTime& endDate);

} // namespace PictureManipulation
