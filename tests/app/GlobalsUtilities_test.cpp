/*
 * Exercises the helper functions in Globals one by one, mostly with tables of inputs and exact
 * results that pin down rounding and edges. The tests do not build on each other. Those that
 * delete or inspect folders work in a temporary directory of their own, and the one that changes
 * the time zone puts the old one back. The window tests need a running GUI application with at
 * least one screen.
 */
#include "base/Exceptions.h"
#include "app/GlobalsUtilities.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <ctime>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

TEST(GlobalsUtilities, SetupPopup)
{
    QComboBox popup;
    popup.addItems({"None", "MJPEG", "Small", "mjpeg"});
    // Starting at index 2 makes both outcomes visible: a match has to move the selection, a miss
    // has to leave it.
    popup.setCurrentIndex(2);
    // Without regard to case the text fits index 1 and index 3; the first match wins.
    EXPECT_TRUE(Globals::SetupPopup("Mjpeg", &popup));
    EXPECT_EQ(popup.currentIndex(), 1);
    popup.setCurrentIndex(2);
    EXPECT_FALSE(Globals::SetupPopup("Large", &popup));
    EXPECT_EQ(popup.currentIndex(), 2);
}

// The picture keeps its proportions, is centred and is never enlarged. For 641 x 481 in 100 x 101
// the width decides: 481 * 100 / 641 gives 75 rows, and (101 - 75) / 2 puts them at 13. A very
// flat picture may shrink to a height of 0.
TEST(GlobalsUtilities, ScaledRect)
{
    const struct { QSize area, picture; QRect rect; } cases[] = {
        {{320, 320}, {640, 480}, {0, 40, 320, 240}},
        {{800, 600}, {640, 480}, {80, 60, 640, 480}},
        {{100, 101}, {641, 481}, {0, 13, 100, 75}},
        {{1, 50}, {107, 10}, {0, 25, 1, 0}},
        {{640, 480}, {640, 480}, {0, 0, 640, 480}},
        {{5, 5}, {2, 2}, {1, 1, 2, 2}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Globals::ScaledRect(c.area, c.picture), c.rect) << c.area.width() << "x" << c.area.height();
}

TEST(GlobalsUtilities, DrawScaledPutsThePictureWhereItBelongs)
{
    QImage pic(640, 480, QImage::Format_RGB32);
    pic.fill(Qt::red);
    QImage canvas(320, 320, QImage::Format_RGB32);
    canvas.fill(Qt::black);
    {
        // The painter ends with this block, before the pixels are read.
        QPainter g(&canvas);
        Globals::DrawScaled(g, canvas.size(), pic);
    }
    // The picture becomes 320 x 240 and starts at row 40, so it covers rows 40 to 279. The checks
    // sit on both sides of each edge.
    EXPECT_EQ(canvas.pixelColor(160, 39), QColor(Qt::black));
    EXPECT_EQ(canvas.pixelColor(160, 40), QColor(Qt::red));
    EXPECT_EQ(canvas.pixelColor(319, 279), QColor(Qt::red));
    EXPECT_EQ(canvas.pixelColor(160, 280), QColor(Qt::black));

    // An area inside a larger canvas: the picture stays at its size, centred in the area.
    QImage small(10, 10, QImage::Format_RGB32);
    small.fill(Qt::green);
    canvas.fill(Qt::black);
    {
        QPainter g(&canvas);
        Globals::DrawScaled(g, QRect(100, 100, 30, 20), small);
    }
    // Centring 10 x 10 in 30 x 20 leaves 10 columns and 5 rows before it, so it covers (110, 105)
    // to (119, 114).
    EXPECT_EQ(canvas.pixelColor(110, 105), QColor(Qt::green));
    EXPECT_EQ(canvas.pixelColor(119, 114), QColor(Qt::green));
    EXPECT_EQ(canvas.pixelColor(109, 105), QColor(Qt::black));
    EXPECT_EQ(canvas.pixelColor(120, 115), QColor(Qt::black));
}

TEST(GlobalsUtilities, VerifyWindowPosition)
{
    const QRect s = QGuiApplication::screens().first()->geometry();
    // Only the window's top left corner decides. At the last pixel of the screen the window stays
    // although nearly all of it is outside, while a corner on the top row counts as off the
    // screen. A window that is moved goes to 100, 100 from the screen's corner and keeps its size.
    const struct { QPoint at; bool moved; } cases[] = {
        {s.topLeft() + QPoint(10, 10), false},
        {s.topLeft() + QPoint(0, 1), false},
        {s.topLeft() + QPoint(10, 0), true},                  // on the top edge
        {QPoint(s.left() + s.width(), s.top() + 10), true},   // just right of the screen
        {QPoint(s.left() + s.width() - 1, s.top() + s.height() - 1), false},
        {QPoint(-20000, -20000), true},
    };
    for (const auto& c : cases) {
        QWidget w;
        w.setGeometry(QRect(c.at, QSize(300, 200)));
        Globals::VerifyWindowPosition(&w);
        const QPoint expected = c.moved ? s.topLeft() + QPoint(100, 100) : c.at;
        EXPECT_EQ(w.geometry(), QRect(expected, QSize(300, 200))) << c.at.x() << "," << c.at.y();
    }
}

TEST(GlobalsUtilities, FitInsideTheAvailableArea)
{
    // A 1600 x 1000 screen with a 27-point panel at its top.
    const QRect area(0, 27, 1600, 973);
    const QSize minimum(64, 64);
    // The area ends at 27 + 973 = 1000. A frame from 326 with height 689 would end at 1015, so it
    // moves up by 15 to 311. A frame too tall for the area starts at 27 and is cut to 973 if it
    // can be resized; a fixed one keeps its height and runs past the bottom.
    const struct
    {
        const char* what;
        QRect frame;
        bool resizable;
        QRect fitted;
    } cases[] = {
        {"inside", {300, 100, 690, 689}, true, {300, 100, 690, 689}},
        {"15 below the bottom", {455, 326, 690, 689}, true, {455, 311, 690, 689}},
        {"under the panel", {10, 5, 300, 200}, false, {10, 27, 300, 200}},
        {"past the right edge", {1500, 100, 300, 200}, false, {1300, 100, 300, 200}},
        {"left of the screen", {-40, 100, 300, 200}, true, {0, 100, 300, 200}},
        {"taller than the area", {100, 0, 690, 1200}, true, {100, 27, 690, 973}},
        {"taller and fixed", {100, 0, 690, 1200}, false, {100, 27, 690, 1200}},
        {"wider and taller", {-10, -10, 2000, 1100}, true, {0, 27, 1600, 973}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Globals::FitInside(c.frame, area, minimum, c.resizable), c.fitted) << c.what;
    // Never smaller than the window's minimum.
    EXPECT_EQ(Globals::FitInside({0, 0, 700, 1200}, area, {700, 1100}, true), QRect(0, 27, 700, 1100));
}

TEST(GlobalsUtilities, DateFolderNames)
{
    const QDateTime march7(QDate(2016, 3, 7), QTime(0, 0));
    // Leading zeros make no difference and whatever follows the third part is ignored, but fewer
    // than three parts give an invalid date.
    const struct { const char* name; QDateTime date; } cases[] = {
        {"2016-3-7", march7},
        {"2016-03-07", march7},
        {"2016-12", QDateTime()},
        {"notadate", QDateTime()},
        {"2016-12-31-x", QDateTime(QDate(2016, 12, 31), QTime(0, 0))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Globals::makeOrlamereDateFolderIntoDate(c.name), c.date) << c.name;
    // Three parts that are no numbers still give a valid date, so validity alone does not prove a
    // proper folder name.
    EXPECT_TRUE(Globals::makeOrlamereDateFolderIntoDate("a-b-c").isValid());
}

TEST(GlobalsUtilities, DateFolderOfADayWhoseMidnightIsSkipped)
{
    // Clocks go from 00:00 to 01:00 on 29 March 2026 here: the folder's day still starts, at 01:00.
    // A local date converts by the zone in force when it is read, so every check runs under it.
    struct Zone
    {
        // Whether the variable existed is kept apart from its value, so that an unset one is unset
        // again and not left behind as an empty string.
        Zone() : had(qEnvironmentVariableIsSet("TZ")), saved(qgetenv("TZ"))
        {
            // Standard time here is three hours behind UTC. Summer time starts on the last Sunday
            // of March at 00:00 and ends on the last Sunday of October at 00:00.
            qputenv("TZ", "XST3XDT,M3.5.0/0,M10.5.0/0");
            // Makes the C library read the changed variable.
            tzset();
        }
        ~Zone()
        {
            if (had)
                qputenv("TZ", saved);
            else
                qunsetenv("TZ");
            tzset();
        }
        bool had;
        QByteArray saved;
    } zone;
    const QDateTime date = Globals::makeOrlamereDateFolderIntoDate(QStringLiteral("2026-03-29"));
    const QDateTime before = Globals::makeOrlamereDateFolderIntoDate(QStringLiteral("2026-03-28"));
    ASSERT_TRUE(date.isValid());
    // The skipped midnight would have been 03:00 UTC, the very moment at which the local clock
    // jumps to 01:00.
    EXPECT_EQ(date.toUTC(), QDateTime(QDate(2026, 3, 29), QTime(3, 0), Qt::UTC));
    // The day before has its full 24 hours, as the change comes only at its end.
    EXPECT_EQ(before.secsTo(date), 24 * 3600);
}

// Creates the file with one byte in it. The parent folder must exist already; a failure goes
// unreported.
void touch(const fs::path& p)
{
    std::ofstream(p) << "x";
}

TEST(GlobalsUtilities, DeleteFolderRemovesEverythingInside)
{
    QTemporaryDir tmp;
    const fs::path root = tmp.path().toStdString();
    const fs::path folder = root / "2016-3-7";
    fs::create_directories(folder / "sub");
    // The name with a leading dot matters: a listing that leaves out hidden files would miss it,
    // and the folder could not be removed.
    for (const char* n : {"a.mp4", "b.mp4", ".hidden"})
        touch(folder / n);
    touch(folder / "sub" / "c");
    touch(folder / "sub" / "d");
    Globals::deleteFolder(folder);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(root));
}

TEST(GlobalsUtilities, DeleteFolderNeverFollowsLinks)
{
    QTemporaryDir tmp;
    const fs::path root = tmp.path().toStdString();
    const fs::path outside = root / "outside";
    fs::create_directories(outside / "inner");
    touch(outside / "keep");
    touch(outside / "inner" / "keep too");

    const fs::path folder = root / "folder";
    fs::create_directories(folder / "sub");
    // Links are placed at two depths, directly in the folder and in its subfolder, so the
    // recursion is covered too.
    fs::create_directory_symlink(outside, folder / "link to folder");
    fs::create_symlink(outside / "keep", folder / "sub" / "link to file");
    fs::create_directory_symlink(outside, root / "linked folder");

    Globals::deleteFolder(folder);
    // symlink_status looks at the entry itself, where a plain exists would follow a link to its
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    // The link given as the folder itself is removed as a link, also with a trailing "/".
    Globals::deleteFolder((root / "linked folder").string() + "/");
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "linked folder")));

    // Three links led to this folder or into it; its contents must have survived all of the
    // deletions.
    EXPECT_TRUE(fs::exists(outside / "keep"));
    EXPECT_TRUE(fs::exists(outside / "inner" / "keep too"));
}

TEST(GlobalsUtilities, IsFolderEmpty)
{
    QTemporaryDir tmp;
    const fs::path root = tmp.path().toStdString();
    EXPECT_TRUE(Globals::isFolderEmpty(root));
    touch(root / ".DS_Store");
    // A .DS_Store file alone does not make a folder count as filled.
    EXPECT_TRUE(Globals::isFolderEmpty(root));
    touch(root / "visible");
    EXPECT_FALSE(Globals::isFolderEmpty(root));
    // A missing folder counts as empty, so a true answer does not mean that the folder exists.
    EXPECT_TRUE(Globals::isFolderEmpty(root / "missing"));
}

TEST(GlobalsUtilities, FormatDiskSpace)
{
    // Up to and including 1000000 bytes the result is in whole k, so 999999 rounds to 1000k. Above
    // that one decimal is given, and a zero decimal leaves the bare point, as in "1.mb". Zero
    // bytes give the unit without a digit.
    const struct { double bytes; const char* text; } cases[] = {
        {250000, "250k"},     {1500000, "1.5mb"},       {3000000000.0, "3.gb"}, {1000000, "1000k"},
        {999999, "1000k"},    {1000001, "1.mb"},        {2e12, "2.tb"},         {45000, "45k"},
        {0, "k"},             {2500000000000.0, "2.5tb"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Globals::formatDiskSpace(c.bytes), QString::fromLatin1(c.text)) << c.bytes;
}

TEST(GlobalsUtilities, ForceReleaseDeletesTheWindowLater)
{
    QPointer<QWidget> w = new QWidget;
    Globals::forceRelease(w);
    // The window must outlive the call, so a caller can still finish with it.
    EXPECT_FALSE(w.isNull());
    // No event loop runs here, so the pending deletion is delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(w.isNull());
    EXPECT_THROW(Globals::forceRelease(nullptr), NilObjectException);
}

TEST(GlobalsUtilities, BlockStrings)
{
    QByteArray block("0123456789");
    EXPECT_EQ(Globals::GetString(block, 2, 3), "234");
    // An offset equal to the size is allowed as long as nothing is read: 10 + 0 still fits in 10.
    EXPECT_EQ(Globals::GetString(block, 10, 0), "");
    Globals::SetString(block, "ab", 8);
    EXPECT_EQ(block, "01234567ab");
    Globals::SetString(block, QString::fromUtf8("ü").toUtf8(), 0); // bytes, not characters
    // The literal is split because the digits after \xBC would otherwise be read as part of the
    // escape.
    EXPECT_EQ(block, QByteArray("\xC3\xBC") + "234567ab");
    // Each pair breaks one bound: a negative offset, an end at 9 + 2 = 11, a length of 11, and a
    // negative length.
    for (auto [offset, length] : {std::pair{-1, 2}, {9, 2}, {0, 11}, {2, -1}})
        EXPECT_THROW(Globals::GetString(block, offset, length), OutOfBoundsException) << offset << "," << length;
    EXPECT_THROW(Globals::SetString(block, "abc", 8), OutOfBoundsException);
    EXPECT_THROW(Globals::SetString(block, "a", -1), OutOfBoundsException);
    // Writing replaces bytes in place and never makes the block grow.
    EXPECT_EQ(block.size(), 10);
}

} // namespace
