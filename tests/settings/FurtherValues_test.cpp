/*
 * Covers the value types that CXML stores as text, namely colours, file references, binary data,
 * unsigned numbers and window bounds, and then the readable dump and the debug log. The typical
 * test sets a raw text and compares what the typed getter makes of it, or looks at the raw text a
 * setter leaves. The window tests use real widgets, so a QApplication must exist, and they require
 * the primary screen to start at 0, 0. Reading window bounds can also write: an unusable text is
 * replaced by the bounds the window got.
 */
#include "base/BinaryStream.h"
#include "settings/CXML.h"

#include "fixtures/LogCapture.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

TEST(FurtherValues, Colours)
{
    CXML node;
    // The alpha of 10 is not stored, so the colour comes back opaque.
    node.SetColorValue("c", QColor(255, 128, 0, 10));
    EXPECT_EQ(node.RawValue("c"), QByteArray("255, 128, 0"));
    EXPECT_EQ(node.GetColorValue("c"), QColor(255, 128, 0));

    // A missing part counts as 0, as does one that is no number. Values are limited to 0 to 255,
    // so 300 becomes 255 and -4 becomes 0, and fractions are cut off: 1.9 gives 1.
    const struct { const char* text; QColor colour; } cases[] = {
        {"10,20,30", QColor(10, 20, 30)}, {"10, 20", QColor(10, 20, 0)}, {"x, 300, -4", QColor(0, 255, 0)},
        {"1.9, 2, 3", QColor(1, 2, 3)},
    };
    for (const auto& c : cases) {
        node.SetStringValue("c", c.text);
        EXPECT_EQ(node.GetColorValue("c"), c.colour) << c.text;
    }
    // Without a stored colour the getter falls back to the palette's window text colour, unless
    // the caller passes a default of its own.
    const QColor standard = QApplication::palette().color(QPalette::WindowText);
    EXPECT_EQ(node.GetColorValue("absent"), standard);
    node.SetStringValue("empty", "");
    EXPECT_EQ(node.GetColorValue("empty"), standard);
    EXPECT_EQ(node.GetColorValue("absent", QColor(1, 2, 3)), QColor(1, 2, 3));
}

TEST(FurtherValues, FileReferences)
{
    CXML node;
    // The path needs to be long: its 105 bytes make 140 base64 characters, more than one line
    // holds, so the stored text contains a line break.
    const std::filesystem::path file = "/home/someone/Movies/Orlamere recordings/" + std::string(60, 'x') + "/day";
    node.SetFile("f", file);
    const QByteArray stored = *node.RawValue("f");
    EXPECT_TRUE(stored.contains("\r\n"));
    // fromBase64 skips the line breaks by default, so the wrapped text decodes directly.
    EXPECT_EQ(QByteArray::fromBase64(stored), QByteArray::fromStdString(file.string()));
    EXPECT_EQ(node.GetFile("F"), file);
    EXPECT_EQ(node.GetFile("absent"), std::nullopt);

    node.SetFile("relative", std::filesystem::path("sub/dir"));
    // A relative path comes back absolute, based on the current directory.
    EXPECT_EQ(node.GetFile("relative"), std::filesystem::current_path() / "sub/dir");

    // Setting no path removes the key; for a key that does not exist, it creates none.
    node.SetFile("f", std::nullopt);
    EXPECT_FALSE(node.ObjectExists("f"));
    node.SetFile("other", std::nullopt);
    EXPECT_FALSE(node.ObjectExists("other"));
    node.SetStringValue("junk", "");
    EXPECT_EQ(node.GetFile("junk"), std::nullopt);
}

TEST(FurtherValues, BinaryAndUnsignedValues)
{
    CXML node;
    QByteArray bytes;
    // Multiplying by 37 and keeping the low byte gives 200 different bytes, among them zero and
    // values above 127, so data cut at a zero byte would show up.
    for (int i = 0; i < 200; ++i)
        bytes += char(i * 37);
    node.SetBinaryValue("b", bytes);
    EXPECT_EQ(node.GetBinaryData("B"), bytes);
    // A full line has 76 base64 characters; the carriage return left by splitting at the line feed
    // makes it 77.
    EXPECT_EQ(node.RawValue("b")->split('\n').first().size(), 77);
    EXPECT_EQ(node.GetBinaryData("absent"), QByteArray());

    // 9007199254740993 is 2^53 + 1, which a double cannot hold, and comes back as 2^53. Negative
    // numbers give 0 and fractions are cut off. Text that is no number gives 0 as well, not the
    // default of 99, which applies to an absent key.
    const struct { const char* text; uint64_t value; } cases[] = {
        {"12345678901234", 12345678901234u}, {"9007199254740993", 9007199254740992u}, {"-5", 0}, {"7.9", 7},
        {"abc", 0},
    };
    for (const auto& c : cases) {
        node.SetStringValue("u", c.text);
        EXPECT_EQ(node.GetUInt64Value("u", 99), c.value) << c.text;
    }
    node.setEncryptedStringValue("enc", "42");
    EXPECT_EQ(node.GetUInt64Value("enc"), 0u); // stored text, not decoded
    EXPECT_EQ(node.GetUInt64Value("absent", 99), 99u);
    EXPECT_EQ(node.GetUInt64Value("absent"), 0u);
}

TEST(FurtherValues, WindowBounds)
{
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    ASSERT_EQ(screen.topLeft(), QPoint(0, 0)); // the stored texts below are absolute
    QWidget resizable;
    resizable.setGeometry(screen.left() + 120, screen.top() + 80, 640, 480);
    QWidget fixed;
    fixed.setFixedSize(200, 100);
    fixed.move(screen.left() + 30, screen.top() + 40);

    CXML node;
    // A resizable window stores its place and size, a fixed one just its place.
    node.SetWindowBounds("WindowBounds", &resizable);
    node.SetWindowBounds("FixedBounds", &fixed);
    // The expected text is built from the geometry the widget reports, not from the numbers set
    // above.
    const QRect r = resizable.geometry();
    EXPECT_EQ(node.GetStringValue("WindowBounds"), QString("%1, %2, 640, 480").arg(r.left()).arg(r.top()));
    const QRect f = fixed.geometry();
    EXPECT_EQ(node.GetStringValue("FixedBounds"), QString("%1, %2").arg(f.left()).arg(f.top()));

    // The size is taken when all four numbers are there; with two or three, the window keeps its
    // own 640 x 480. At -5000 the window would lie off the screen, so it moves to 100, 100 but
    // still takes the stored size.
    const struct { const char* text; QRect expected; } cases[] = {
        {"150, 160, 300, 200", QRect(150, 160, 300, 200)},
        {"150, 160", QRect(150, 160, 640, 480)},
        {"150, 160, 300", QRect(150, 160, 640, 480)},
        // Empty text places the window at 0, 0, on the screen's top edge, so the check moves it.
        {"", QRect(100, 100, 640, 480)},
        {"-5000, 50, 300, 200", QRect(100, 100, 300, 200)},
    };
    for (const auto& c : cases) {
        QWidget w;
        // Each case starts from a new window at 10, 10, so a place or size that was not applied is
        // visible in the result.
        w.setGeometry(screen.left() + 10, screen.top() + 10, 640, 480);
        node.SetStringValue("B", c.text);
        node.GetWindowBounds("B", &w);
        EXPECT_EQ(w.geometry(), c.expected) << c.text;
    }
    QWidget untouched;
    untouched.setGeometry(screen.left() + 11, screen.top() + 12, 300, 300);
    // Without a stored text the window is not touched at all, not even by the check that moves it
    // onto the screen.
    node.GetWindowBounds("absent", &untouched);
    EXPECT_EQ(untouched.geometry(), QRect(screen.left() + 11, screen.top() + 12, 300, 300));

    // A round trip puts the window back where it was.
    QWidget back;
    node.GetWindowBounds("WindowBounds", &back);
    EXPECT_EQ(back.geometry(), r);
}

// Bounds from a damaged or hand-edited file: a place beyond any coordinate brings the window onto the first
// screen, a size beyond any or below the window's least leaves it its own size, and the stored text becomes
// the bounds the window got. Bounds that merely lie off every screen stay stored as they were.
TEST(FurtherValues, WindowBoundsOutOfRangeOrTooSmall)
{
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    ASSERT_EQ(screen.topLeft(), QPoint(0, 0));
    // Place and size are judged separately: 99999999999999999999 as the left edge moves the window
    // but leaves it the valid 300 x 200, while a height of -200 costs the size and keeps 150, 160.
    // The width 16777216 is one more than Qt's largest widget size, QWIDGETSIZE_MAX.
    const struct
    {
        const char* text;
        QRect expected;
        bool rewritten;
    } cases[] = {
        {"2147483647, 2147483647, 2147483647, 2147483647", QRect(100, 100, 320, 240), true},
        {"-2147483648, -2147483648, -2147483648, -2147483648", QRect(100, 100, 320, 240), true},
        {"0, 0, 0, 0", QRect(100, 100, 320, 240), true},
        {"nan, nan, nan, nan", QRect(100, 100, 320, 240), true},
        {"150, 160, 40, 30", QRect(150, 160, 320, 240), true}, // below the least, 50 x 40
        {"150, 160, 300, -200", QRect(150, 160, 320, 240), true},
        {"150, 160, 16777216, 200", QRect(150, 160, 320, 240), true},
        {"99999999999999999999, 160, 300, 200", QRect(100, 100, 300, 200), true},
        {"-5000, 50, 300, 200", QRect(100, 100, 300, 200), false},
        {"150, 160, 50, 40", QRect(150, 160, 50, 40), false},
    };
    CXML node;
    for (const auto& c : cases) {
        QWidget w;
        // Makes 50 x 40 the smallest size accepted: the last row has exactly that and is applied,
        // while 40 x 30 is refused.
        w.setMinimumSize(50, 40);
        w.setGeometry(screen.left() + 10, screen.top() + 10, 320, 240);
        node.SetStringValue("B", c.text);
        node.GetWindowBounds("B", &w);
        EXPECT_EQ(w.geometry(), c.expected) << c.text;
        const QRect g = w.geometry();
        const QString sound = QString("%1, %2, %3, %4").arg(g.left()).arg(g.top()).arg(g.width()).arg(g.height());
        // A text that was replaced must match the window's final bounds. The row with -5000 keeps
        // its text although the window was moved, so the stored place outlives the move.
        EXPECT_EQ(node.GetStringValue("B"), c.rewritten ? sound : QString::fromLatin1(c.text)) << c.text;
    }
    // A window of fixed size keeps it, and only its place is stored.
    QWidget fixed;
    fixed.setFixedSize(200, 100);
    node.SetStringValue("B", "-2147483648, 2147483647, 0, 0");
    // The zero size is ignored because the window cannot be resized; the place is out of range, so
    // the rewritten text has two numbers.
    node.GetWindowBounds("B", &fixed);
    EXPECT_EQ(fixed.geometry(), QRect(100, 100, 200, 100));
    EXPECT_EQ(node.GetStringValue("B"), QStringLiteral("100, 100"));
}

TEST(ReadableForm, FiveLineExample)
{
    CXML node;
    node.SetStringValue("a", "1");
    auto cameras = CXML::Create("Cameras");
    auto camera = CXML::Create("Camera");
    camera->SetStringValue("Type", "MJPEG");
    cameras->InsertContainer(camera);
    node.InsertContainer(cameras);

    QByteArray out;
    BinaryStream s(&out);
    // The second argument is the indent level. Lines below the count are indented by four spaces
    // per level plus four more, and a child's count continues the line with its name.
    node.saveToReadableString(s, 0);
    EXPECT_EQ(out, "(1) value keys\n"
                   "    a=1\n"
                   "    Container: Cameras (0) value keys\n"
                   "        Container: Camera (1) value keys\n"
                   "            Type=MJPEG\n");
}

TEST(ReadableForm, EmptyNodeAndReleasedEntries)
{
    CXML empty;
    QByteArray out;
    BinaryStream s(&out);
    empty.saveToReadableString(s, 0);
    EXPECT_EQ(out, "(0) value keys\n");

    CXML node;
    node.setEncryptedStringValue("pw", "abc");
    node.InsertContainer(CXML::Create("A"));
    node.InsertContainer(CXML::Create("B"));
    node.Release();
    QByteArray released;
    BinaryStream r(&released);
    // At level 1 the lines below the first have eight spaces, but the first has none. Released
    // children are reported by index, starting at 1, so the null entry at index 0 is not listed.
    node.saveToReadableString(r, 1);
    // The encoded value is printed as stored, with a zero byte after "en" and "abc" in base64. An
    // array with an explicit size is needed, since a plain C string would end at that zero; the 1
    // subtracted is the terminator.
    static const char expected[] = "(1) value keys\n"
                                   "        pw=en\0YWJj\n"
                                   "        Container is nil at index 1\n"
                                   "        Container is nil at index 2\n";
    EXPECT_EQ(released, QByteArray(expected, sizeof expected - 1));
}

TEST(ReadableForm, DebugToLog)
{
    {
        CXML node;
        node.InsertContainer(CXML::Create("Child"));
        Fixtures::LogCapture log;
        node.DebugToLog();
        // The child leaves no trace in the log: the debug output covers the node's own values.
        EXPECT_EQ(log.Lines(), (QStringList{"tlBl: --- begin debug", "tlBl: ---end debug"}));
    }
    CXML node;
    node.SetStringValue("Type", "MJPEG");
    node.setEncryptedStringValue("Password", "hunter2");
    Fixtures::LogCapture log;
    node.DebugToLog();
    const QStringList lines = log.Lines();
    // The mask is applied to an encrypted value too, so neither its plain nor its encoded text
    // reaches the log.
    EXPECT_EQ(lines, (QStringList{"tlBl: --- begin debug", "tlBl: Type : MJPEG", "tlBl: Password : ********",
                                  "tlBl: ---end debug"}));
}

TEST(ReadableForm, ValuesOfPasswordKeysAreMasked)
{
    CXML node;
    node.SetStringValue("UserID", "admin");
    node.SetStringValue("Password", "hunter2");
    node.SetStringValue("TessavanePassword", "s3cret");
    // The word may stand anywhere in the key and in any case. The mask has eight asterisks
    // whatever the value, so the one-character "x" does not give away its length.
    node.SetStringValue("smtpPASSWORD2", "x");
    auto camera = CXML::Create("Camera");
    camera->SetStringValue("password", "inner");
    node.InsertContainer(camera);

    QByteArray out;
    BinaryStream s(&out);
    node.saveToReadableString(s, 0);
    // Masking holds for nested nodes as well, and the keys stay readable.
    EXPECT_EQ(out, "(4) value keys\n"
                   "    UserID=admin\n"
                   "    Password=********\n"
                   "    TessavanePassword=********\n"
                   "    smtpPASSWORD2=********\n"
                   "    Container: Camera (1) value keys\n"
                   "        password=********\n");

    Fixtures::LogCapture log;
    node.DebugToLog();
    EXPECT_EQ(log.Lines(), (QStringList{"tlBl: --- begin debug", "tlBl: UserID : admin", "tlBl: Password : ********",
                                        "tlBl: TessavanePassword : ********", "tlBl: smtpPASSWORD2 : ********",
                                        "tlBl: ---end debug"}));
}

} // namespace
