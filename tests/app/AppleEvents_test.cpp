// The "MovS" dispatch in-process: letter case, unknown IDs, the folder reply and UTF-16 parameters.
#include "app/AppleEvents.h"
#include "app/Preferences.h"

#include <gtest/gtest.h>

// Each row names the answer and the reply folder expected; a row that is not handled must also
// leave the folder empty.
TEST(AppleEvents, DispatchIgnoresLetterCase)
{
    // A path that is not empty lets the gRot rows be told from the others, whose folder reply must
    // stay empty.
    Globals::AutoCaptureRootFolder = "/srv/recordings";
    struct Case
    {
        const char* cls;
        const char* id;
        bool handled;
        const char* folder;
    };
    const Case cases[] = {
        {"MovS", "gRot", true, "/srv/recordings"}, {"movs", "GROT", true, "/srv/recordings"},
        // No camera carries the (empty) stream name: handled, but answered false.
        {"MovS", "StrR", false, ""},               {"MOVS", "endr", false, ""},
        {"movs", "savf", false, ""},               {"MovS", "Zzzz", false, ""},
        {"Othr", "gRot", false, ""},
    };
    for (const Case& c : cases) {
        cAppleEvent event(QString::fromLatin1(c.cls), QString::fromLatin1(c.id), {});
        EXPECT_EQ(AppleEvents::HandleAppleEvent(event, event.EventClass, event.EventID), c.handled) << c.cls << c.id;
        EXPECT_EQ(event.ReplyFolderItem, QString::fromLatin1(c.folder)) << c.cls << c.id;
    }
    // The root folder is global state, so it is emptied again for tests that run later in the same
    // process.
    Globals::AutoCaptureRootFolder.clear();
}

TEST(AppleEvents, TextParameters)
{
    const QString name = QStringLiteral("Garten \u00DCbersicht");
    // size() counts 16-bit units, hence the factor 2: the 16 characters of the name become 32
    // bytes, without a terminator.
    QByteArray utf16(reinterpret_cast<const char*>(name.utf16()), name.size() * 2);
    cAppleEvent event(QStringLiteral("MovS"), QStringLiteral("SavF"),
                      {{QStringLiteral("----"), utf16}, {QStringLiteral("Info"), name}, {QStringLiteral("Lngt"), 30}});
    EXPECT_EQ(Globals::UTF8StringParam(event, QStringLiteral("----")), name); // bytes without encoding: UTF-16
    EXPECT_EQ(Globals::UTF8StringParam(event, QStringLiteral("Info")), name);
    EXPECT_EQ(event.IntegerParam(QStringLiteral("Lngt")), 30);
    // An absent number reads as 0, so a caller cannot tell it from a 0 that was sent.
    EXPECT_EQ(event.IntegerParam(QStringLiteral("none")), 0);
}
