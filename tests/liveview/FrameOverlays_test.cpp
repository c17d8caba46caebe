// The caption band (sizes, colours, the frame below it, the reused buffer, the event label), the badges and
// the time-out picture, checked on rendered pictures by size and a few pixel colours.
#include "liveview/FrameOverlays.h"
#include "recording/MovieCapture.h"
#include "recording/cCaptureMovie.h"

#include <QPainter>

#include <gtest/gtest.h>

using namespace PictureManipulation;

namespace {

const QRgb kBand = qRgb(204, 204, 255);

QImage Frame()
{
    QImage frame(640, 480, QImage::Format_ARGB32_Premultiplied);
    frame.fill(qRgb(10, 120, 30));
    QPainter(&frame).fillRect(0, 0, 640, 1, qRgb(250, 20, 20)); // the frame's first row
    return frame;
}

// Whether any pixel of the band's middle stretch differs from the band's colour (text drawn there).
bool MiddleHasText(const QImage& picture, int band)
{
    for (int y = 0; y < band; ++y)
        for (int x = 280; x < 360; ++x)
            if (picture.pixel(x, y) != kBand)
                return true;
    return false;
}

} // namespace

TEST(CaptionBand, SizesLayoutAndTheReusedBuffer)
{
    const struct
    {
        const char* value;
        int band;
    } cases[] = {{"small", 18}, {"medium", 28}, {"Large", 36}, {"LARGE", 36}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        QImage buffer;
        QImage picture = Frame();
        AddTimestamp(picture, QString::fromLatin1(c.value), QStringLiteral("Front Door"), buffer);
        ASSERT_EQ(picture.size(), QSize(640, 480 + c.band));
        EXPECT_EQ(picture.constBits(), buffer.constBits());
        EXPECT_EQ(picture.pixel(1, 1), kBand);               // left of the name
        EXPECT_EQ(picture.pixel(639, c.band - 1), kBand);    // right of the date
        EXPECT_EQ(picture.pixel(320, c.band), qRgb(250, 20, 20)); // the frame starts right below
        EXPECT_EQ(picture.pixel(320, c.band + 1), qRgb(10, 120, 30));
        if (c.band < 36) { // the large date may reach the middle
            EXPECT_FALSE(MiddleHasText(picture, c.band));
        }
        // Text in the name's place and in the date's place.
        bool name = false, date = false;
        for (int y = 0; y < c.band; ++y)
            for (int x = 5; x < 60; ++x)
                name = name || picture.pixel(x, y) != kBand;
        for (int y = 0; y < c.band; ++y)
            for (int x = 560; x < 632; ++x)
                date = date || picture.pixel(x, y) != kBand;
        EXPECT_TRUE(name);
        EXPECT_TRUE(date);

        // The same frame size and band again: drawn into the same pixels once nobody else holds them.
        const uchar* pixels = buffer.constBits();
        picture = Frame();
        AddTimestamp(picture, QString::fromLatin1(c.value), QStringLiteral("Front Door"), buffer);
        EXPECT_EQ(buffer.constBits(), pixels);
        // Another frame size makes a new picture.
        QImage other(320, 240, QImage::Format_RGB32);
        other.fill(Qt::black);
        AddTimestamp(other, QString::fromLatin1(c.value), QStringLiteral("Front Door"), buffer);
        EXPECT_EQ(other.size(), QSize(320, 240 + c.band));
        EXPECT_EQ(buffer.size(), other.size());
    }
}

TEST(CaptionBand, NoBandLeavesEverythingAlone)
{
    for (const char* value : {"none", "huge", ""}) {
        QImage buffer;
        QImage picture = Frame();
        const uchar* pixels = picture.constBits();
        AddTimestamp(picture, QString::fromLatin1(value), QStringLiteral("Gate"), buffer);
        EXPECT_EQ(picture.constBits(), pixels) << value;
        EXPECT_TRUE(buffer.isNull()) << value;
    }
    QImage none, buffer;
    AddTimestamp(none, QStringLiteral("small"), QStringLiteral("Gate"), buffer);
    EXPECT_TRUE(none.isNull());
    EXPECT_TRUE(buffer.isNull());
}

TEST(CaptionBand, TheLastEventShowsForFifteenSeconds)
{
    auto movie = std::make_shared<cCaptureMovie>();
    movie->name = QStringLiteral("auto_Gate");
    MovieCapture::RegisterMovie(movie);
    auto captioned = [] {
        QImage buffer;
        QImage picture = Frame();
        AddTimestamp(picture, QStringLiteral("medium"), QStringLiteral("Gate"), buffer);
        return picture;
    };
    EXPECT_FALSE(MiddleHasText(captioned(), 28)) << "no events";
    movie->events.emplace_back(QDateTime::currentDateTime().addMSecs(-16000), QStringLiteral("motion"));
    EXPECT_FALSE(MiddleHasText(captioned(), 28)) << "16 s old";
    movie->events.emplace_back(QDateTime::currentDateTime().addMSecs(-14000), QStringLiteral("motion"));
    EXPECT_TRUE(MiddleHasText(captioned(), 28)) << "14 s old";
    MovieCapture::UnregisterMovie(movie.get());
}

TEST(Badges, RecordBadgeText)
{
    const QDateTime now(QDate(2026, 5, 1), QTime(12, 0));
    const struct
    {
        QDateTime end;
        const char* text;
    } cases[] = {{QDateTime(), "Rec"},
                 {now.addMSecs(64500), "Rec: 01:05"},
                 {now.addMSecs(65500), "Rec: 01:06"},
                 {now.addSecs(3600), "Rec: 60:01"},
                 {now.addSecs(-10), "Rec: 00:-09"},
                 {now.addSecs(-90), "Rec: -01:-29"}};
    for (const auto& c : cases)
        EXPECT_EQ(RecordIndicatorText(c.end, now), QString::fromLatin1(c.text));
}

TEST(Badges, PlacedInTheAreasCornersWithTheirColours)
{
    QImage canvas(640, 480, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::black);
    QPainter g(&canvas);
    g.setFont(CaptionFont(12));
    AddRecordIndicator(g, canvas.size(), QDateTime());
    QImage picture(640, 480, QImage::Format_RGB32);
    AddSizeIndicator(g, canvas.size(), picture);
    EXPECT_EQ(g.pen().color(), QColor(Qt::white));
    g.end();
    // Record badge: red border 4 px from the left, the box ending 4 px above the bottom; size badge: grey
    // border 4 px from the right. Inside the boxes, the translucent dark fill over black stays dark.
    const QRgb left = canvas.pixel(4, 470);
    EXPECT_GT(qRed(left), 100);
    EXPECT_LT(qGreen(left), 60);
    const QRgb right = canvas.pixel(635, 470);
    EXPECT_GT(qRed(right), 60);
    EXPECT_LT(std::abs(qRed(right) - qBlue(right)), 8);
    EXPECT_EQ(canvas.pixel(320, 470), qRgb(0, 0, 0));
    EXPECT_EQ(canvas.pixel(4, 478), qRgb(0, 0, 0)); // below the badge
    EXPECT_LT(qRed(canvas.pixel(6, 468)), 40);      // the fill
}

TEST(TimeoutPicture, GreyRoundedBoxWithWhiteText)
{
    const QImage picture = TimeoutPicture();
    ASSERT_EQ(picture.size(), QSize(240, 240));
    EXPECT_EQ(picture.pixel(120, 200), qRgb(68, 68, 68));
    EXPECT_EQ(picture.pixel(0, 0), qRgb(255, 255, 255)); // outside the rounded corner
    int white = 0, leftmost = 240, rightmost = 0;
    for (int y = 55; y <= 76; ++y)
        for (int x = 0; x < 240; ++x)
            if (qGreen(picture.pixel(x, y)) > 200 && x > 3 && x < 236) {
                ++white;
                leftmost = std::min(leftmost, x);
                rightmost = std::max(rightmost, x);
            }
    EXPECT_GT(white, 50);
    EXPECT_NEAR((leftmost + rightmost) / 2.0, 120, 3); // centred on x = 120
    for (int x = 4; x < 236; ++x)
        EXPECT_LT(qGreen(picture.pixel(x, 90)), 200) << "nothing far below the baseline at " << x;
}
