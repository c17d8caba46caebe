// The frame-rate popup the JPEG-refresh and HNC210 device windows share: its rows, the row a stored rate
// selects and the rate a row stands for.
#include "drivers/common/FrameRatePopup.h"
#include "drivers/hnc210/HNC210Window.h"
#include "drivers/jpegrefresh/JPEGREfreshWindow.h"

#include <QPointer>

#include <gtest/gtest.h>

TEST(FrameRatePopup, RowsAndRatesBothWays)
{
    // RowText drops the zero before the point, so 0.5 gives ".5". Digits are not simply cut to two
    // places: 0.333 gives ".33", yet 2.1234567 keeps all seven decimals.
    const struct
    {
        double fps;
        const char* row;
    } cases[] = {{-1, "MAX"}, {4, "4"}, {0.5, ".5"}, {0.25, ".25"}, {0.333, ".33"}, {2.5, "2.5"},
                 {2.1234567, "2.1234567"}, {1234567.25, "1234567.25"}};
    for (const auto& c : cases)
        EXPECT_EQ(cFrameRatePopup::RowText(c.fps), QString::fromLatin1(c.row)) << c.fps;
    for (const auto& [row, fps] : {std::pair{"Max", -1.0}, {"max", -1.0}, {"4", 4.0}, {".5", 0.5}, {".25", 0.25}})
        EXPECT_EQ(cFrameRatePopup::RateOfRow(QString::fromLatin1(row)), fps) << row;

    cFrameRatePopup popup(nullptr);
    QStringList rows;
    for (int i = 0; i < popup.count(); ++i)
        rows << popup.itemText(i);
    EXPECT_EQ(rows, QStringList({"Max", "4", "3", "2", "1", ".5", ".25"}));
    EXPECT_EQ(popup.Rate(), -1);
    // Moves off the initial "Max" row, so that the next check can tell a kept selection from a
    // reset one.
    popup.Select(0.25);
    EXPECT_EQ(popup.currentText(), ".25");
    popup.Select(7); // no row: the selection stays
    EXPECT_EQ(popup.currentText(), ".25");
    // RowText(-1) gives "MAX" but the row reads "Max", so an exact match on that text would find
    // no row.
    popup.Select(-1);
    EXPECT_EQ(popup.currentText(), "Max");
}

TEST(FrameRatePopup, BothDeviceWindowsWithARatePopupUseIt)
{
    QPointer<QWidget> hnc = new HNC210Window;
    QPointer<QWidget> jpeg = new JPEGREfreshWindow;
    // findChildren searches at every depth, so the popup may sit inside nested widgets. EXPECT
    // lets the test run on to the deletes after a failure.
    EXPECT_EQ(hnc->findChildren<cFrameRatePopup*>().size(), 1);
    EXPECT_EQ(jpeg->findChildren<cFrameRatePopup*>().size(), 1);
    delete hnc.data();
    delete jpeg.data();
}
