/*
 * Draws the caption band above a camera picture, the recording and size badges, and a stand-alone
 * timeout picture. For the band, AddTimestamp collects BandExtras when the caller has none, copies
 * the frame into a taller image and lets DrawBand paint the strip on top. The badges go straight
 * onto the caller's painter and use its current font for their measurements. Font setup is shared
 * through CaptionFont, whose family is looked up once per process.
 */
#include "liveview/FrameOverlays.h"

#include "recording/MovieCapture.h"
#include "recording/cCaptureMovie.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QLocale>
#include <QPainter>
#include <QPalette>

#include <cmath>
#include <tuple>
#include <cstring>

namespace PictureManipulation {

namespace {

constexpr const char* kFontFolder = "/usr/share/fonts/truetype/dejavu/";

QString CaptionFamily()
{
    // The result is kept for the life of the process, whichever way it was reached. A first call
    // made before the QGuiApplication exists therefore means the font files are never added.
    static const QString family = [] {
        QString name = QStringLiteral("DejaVu Sans");
        // The font database needs a GUI application; a console one (a benchmark, a tool) keeps the name.
        if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
            return name;
        // Both weights are registered so that bold captions have a real bold face. A file that
        // fails to load leaves the name as it was.
        for (const char* file : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf"}) {
            const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(kFontFolder) + QLatin1String(file));
            if (id >= 0 && !QFontDatabase::applicationFontFamilies(id).isEmpty())
                name = QFontDatabase::applicationFontFamilies(id).first();
        }
        return name;
    }();
    return family;
}

QString LongTime(const QDateTime& when)
{
    return QLocale::system().toString(when.time(), QLocale::LongFormat);
}

// A badge: the text in white on a translucent dark box with rounded corners and a coloured border.
void DrawBadge(QPainter& g, const QString& text, const QRectF& box, qreal textX, int ascent, const QColor& border)
{
    g.save();
    g.setRenderHint(QPainter::Antialiasing);
    QPen pen(border);
    // Read before setPen below replaces the pen it comes from.
    pen.setWidthF(g.pen().widthF()); // drawn with the graphics' pen width as it stands
    g.setPen(pen);
    g.setBrush(QColor(34, 34, 34, 204));
    g.drawRoundedRect(box, 2.5, 2.5);
    g.restore();
    // This pen outlasts the call: the painter is left with a white pen of width 1, which also sets
    // the border width of a badge drawn next.
    g.setPen(Qt::white);
    g.drawText(QPointF(textX, box.top() + ascent + 2), text);
}

} // namespace

BandSize BandSizeFor(const QString& sizeValue)
{
    // The settings sheets store exactly these; anything else draws no band, like "none". Read for every
    // adjusted frame: the length rules most values out before any comparison.
    if (sizeValue.size() != 5 && sizeValue.size() != 6)
        return {};
    if (sizeValue.compare(QLatin1String("small"), Qt::CaseInsensitive) == 0)
        return {18, 10};
    if (sizeValue.compare(QLatin1String("medium"), Qt::CaseInsensitive) == 0)
        return {28, 14};
    if (sizeValue.compare(QLatin1String("Large"), Qt::CaseInsensitive) == 0)
        return {36, 24};
    return {};
}

QFont CaptionFont(int pixelSize, bool bold)
{
    QFont font(CaptionFamily());
    // Pixels rather than points, so the text fits the fixed band heights whatever the screen
    // resolution.
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    font.setHintingPreference(QFont::PreferNoHinting);
    font.setStyleStrategy(QFont::NoSubpixelAntialias);
    return font;
}

BandExtras BandExtrasFor(const QString& streamName)
{
    BandExtras extras;
    extras.text = QGuiApplication::palette().color(QPalette::WindowText);
    // The stream's automatic movie is found by its "auto_" name, and its last event is taken.
    // Without a movie or events, eventWhen stays invalid and DrawBand leaves the label out.
    if (const auto movie = MovieCapture::GetMovieByName(QStringLiteral("auto_") + streamName);
        movie && !movie->events.empty()) {
        std::tie(extras.eventWhen, extras.eventText) = movie->events.back();
    }
    // The family is looked up (and the fonts added) once, here on the event loop.
    (void)CaptionFamily();
    return extras;
}

void AddTimestamp(QImage& picture, const QString& sizeValue, const QString& streamName, QImage& buffer)
{
    // Checked before the extras are gathered, so a stream without a band costs no movie lookup.
    if (picture.isNull() || BandSizeFor(sizeValue).height == 0)
        return;
    AddTimestamp(picture, sizeValue, streamName, buffer, BandExtrasFor(streamName));
}

void DrawBand(QImage& captioned, const QString& sizeValue, const QString& streamName, const BandExtras& extras)
{
    const BandSize band = BandSizeFor(sizeValue);
    if (captioned.isNull() || band.height == 0 || captioned.height() < band.height)
        return;
    const int width = captioned.width();
    QPainter g(&captioned);
    QFont font = CaptionFont(band.nameSize);
    // One baseline, taken from the regular name font, serves all three texts so that they line up.
    // With an ascent of 10 in the 18-pixel band it is 5 + 9 = 14.
    const int baseline = int(QFontMetricsF(font).ascent() / 2 + band.height / 2);
    font.setBold(true);
    g.setFont(font);
    g.fillRect(0, 0, width, band.height, QColor(204, 204, 255));
    g.setClipRect(0, 0, width, band.height); // the frame below is never drawn over
    g.setPen(extras.text);
    g.drawText(QPointF(5, baseline), streamName);

    g.setFont(CaptionFont(band.nameSize - 2));
    const QFontMetricsF metrics(g.font());
    // A single reading of the clock gives both the stamp and the age of the event.
    const QDateTime now = QDateTime::currentDateTime();
    const QString stamp = LongTime(now) + QLatin1Char(' ') + QLocale::system().toString(now.date(), QLocale::ShortFormat);
    // Right-aligned, ending 8 pixels from the edge. The name is not shortened, so on a narrow
    // picture the stamp can be drawn over it.
    g.drawText(QPointF(int(width - 8 - metrics.horizontalAdvance(stamp)), baseline), stamp);

    if (extras.eventWhen.isValid()) {
        const QString label = QStringLiteral("(") + LongTime(extras.eventWhen) + QStringLiteral(" - ")
                              + extras.eventText + QStringLiteral(")");
        // The label shows for 15 seconds after the event, centred on the picture's width. An event
        // time ahead of the clock gives a negative age and passes too.
        if (extras.eventWhen.msecsTo(now) <= 15000)
            g.drawText(QPointF(width / 2 - int(metrics.horizontalAdvance(label)) / 2, baseline), label);
    }
}

void AddTimestamp(QImage& picture, const QString& sizeValue, const QString& streamName, QImage& buffer,
                  const BandExtras& extras)
{
    const BandSize band = BandSizeFor(sizeValue);
    if (picture.isNull() || band.height == 0)
        return;
    const int width = picture.width();
    const int height = picture.height() + band.height;
    // The caller's buffer when it still fits, so that no picture is made per frame in the steady state.
    QImage target = buffer;
    // A change of picture size, band size or format makes a new image; otherwise the old pixels
    // are reused, since the band and the frame rows overwrite all of them.
    if (target.isNull() || target.width() != width || target.height() != height
        || target.format() != QImage::Format_ARGB32_Premultiplied)
        target = QImage(width, height, QImage::Format_ARGB32_Premultiplied);
    buffer = QImage(); // the target is then ours alone, so painting on it copies nothing

    // The frame below the band, pixel for pixel.
    const QImage frame = picture.format() == target.format() ? picture
                                                             : picture.convertToFormat(target.format());
    // Four bytes per pixel in the target format. This is why the frame is converted first: copying
    // rows of another format would garble the picture.
    const size_t rowBytes = size_t(width) * 4;
    for (int y = 0; y < frame.height(); ++y)
        std::memcpy(target.scanLine(y + band.height), frame.constScanLine(y), rowBytes);
    DrawBand(target, sizeValue, streamName, extras);

    // Both now share one set of pixels. If the caller still holds the picture at the next call,
    // scanLine makes a copy first, so the held picture stays intact.
    buffer = target;
    picture = target;
}

QString RecordIndicatorText(const QDateTime& endDate, const QDateTime& now)
{
    if (!endDate.isValid())
        return QStringLiteral("Rec");
    // Nothing clamps the count: past the end the figures turn negative, minutes cut toward zero.
    const auto d = static_cast<int64_t>(double(now.msecsTo(endDate)) / 1000.0 + 1);
    const auto m = static_cast<int64_t>(double(d) / 60);
    const int64_t s = d - 60 * m;
    // Two digits are a minimum, and there is no hours part: two hours left reads 120:01. The sign
    // goes before the padding, so 65 s past the end reads "-01:-04".
    auto twoDigits = [](int64_t v) {
        return (v < 0 ? QStringLiteral("-") : QString()) + QStringLiteral("%1").arg(v < 0 ? -v : v, 2, 10, QLatin1Char('0'));
    };
    return QStringLiteral("Rec: ") + twoDigits(m) + QStringLiteral(":") + twoDigits(s);
}

void AddRecordIndicator(QPainter& g, const QSize& area, const QDateTime& endDate)
{
    const QString text = RecordIndicatorText(endDate, QDateTime::currentDateTime());
    const QFontMetricsF metrics(g.font());
    const int w = int(metrics.horizontalAdvance(text));
    const int a = int(metrics.ascent());
    // Bottom left, 4 pixels from both edges, with the text 4 pixels inside the box. In an area 480
    // high with an ascent of 12, the box runs from 456 to 476 and the baseline is 470.
    const QRectF box(4, area.height() - (a + 8) - 4, w + 8, a + 8);
    DrawBadge(g, text, box, 8, a, QColor(255, 0, 0));
}

void AddSizeIndicator(QPainter& g, const QSize& area, const QImage& picture)
{
    const QString text = QString::number(picture.width()) + QStringLiteral(" x ") + QString::number(picture.height());
    const QFontMetricsF metrics(g.font());
    const int w = int(metrics.horizontalAdvance(text));
    const int a = int(metrics.ascent());
    // Mirrors the recording badge in the bottom right corner, so both fit side by side. In an area
    // 640 wide, a 60-pixel text gives a box from 572 to 636.
    const QRectF box(area.width() - (w + 8) - 4, area.height() - (a + 8) - 4, w + 8, a + 8);
    DrawBadge(g, text, box, box.left() + 4, a, QColor(170, 170, 170));
}

QImage TimeoutPicture()
{
    QImage picture(240, 240, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, and the rounded rectangle leaves the corners uncovered,
    // so the fill is needed.
    picture.fill(Qt::white);
    QPainter g(&picture);
    g.setRenderHint(QPainter::Antialiasing);
    g.setPen(Qt::NoPen);
    g.setBrush(QColor(68, 68, 68));
    g.drawRoundedRect(QRectF(0, 0, 240, 240), 5, 5);
    const QString text = QStringLiteral("Core Image Timeout");
    g.setFont(CaptionFont(16));
    g.setPen(Qt::white);
    // Centred on x = 120, half the picture's width: a text 160 wide starts at 40. The 75 is the
    // baseline, not the top of the text.
    g.drawText(QPointF(120 - int(QFontMetricsF(g.font()).horizontalAdvance(text) / 2), 75), text);
    return picture;
}

} // namespace PictureManipulation
