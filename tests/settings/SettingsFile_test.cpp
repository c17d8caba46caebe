/*
 * Checks saving a CXML tree to disk and loading it again, including the log lines and the files
 * left behind when a step fails. A save to a new path creates the file directly; a save over an
 * existing one writes a numbered temporary file beside it and trades the two through FileExchange,
 * whose function the tests can replace to watch or fail that step. Loads are fed damaged,
 * shortened, oversized and unreadable files to show what part of the tree survives and which
 * message is logged. The remaining tests cover paths that are symbolic links and the removal of
 * leftover temporary files.
 */
#include "base/Exceptions.h"
#include "settings/CXML.h"
#include "settings/FileExchange.h"
#include "settings/XMLModule.h"

#include "fixtures/LogCapture.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Each test works in its own temporary folder, which QTemporaryDir deletes with the fixture.
class SettingsFile : public ::testing::Test
{
protected:
    // The exchange function outlives a test, and some tests install lambdas that refer to their
    // own locals. It has to be cleared before the next test saves.
    void TearDown() override { FileExchange::SetExchangeFunction(nullptr); }

    fs::path file(const char* name = "com.tessavane.orlamere.bxml") const
    {
        return fs::path(dir.path().toStdString()) / name;
    }
    // The marker keeps a file that cannot be opened from looking like an empty one.
    static QByteArray contents(const fs::path& p)
    {
        QFile f(QString::fromStdString(p.string()));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
    }
    // The mode is set with chmod after writing, so the umask has no part in it and even 0000 can
    // be given. A failed ASSERT leaves only this helper; the calling test goes on.
    static void write(const fs::path& p, const QByteArray& bytes, mode_t mode = 0644)
    {
        QFile f(QString::fromStdString(p.string()));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        f.close();
        ::chmod(p.c_str(), mode);
    }
    // The mask drops the file type and keeps the permission bits. stat follows links, so a link
    // reports the mode of its target; a failed stat reports 0 because st starts zeroed.
    static mode_t modeOf(const fs::path& p)
    {
        struct stat st{};
        ::stat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
    // Hidden files are listed so that no leftover goes unnoticed; folders are not.
    QStringList entries() const { return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden); }

    // The tree has one key and one child container. The child does not count as a key, so a
    // complete load gives a key count of 1.
    static CXMLRef tree(const char* marker)
    {
        auto t = CXML::Create();
        t->SetStringValue("marker", marker);
        t->InsertContainer(CXML::Create("Cameras"));
        return t;
    }

    QTemporaryDir dir;
};

TEST_F(SettingsFile, SaveCreatesTheFileDirectlyWithMode0600)
{
    const CXMLRef t = tree("new");
    EXPECT_TRUE(XMLModule::XMLSave(file(), t));
    // The full listing is compared, which also shows that no temporary file stays behind.
    EXPECT_EQ(entries(), QStringList{"com.tessavane.orlamere.bxml"});
    EXPECT_EQ(contents(file()), t->SaveToString());
    EXPECT_EQ(modeOf(file()), mode_t(0600));
    EXPECT_EQ(XMLModule::XMLLoad(file())->SaveToString(), t->SaveToString());
}

TEST_F(SettingsFile, SaveOverAnExistingFileExchanges)
{
    // The old file is readable by others, so the 0600 check below proves that a save does not take
    // over the old mode.
    write(file(), tree("old")->SaveToString(), 0644);
    std::vector<fs::path> seen;
    // The replacement notes both paths and then does the real exchange, so the save runs to its
    // normal end.
    FileExchange::SetExchangeFunction([&](const fs::path& a, const fs::path& b) {
        seen = {a, b};
        return FileExchange::ExchangeFiles(a, b);
    });
    const CXMLRef t = tree("new");
    Fixtures::LogCapture log;
    EXPECT_TRUE(t->SaveToFile(file()));
    EXPECT_TRUE(log.Lines().isEmpty());
    EXPECT_EQ(entries(), QStringList{"com.tessavane.orlamere.bxml"});
    EXPECT_EQ(contents(file()), t->SaveToString());
    EXPECT_EQ(modeOf(file()), mode_t(0600));
    // This must be an ASSERT: the lines below index into seen and would read past its end if no
    // exchange took place.
    ASSERT_EQ(seen.size(), 2u);
    // The temporary file is the first argument and the settings file the second. Both lie in one
    // folder, since a rename cannot cross file systems.
    EXPECT_EQ(seen[1], file());
    EXPECT_EQ(seen[0].parent_path(), file().parent_path());
    EXPECT_TRUE(QString::fromStdString(seen[0].filename().string())
                    .contains(QRegularExpression("^[0-9]+_com\\.tessavane\\.orlamere\\.bxml$")));
}

TEST_F(SettingsFile, FailedExchangeKeepsTheOldFileAndLeavesTheNewData)
{
    const QByteArray old = tree("old")->SaveToString();
    write(file(), old);
    // An answer other than 0 means that the exchange failed; the 17 comes back at the end of the
    // log line.
    FileExchange::SetExchangeFunction([](const fs::path&, const fs::path&) { return 17; });
    const CXMLRef t = tree("new");
    Fixtures::LogCapture log;
    EXPECT_FALSE(t->SaveToFile(file()));
    EXPECT_EQ(log.Lines(), QStringList{"tlBl: error swapping files while saving: database remains unchanged 17"});
    EXPECT_EQ(contents(file()), old);
    QStringList names = entries();
    // With the settings file taken off the list, the one name left must be the temporary file,
    // which still holds the new data for recovery.
    names.removeOne("com.tessavane.orlamere.bxml");
    ASSERT_EQ(names.size(), 1);
    EXPECT_TRUE(names[0].contains(QRegularExpression("^[0-9]+_com\\.tessavane\\.orlamere\\.bxml$")));
    const fs::path temporary = file(names[0].toUtf8().constData());
    EXPECT_EQ(contents(temporary), t->SaveToString());
    EXPECT_EQ(modeOf(temporary), mode_t(0600));
}

TEST_F(SettingsFile, RealExchangeTradesContents)
{
    write(file("a"), "first");
    write(file("b"), "second");
    EXPECT_EQ(FileExchange::ExchangeFiles(file("a"), file("b")), 0);
    EXPECT_EQ(contents(file("a")), "second");
    EXPECT_EQ(contents(file("b")), "first");
    // An exchange with a missing side fails and leaves the other file as it was.
    EXPECT_NE(FileExchange::ExchangeFiles(file("missing"), file("b")), 0);
    EXPECT_EQ(contents(file("b")), "first");

    // The rename that moves a file aside never replaces one kept before.
    EXPECT_EQ(FileExchange::Rename(file("a"), file("b")), EEXIST);
    EXPECT_EQ(contents(file("a")), "second");
    EXPECT_EQ(contents(file("b")), "first");
    // Moving to a free name succeeds, and the old name is gone afterwards.
    EXPECT_EQ(FileExchange::Rename(file("a"), file("c")), 0);
    EXPECT_EQ(contents(file("c")), "second");
    EXPECT_FALSE(fs::exists(file("a")));
}

TEST_F(SettingsFile, UncreatableFileLogsAndRaises)
{
    // A missing parent folder makes creation fail for every user, root included, which a
    // permission bit would not.
    const fs::path target = fs::path(dir.path().toStdString()) / "missing" / "s.bxml";
    Fixtures::LogCapture log;
    EXPECT_THROW(tree("x")->SaveToFile(target), RuntimeException);
    EXPECT_EQ(log.Lines(), QStringList{"tlBl: unable to create disk file due to error. Database remains unchanged."});
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(SettingsFile, LoadFailuresAndTheirLogLines)
{
    const QByteArray good = tree("kept")->SaveToString();
    const fs::path withBlank = file("my settings (1).bxml");
    // The "not an Tessavane binary" line gives the whole path with blanks and parentheses escaped
    // for a shell, while the "unable to load" line gives the bare file name. The folder part is
    // put in unescaped here, so the temporary folder's path must not need escaping.
    const QString shellPath = QString::fromStdString(file().parent_path().string()) + "/my\\ settings\\ \\(1\\).bxml";
    // loads: what loadFromFile answers (false lets the preferences code keep a copy of the file).
    const struct { const char* what; QByteArray bytes; QStringList lines; int keys; bool loads; } cases[] = {
        {"empty file", "", {"tlBl: file at: " + shellPath + " is not an Tessavane binary."}, 0, false},
        {"short file", "Tbd", {"tlBl: file at: " + shellPath + " is not an Tessavane binary."}, 0, false},
        {"other data", "<?xml version", {"tlBl: file at: " + shellPath + " is not an Tessavane binary."}, 0, false},
        {"version 0x42", QByteArray("Tbdb") + char(0x42) + "L  E",
         {"tlBl: unable to load TDBD file: my settings (1).bxml with message: format version 0x42 is newer than 0x41"},
         0, false},
        {"data after the end mark", good + "garbage", {}, 1, true},
        {"truncated", good.left(good.size() - 3),
         {"tlBl: unable to load TDBD file: my settings (1).bxml with message: the data ends inside a node at byte "
          + QString::number(good.size() - 3)},
         1, false},
    };
    for (const auto& c : cases) {
        write(withBlank, c.bytes);
        Fixtures::LogCapture log;
        // XMLLoad hands back a tree even when the load failed, holding whatever was read before
        // the failure: the truncated file still gives its one key.
        const CXMLRef t = XMLModule::XMLLoad(withBlank);
        EXPECT_EQ(log.Lines(), c.lines) << c.what;
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->GetKeyCount(), c.keys) << c.what;
        // The log was compared above, before this second load of the same file can add lines of
        // its own.
        EXPECT_EQ(CXML::Create()->loadFromFile(withBlank), c.loads) << c.what;
    }
}

TEST_F(SettingsFile, DamagedSecondChildKeepsWhatCameBefore)
{
    auto root = CXML::Create();
    root->SetStringValue("k", "v");
    root->InsertContainer(CXML::Create("First"));
    root->InsertContainer(CXML::Create("Second"));
    QByteArray bytes = root->SaveToString();
    // The second child is written last, so the last "Tbdb" is its start mark. Changing one byte
    // there leaves the root's key and the first child intact.
    const qsizetype second = bytes.lastIndexOf("Tbdb");
    bytes[second] = 'X';
    write(file(), bytes);
    Fixtures::LogCapture log;
    const CXMLRef t = XMLModule::XMLLoad(file());
    EXPECT_EQ(log.Lines(), QStringList{"tlBl: unable to load TDBD file: com.tessavane.orlamere.bxml with message: "
                                       "a node does not start with Tbdb at byte " + QString::number(second)});
    EXPECT_EQ(t->GetStringValue("k"), "v");
    EXPECT_EQ(t->GetContainerCount("First"), 1);
    // The damaged child stays in the tree as an empty container of its name. Containers are
    // numbered from 1.
    ASSERT_EQ(t->GetContainerCount("Second"), 1);
    EXPECT_EQ(t->GetContainer("Second", 1)->GetKeyCount(), 0);
}

TEST_F(SettingsFile, AFileCutShortIsAFailedLoadWhereverItEnds)
{
    // Two cameras; the file cut anywhere before the root's end mark has lost something.
    auto root = CXML::Create();
    root->SetStringValue("marker", "kept");
    auto cameras = CXML::Create("Cameras");
    for (const char* name : {"Porch", "Garage"}) {
        auto camera = CXML::Create("Camera");
        camera->SetStringValue("Name", name);
        cameras->InsertContainer(camera);
    }
    root->InsertContainer(cameras);
    const QByteArray good = root->SaveToString();
    // The name occurs once, as the second camera's value, so garage + 3 cuts it after "Gar".
    const qsizetype garage = good.indexOf("Garage");
    // cut is the number of bytes kept. The last two bytes are the end marks of the camera list and
    // of the root, so size - 1 loses only the root's and size - 2 loses both.
    const struct { const char* what; qsizetype cut; } cases[] = {
        {"inside the header", 6},
        {"inside a key length", 10},
        {"inside a value", good.indexOf("kept") + 2},
        {"half the file", good.size() / 2},
        {"inside the second camera's name", garage + 3},
        {"after the second camera, before the list's end mark", good.size() - 2},
        {"before the root's end mark", good.size() - 1},
    };
    for (const auto& c : cases) {
        write(file(), good.left(c.cut));
        Fixtures::LogCapture log;
        auto t = CXML::Create();
        EXPECT_FALSE(t->loadFromFile(file())) << c.what;
        // The byte in the message is where the data ran out, which is the length of the shortened
        // file.
        EXPECT_EQ(log.Lines(), QStringList{"tlBl: unable to load TDBD file: com.tessavane.orlamere.bxml with message: "
                                           "the data ends inside a node at byte " + QString::number(c.cut)})
            << c.what;
    }
    // Every cut point, not only the named ones; the whole file, and more, loads.
    for (qsizetype cut = 4; cut < good.size(); ++cut) {
        // The cuts start at four bytes because anything shorter lacks the whole "Tbdb" mark and is
        // reported as no binary at all, as in the "short file" case above.
        write(file(), good.left(cut));
        Fixtures::LogCapture log;
        EXPECT_FALSE(CXML::Create()->loadFromFile(file())) << cut;
    }
    for (const QByteArray& bytes : {good, good + "E trailing"}) {
        write(file(), bytes);
        Fixtures::LogCapture log;
        auto t = CXML::Create();
        EXPECT_TRUE(t->loadFromFile(file()));
        EXPECT_TRUE(log.Lines().isEmpty());
        // Bytes after the root's end mark leave no trace: saving the loaded tree gives the
        // original bytes again.
        EXPECT_EQ(t->SaveToString(), good);
    }
    // Data from the link is read as before: what arrived stays, without an error.
    auto partial = CXML::Create();
    partial->loadFromString(good.left(garage + 3));
    // Both cameras are there although the data broke off inside the second one's name.
    EXPECT_EQ(partial->GetContainer("Cameras", 1)->GetContainerCount("Camera"), 2);
}

TEST_F(SettingsFile, AFileOverAReadLimitNamesTheLimit)
{
    auto root = CXML::Create();
    // The root counts as a node too, so MaxReadNodes children make one more than the limit: 20001
    // against 20000.
    for (int i = 0; i < CXML::MaxReadNodes; ++i)
        root->InsertContainer(CXML::Create("n"));
    // The limit holds for reading only; the save writes the whole tree.
    write(file(), root->SaveToString());
    Fixtures::LogCapture log;
    EXPECT_FALSE(CXML::Create()->loadFromFile(file()));
    EXPECT_EQ(log.Lines(), QStringList{"tlBl: unable to load TDBD file: com.tessavane.orlamere.bxml with message: "
                                       "more than 20000 nodes"});
}

TEST_F(SettingsFile, MissingFileIsSilentButOneThatCannotBeReadFails)
{
    // A missing file is a first start. One that is there but cannot be opened or read (another owner, an
    // I/O error; a folder here, which every user fails to read) is a failed load, with its reason.
    const fs::path locked = file("locked.bxml");
    write(locked, tree("x")->SaveToString(), 0000);
    const fs::path folder = file("folder.bxml");
    fs::create_directory(folder);
    const struct
    {
        fs::path path;
        // A missing file answers true although nothing was read, whether the file or its whole
        // folder is missing.
        bool loads;
        QStringList lines;
    } cases[] = {
        {file("missing.bxml"), true, {}},
        {file("missing") / "below.bxml", true, {}},
        {folder, false, {"tlBl: unable to load TDBD file: folder.bxml with message: Is a directory"}},
        {locked, false, {"tlBl: unable to load TDBD file: locked.bxml with message: Permission denied"}},
    };
    for (const auto& c : cases) {
        if (c.path == locked && ::geteuid() == 0)
            continue; // root reads any file
        auto t = CXML::Create();
        // The key set beforehand shows that a load which reads nothing leaves the node as it was:
        // the count stays 1 in every case.
        t->SetStringValue("before", "1");
        Fixtures::LogCapture log;
        EXPECT_EQ(t->loadFromFile(c.path), c.loads) << c.path;
        EXPECT_EQ(log.Lines(), c.lines) << c.path;
        EXPECT_EQ(t->GetKeyCount(), 1) << c.path;
    }
}

TEST_F(SettingsFile, NothingPlantedUnderTheNamesASaveUsesReceivesTheSettings)
{
    // A link whose target is itself a link is not followed further: the save fails, nothing is made.
    const fs::path victim = file("victim");
    write(victim, "precious");
    fs::create_symlink(file("elsewhere"), file("hop"));
    // The chain runs from the settings path to hop and from there to elsewhere, which does not
    // exist.
    fs::create_symlink(file("hop"), file());
    EXPECT_THROW(tree("new")->SaveToFile(file()), RuntimeException);
    EXPECT_FALSE(fs::exists(file("elsewhere")));
    // fs::remove takes away the link itself. Both links must go before the write below, which
    // would otherwise follow them and create elsewhere.
    fs::remove(file());
    fs::remove(file("hop"));

    // The temporary file of a save in place is named beyond guessing: two saves in a row lie far apart
    // although their counts are microseconds apart.
    write(file(), tree("old")->SaveToString());
    std::vector<uint64_t> counts;
    FileExchange::SetExchangeFunction([&](const fs::path& a, const fs::path&) {
        // stoull reads the leading digits of the temporary name and stops at the underscore.
        counts.push_back(std::stoull(a.filename().string()));
        // The mode is checked at the moment of the exchange, when the temporary file already holds
        // the settings.
        EXPECT_EQ(modeOf(a), mode_t(0600));
        // Failing each exchange keeps the old file in place, so every pass goes through a
        // temporary file again.
        return 17;
    });
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(tree("new")->SaveToFile(file()));
    ASSERT_EQ(counts.size(), 3u);
    // The smaller count is taken from the larger because the values are unsigned and a negative
    // difference would wrap to a huge number.
    EXPECT_GT(std::max(counts[0], counts[1]) - std::min(counts[0], counts[1]), 1'000'000'000u);
    EXPECT_EQ(contents(victim), "precious");
}

TEST_F(SettingsFile, ASettingsPathThatIsALinkStaysALink)
{
    const fs::path real = fs::path(dir.path().toStdString()) / "real" / "settings.bxml";
    fs::create_directories(real.parent_path());
    write(real, tree("old")->SaveToString(), 0600);
    fs::create_symlink(real, file());
    const CXMLRef t = tree("new");
    EXPECT_TRUE(t->SaveToFile(file()));
    // symlink_status looks at the link itself; fs::status would follow it and report a regular
    // file.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
    EXPECT_EQ(fs::read_symlink(file()), real);
    EXPECT_EQ(contents(real), t->SaveToString());
    // Neither the link's folder nor the target's keeps a temporary file.
    EXPECT_EQ(entries(), QStringList{"com.tessavane.orlamere.bxml"});
    EXPECT_EQ(QDir(dir.path() + "/real").entryList(QDir::Files | QDir::Hidden), QStringList{"settings.bxml"});
}

TEST_F(SettingsFile, ALinkToAFileNotMadeYetGetsItsFileMade)
{
    const fs::path real = fs::path(dir.path().toStdString()) / "real" / "settings.bxml";
    fs::create_directories(real.parent_path());
    const struct { const char* what; fs::path linkText; } cases[] = {
        {"absolute", real},
        {"relative", fs::path("real") / "settings.bxml"},
    };
    for (const auto& c : cases) {
        // Each case starts with neither target nor link. Removing a path that does not exist is no
        // error, so the first pass needs no special case.
        fs::remove(real);
        fs::remove(file());
        fs::create_symlink(c.linkText, file());
        const CXMLRef t = tree("new");
        Fixtures::LogCapture log;
        EXPECT_TRUE(t->SaveToFile(file())) << c.what;
        EXPECT_TRUE(log.Lines().isEmpty()) << c.what;
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file()))) << c.what;
        EXPECT_EQ(contents(real), t->SaveToString()) << c.what;
        EXPECT_EQ(modeOf(real), mode_t(0600)) << c.what;
        // The next save goes to the same file, by exchange.
        const CXMLRef later = tree("later");
        EXPECT_TRUE(later->SaveToFile(file())) << c.what;
        EXPECT_EQ(contents(real), later->SaveToString()) << c.what;
        EXPECT_EQ(QDir(dir.path() + "/real").entryList(QDir::Files | QDir::Hidden), QStringList{"settings.bxml"});
    }
}

TEST_F(SettingsFile, TemporaryFilesOfKilledSavesAreRemoved)
{
    const char* stale[] = {"812_com.tessavane.orlamere.bxml", "7_com.tessavane.orlamere.bxml"};
    // Apart from the settings file itself, each name misses the pattern in one way: another base
    // name, a letter before the number, no number, or text after the name.
    const char* kept[] = {"com.tessavane.orlamere.bxml", "812_other.bxml", "x812_com.tessavane.orlamere.bxml",
                          "_com.tessavane.orlamere.bxml", "812_com.tessavane.orlamere.bxml.unreadable-20260101-000000"};
    for (const char* name : stale)
        write(file(name), "old settings");
    for (const char* name : kept)
        write(file(name), "other");
    fs::create_symlink(file("victim"), file("99_com.tessavane.orlamere.bxml")); // the link goes, not its target
    write(file("victim"), "precious");
    // The three are the two stale files and the link with a number in front.
    EXPECT_EQ(CXML::RemoveStaleTemporaryFiles(file()), 3);
    QStringList expected;
    for (const char* name : kept)
        expected << name;
    expected << "victim";
    // Both lists are sorted the same way, since the order of a folder listing is not that of the
    // arrays.
    expected.sort();
    QStringList names = entries();
    names.sort();
    EXPECT_EQ(names, expected);
    EXPECT_EQ(contents(file("victim")), "precious");
}

} // namespace
