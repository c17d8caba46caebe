// Where a window goes so that its frame, title bar and borders included, lies inside the available area.
#include "base/WindowPlacement.h"

#include <gtest/gtest.h>

TEST(WindowPlacement, TheFrameAroundTheWindowFitsInTheArea)
{
    // A 1280 x 720 screen; the window manager's frame: a 20-point title bar and 1-point borders.
    const QRect area(0, 0, 1280, 720);
    const QMargins framed(1, 20, 1, 1);
    const QSize minimum(568, 610);
    const struct
    {
        const char* what;
        QRect client;
        QMargins margins;
        bool resizable;
        QRect fitted;
    } cases[] = {
        {"inside, frame and all", {100, 50, 600, 400}, framed, true, {100, 50, 600, 400}},
        {"client at the top edge: the title bar above it", {100, 0, 600, 400}, framed, true, {100, 20, 600, 400}},
        {"left with its panel on a 1024 x 768 screen", {180, 24, 660, 730}, framed, true, {180, 20, 660, 699}},
        {"taller and fixed: the title bar stays on the screen", {100, 0, 600, 800}, framed, false,
         {100, 20, 600, 800}},
        {"taller than the area: shrunk, frame and all", {100, 300, 600, 900}, framed, true, {100, 20, 600, 699}},
        {"its right border past the edge", {680, 100, 600, 400}, framed, true, {679, 100, 600, 400}},
        {"no frame told yet: only the client counts", {100, 0, 600, 400}, {}, true, {100, 0, 600, 400}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Globals::FitClientInside(c.client, c.margins, area, minimum, c.resizable), c.fitted) << c.what;
    // A minimum the area cannot hold with the frame: the title bar still lies at the area's top.
    EXPECT_EQ(Globals::FitClientInside({0, 0, 600, 800}, framed, area, {600, 710}, true), QRect(1, 20, 600, 710));
}
