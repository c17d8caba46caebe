// Text drawn on pictures (part of the PictureManipulation module): the caption band above an adjusted frame,
// the record badge and the size badge over the live views, and the picture shown when the helper times out.
#pragma once

#include <QColor>
#include <QDateTime>
#include <QFont>
#include <QImage>
#include <QSize>
#include <QString>

class QPainter;

namespace PictureManipulation {

// The caption band of a "Timestamp" value: its height and the pixel size of the name (the date, time and
// event label use two less). Zero height for "none" and for any value that is not one of the four.
struct BandSize
{
    int height = 0;
    int nameSize = 0;
};
BandSize BandSizeFor(const QString& sizeValue);

// The font the band and the time-out picture are drawn in, at a size in pixels: DejaVu Sans, which the
// project installs, so that the pictures are the same on every machine.
QFont CaptionFont(int pixelSize, bool bold = false);

// Puts the band above the picture: the stream name at the left, the time and date at the right and, for 15 s
// after the last event of the stream's open recording, that event in the middle. `buffer` is the caller's
// reusable picture; on return `picture` and `buffer` both hold the captioned frame. A null picture or a
// value that names no band leaves both untouched.
void AddTimestamp(QImage& picture, const QString& sizeValue, const QString& streamName, QImage& buffer);

// What the band shows beside the name and the time, read on the event loop for a band drawn elsewhere: the
// last event of the stream's open recording, if any, and the desktop's text colour.
struct BandExtras
{
    QDateTime eventWhen;
    QString eventText;
    QColor text;
};
BandExtras BandExtrasFor(const QString& streamName);
// AddTimestamp with the extras read beforehand: safe off the event loop.
void AddTimestamp(QImage& picture, const QString& sizeValue, const QString& streamName, QImage& buffer,
                  const BandExtras& extras);
// Paints the band into the top rows of a picture that already holds its frame below them (its height is the
// frame's plus the band's): safe off the event loop. Nothing for a value that names no band.
void DrawBand(QImage& captioned, const QString& sizeValue, const QString& streamName, const BandExtras& extras);

// The record badge at the bottom left of an area: "Rec", followed by the time left until endDate when
// there is one ("Rec: 01:05").
// The badge's text at `now`: "Rec", or "Rec: " + minutes + ":" + seconds left, two digits each.
QString RecordIndicatorText(const QDateTime& endDate, const QDateTime& now);
void AddRecordIndicator(QPainter& g, const QSize& area, const QDateTime& endDate);

// The picture's size ("640 x 480") in a badge at the bottom right of an area.
void AddSizeIndicator(QPainter& g, const QSize& area, const QImage& picture);

// The 240 x 240 picture that stands in for a frame the helper did not answer in time.
QImage TimeoutPicture();

} // namespace PictureManipulation
