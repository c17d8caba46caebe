// The periodic snapshot writes the camera's bytes whole, replaces the file atomically and never puts an
// empty file over a good one; the limits panel saturates numbers beyond Int32.
#include "RecordingSupport.h"

#include "recording/LimitRecordingsContainer.h"
#include "recording/cSaveTimer.h"

#include <QCheckBox>
#include <QFile>
#include <QLineEdit>

#include <sys/stat.h>

namespace {

// Drives the snapshot timer by hand against a test camera and looks at the result from outside,
// then feeds oversized numbers through the limits panel. Event_Action is called directly, so no
// test waits for the period, and the file is checked as soon as it returns. Contents and inode
// number together tell a replaced file from one rewritten in place. Both helpers return an empty
// value, 0 or no bytes, when the file cannot be read.
ino_t InodeOf(const QString& file)
{
    struct stat st {};
    return ::stat(file.toLocal8Bit().constData(), &st) == 0 ? st.st_ino : 0;
}

QByteArray Read(const QString& file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

TEST(Snapshots, EachTickReplacesTheFileWholeAndNoPictureLeavesItAlone)
{
    QTemporaryDir temp;
    ResetProgramState();
    const auto camera = TestCamera::Create(TestCamera::Record(QStringLiteral("Porch")));
    const QString file = temp.path() + QStringLiteral("/snap.jpg");
    CXMLRef settings = CXML::Create(QStringLiteral("RegularSave"));
    settings->SetBooleanValue(QStringLiteral("Enabled"), true);
    // The path is kept in a stored form; the check of File() below proves that it converts back
    // unchanged.
    settings->SetStringValue(QStringLiteral("Path"), cSaveTimer::StorePath(file));
    cSaveTimer timer(camera, camera->uniqueID(), settings);
    ASSERT_EQ(timer.File(), file);
    // The settings name no period, so this is the value used in its absence.
    EXPECT_EQ(timer.Period(), 300000);

    camera->jpeg = QByteArray("\xFF\xD8 first picture \xFF\xD9", 19);
    timer.Event_Action();
    EXPECT_EQ(Read(file), camera->jpeg);
    const ino_t first = InodeOf(file);

    // Shorter than the first picture, 12 bytes against 19, so old bytes left at the end would
    // show.
    camera->jpeg = QByteArray("\xFF\xD8 second \xFF\xD9", 12);
    timer.Event_Action();
    EXPECT_EQ(Read(file), camera->jpeg);
    // Two files that exist at the same time cannot share an inode, so the numbers must differ
    // after a rename.
    EXPECT_NE(InodeOf(file), first); // a new file renamed over the old one, never rewritten in place
    // Hidden files are listed too, so a temporary file left behind would be seen.
    EXPECT_EQ(QDir(temp.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("snap.jpg")});

    const QByteArray good = camera->jpeg;
    camera->jpeg.clear(); // no picture yet
    timer.Event_Action();
    EXPECT_EQ(Read(file), good);

    timer.close();
    EXPECT_FALSE(timer.IsRunning());
    camera->Delete();
    ResetProgramState();
}

TEST(Snapshots, AskForStreamZeroWhateverTheDriverPasses)
{
    QTemporaryDir temp;
    ResetProgramState();
    struct AskedCamera : TestCamera
    {
        using TestCamera::TestCamera;
        // Keeps the argument of each request, in order.
        std::vector<double> asked;
        QByteArray GetImageData(double stream) override
        {
            asked.push_back(stream);
            return QByteArrayLiteral("\xFF\xD8 picture \xFF\xD9");
        }
    };
    const auto camera = TestCamera::CreateAs<AskedCamera>(TestCamera::Record(QStringLiteral("Porch"), 4000));
    CXMLRef settings = CXML::Create(QStringLiteral("RegularSave"));
    settings->SetStringValue(QStringLiteral("Path"), cSaveTimer::StorePath(temp.path() + QStringLiteral("/snap.jpg")));
    // The second argument is the camera's id, not a stream index, and must not reach GetImageData
    // as one.
    cSaveTimer timer(camera, camera->uniqueID(), settings); // as the drivers make it
    timer.Event_Action();
    // One tick makes exactly one request.
    EXPECT_EQ(camera->asked, std::vector<double>{0});
    EXPECT_EQ(timer.StreamIndex, 0);
    camera->Delete();
    ResetProgramState();
}

TEST(LimitRecordingsPanel, NumbersBeyondInt32Saturate)
{
    // The second case is one past the Int32 maximum and carries trailing text. A large negative
    // number ends as 120 days and 1 frame rather than wrapping round. "1e400" gives 1, so the
    // exponent is not applied.
    const struct
    {
        const char* typed;
        int32_t days, frames;
    } cases[] = {{"99999999999", 2147483647, 2147483647},
                 {"2147483648 days", 2147483647, 2147483647},
                 {"-99999999999", 120, 1},
                 {"1e400", 1, 1}};
    for (const auto& c : cases) {
        // A new record and panel for each case, so that no value carries over from the one before.
        const CXMLRef record = CXML::Create(QStringLiteral("Camera"));
        LimitRecordingsContainer panel;
        panel.loadFromXML(record, 0);
        panel.DaysField->setText(QString::fromLatin1(c.typed));
        panel.PrerollField->setText(QString::fromLatin1(c.typed));
        panel.saveToXML(record);
        EXPECT_EQ(record->GetIntegerValue(QStringLiteral("DeleteAfterDays")), c.days) << c.typed;
        EXPECT_EQ(record->GetIntegerValue(QStringLiteral("prerollFrameCount0")), c.frames) << c.typed;
    }
}
