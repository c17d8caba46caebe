// What every camera's settings sheet shares: its fixed size and first title, what Escape does, and that
// closing lets it go.
#include "drivers/common/SettingsSheet.h"
#include "drivers/hnc210/HNC210ConfigWindow.h"
#include "drivers/ip9100/IP9100ConfigWindow.h"
#include "drivers/jpegrefresh/JPEGRefreshSetupWindow.h"
#include "drivers/mjpeg/MJPEGSetupWindow.h"
#include "drivers/rtsp/RTSPSetupWindow.h"
#include "fixtures/TestWait.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPointer>

#include <gtest/gtest.h>

#include <functional>

TEST(SettingsSheet, EachSheetKeepsItsSizeAndItsEscapeKey)
{
    struct Case
    {
        const char* sheet;
        std::function<cSettingsSheet*()> make;
        QSize size;
        bool escapeCancels;
    } cases[] = {
        {"MJPEG", [] { return new MJPEGSetupWindow; }, {474, 367}, false},
        {"RTSP", [] { return new RTSPSetupWindow; }, {504, 357}, false},
        {"HNC210", [] { return new HNC210ConfigWindow; }, {416, 298}, true},
        {"JPEG refresh", [] { return new JPEGRefreshSetupWindow; }, {461, 334}, true},
        {"IP9100", [] { return new IP9100ConfigWindow; }, {609, 511}, true},
    };
    for (const Case& c : cases) {
        QPointer<cSettingsSheet> sheet = c.make();
        EXPECT_EQ(sheet->windowTitle(), QStringLiteral("Untitled")) << c.sheet;
        EXPECT_EQ(sheet->minimumSize(), c.size) << c.sheet;
        EXPECT_EQ(sheet->maximumSize(), c.size) << c.sheet;
        sheet->show();
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(sheet, &escape);
        DrainDeferredDeletes();
        if (c.escapeCancels) {
            EXPECT_FALSE(sheet) << c.sheet; // cancelled and let go
            continue;
        }
        ASSERT_TRUE(sheet) << c.sheet;
        EXPECT_TRUE(sheet->isVisible()) << c.sheet;
        sheet->close();
        DrainDeferredDeletes();
        EXPECT_FALSE(sheet) << c.sheet;
    }
}
