// Names of the recordings layout, and the rules that keep paths inside the recordings root.
#include "recording/RecordingsLayout.h"
#include "recording/cMovieWriter.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace RecordingsLayout;
namespace fs = std::filesystem;

// Checks how recordings are named and where they may land on disk. The first tests are pure string
// rules: time to base name, date to day folder, stream name to one folder component, and the two
// recognisers that accept such names back. The later ones join these parts on real files, where
// PrepareMovieFiles builds a path and the renaming functions must find a free name. No state is
// shared, since each test that touches the disk makes its own temporary folder.
TEST(RecordingsLayout, NamesFromOneMoment)
{
    struct Case
    {
        QTime time;
        const char* base;
    };
    // A twelve-hour clock with the marker in front: hour 0 becomes am 12, hour 12 stays pm 12 and
    // hour 13 becomes pm 01. The cases sit around noon and midnight, where a plain remainder by 12
    // would give 00.
    const Case cases[] = {{QTime(0, 15, 2), "am 12-15-02"},   {QTime(12, 0, 0), "pm 12-00-00"},
                          {QTime(23, 59, 59), "pm 11-59-59"}, {QTime(9, 5, 3), "am 09-05-03"},
                          {QTime(11, 59, 59), "am 11-59-59"}, {QTime(13, 0, 0), "pm 01-00-00"}};
    for (const Case& c : cases)
        EXPECT_EQ(BaseName(c.time), QLatin1String(c.base));
    EXPECT_EQ(DayFolderName(QDate(2016, 7, 4)), QStringLiteral("2016-07-04"));
    // A year past 9999 keeps all its digits.
    EXPECT_EQ(DayFolderName(QDate(12345, 12, 31)), QStringLiteral("12345-12-31"));
    // The number needs more than 32 bits, so a narrowed parameter would change the name.
    EXPECT_EQ(TemporaryMovieName(987654321012ull), QStringLiteral("recording - 987654321012.mp4"));
}

TEST(RecordingsLayout, StreamNameBecomesOneSafeComponent)
{
    // Slashes, a NUL and a leading dot each become an underscore, while later dots stay. So
    // "../../etc" turns into "_._.._etc": the first dot and both slashes change, and nothing is
    // left that climbs a folder. An empty name gives "_", since an empty component would drop a
    // level from the path.
    const std::pair<QString, QString> cases[] = {
        {"Front door", "Front door"}, {"a/b", "a_b"},   {"..", "_."},  {".", "_"},
        {"../../etc", "_._.._etc"},   {".hidden", "_hidden"}, {"", "_"}, {QString(QChar(u'\0')) + "x", "_x"},
    };
    for (const auto& [name, safe] : cases)
        EXPECT_EQ(SafeComponent(name), safe) << name.toStdString();
}

TEST(RecordingsLayout, OnlyRealDayFoldersAndOwnFilesQualify)
{
    // The date must exist in the calendar: 29 February passes for 2016 and fails for 2015.
    // Five-digit years pass, but a year padded with a zero does not.
    for (const char* yes : {"2026-12-13", "2016-02-29", "10000-01-01"})
        EXPECT_TRUE(IsDayFolderName(QLatin1String(yes))) << yes;
    for (const char* no : {"notes", "2026-12-13-old", "2026-1-13", "2015-02-29", "2026-13-01", "0999-01-01", "a-b-c"})
        EXPECT_FALSE(IsDayFolderName(QLatin1String(no))) << no;
    // Suffixes run from 2 to 1000, for movies and event files alike. The temporary name exists
    // only as .mp4, which is why "recording - 5.data" is refused below.
    for (const char* yes : {"am 12-15-02.mp4", "pm 11-59-59.data", "pm 03-07-09 (2).mp4", "pm 03-07-09 (1000).data",
                            "recording - 123.mp4"})
        EXPECT_TRUE(IsOwnRecordingFile(QLatin1String(yes))) << yes;
    // Exactly as the program writes them: no suffix 0 or 1, no leading zeros, nothing before or after.
    for (const char* no : {"am 13-15-02.mp4", "notes.txt", "pm 03-07-09.mov", "recording - x.mp4", "am 12-15-02.mp4.bak",
                           "my edit.mp4", "pm 03-07-09 (1).mp4", "pm 03-07-09 (02).mp4", "pm 03-07-09 (1001).mp4",
                           "recording - 0123.mp4", "recording - 5.data", ".am 12-15-02.mp4", "am 12-15-02 .mp4"})
        EXPECT_FALSE(IsOwnRecordingFile(QLatin1String(no))) << no;
}

TEST(RecordingsLayout, FoldersStayInsideTheRoot)
{
    QTemporaryDir temp;
    const fs::path root = (temp.path() + "/movies").toStdString();
    const QDateTime when(QDate(2016, 7, 4), QTime(15, 7, 9));

    // The root does not exist yet, so this call has to create the whole chain down to the day
    // folder. The time 15:07:09 supplies the base name "pm 03-07-09".
    const auto files = PrepareMovieFiles(root, QStringLiteral("../../escape"), when);
    ASSERT_TRUE(files);
    EXPECT_EQ(files->movie, root / "_._.._escape" / "2016-07-04" / "pm 03-07-09.mp4");
    EXPECT_EQ(files->events, root / "_._.._escape" / "2016-07-04" / "pm 03-07-09.data");
    EXPECT_TRUE(fs::is_directory(files->dayFolder));
    EXPECT_TRUE(IsInside(root, files->movie));

    // A stream folder that is a link to elsewhere is not written through.
    const fs::path outside = (temp.path() + "/outside").toStdString();
    fs::create_directories(outside);
    // The link can be placed here only because the first call has already created the root.
    fs::create_directory_symlink(outside, root / "Linked");
    QString problem;
    EXPECT_FALSE(PrepareMovieFiles(root, QStringLiteral("Linked"), when, &problem));
    EXPECT_FALSE(problem.isEmpty());
    // The refusal has to come before any folder is made, or a day folder would appear behind the
    // link.
    EXPECT_TRUE(fs::is_empty(outside));
    // With an empty root the joined path would be relative and land in the working directory.
    EXPECT_FALSE(PrepareMovieFiles(fs::path(), QStringLiteral("Porch"), when));
}

TEST(RecordingsLayout, RenameTakesASuffixInsteadOfReplacing)
{
    QTemporaryDir temp;
    const fs::path dir = temp.path().toStdString();
    // The file closes as the lambda returns, so the text is on disk before the rename looks at it.
    auto write = [&](const char* name, const char* text) {
        QFile f(QString::fromStdString((dir / name).string()));
        f.open(QIODevice::WriteOnly);
        f.write(text);
    };
    write("pm 03-07-09.mp4", "first");
    write("pm 03-07-09 (2).mp4", "second");
    write("recording - 1.mp4", "third");
    // The plain name and (2) are both taken, so the search ends at (3).
    const auto taken = RenameNoReplace(dir / "recording - 1.mp4", dir / "pm 03-07-09.mp4");
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, dir / "pm 03-07-09 (3).mp4");
    QFile first(QString::fromStdString((dir / "pm 03-07-09.mp4").string()));
    ASSERT_TRUE(first.open(QIODevice::ReadOnly));
    EXPECT_EQ(first.readAll(), QByteArray("first"));
    // The target is free here, so only the missing source can cause the empty result.
    EXPECT_FALSE(RenameNoReplace(dir / "missing.mp4", dir / "x.mp4"));
}

TEST(RecordingsLayout, LeftoverMoviesTakeTheirNameFromTheirBirthAndNeverReplace)
{
    QTemporaryDir temp;
    const fs::path root = (temp.path() + "/movies").toStdString();
    const fs::path day = root / "Porch" / "2026-12-13";
    fs::create_directories(day);
    fs::create_directories(root / "Porch" / "misc");
    // The file is closed before its times are set, because a later flush would move the
    // modification time back to now.
    auto write = [](const fs::path& file) {
        QFile f(QString::fromStdString(file.string()));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("fragments");
        f.close();
        // Last written three hours ago, as a movie cut off long before.
        const timespec old[2] = {{::time(nullptr) - 10800, 0}, {::time(nullptr) - 10800, 0}};
        ::utimensat(AT_FDCWD, file.c_str(), old, 0);
        return file;
    };
    const fs::path leftover = write(day / "recording - 5.mp4");
    const fs::path busy = write(day / "recording - 6.mp4");
    // The busy file is as old as the leftover and named alike, so only this living writer tells
    // them apart. It must stay in scope until NameLeftoverMovies has run.
    const cMovieWriter writing(QStringLiteral("auto_Porch"), busy); // a movie this run is writing
    // These fail on one point each: a leading zero, another extension, a folder that is no date.
    const std::vector<fs::path> untouched = {busy, write(day / "recording - 05.mp4"), write(day / "recording - 7.mov"),
                                             write(root / "Porch" / "misc" / "recording - 8.mp4")};

    // Birth time where the file system keeps it, else the modification time.
    struct statx st {};
    ASSERT_EQ(::statx(AT_FDCWD, leftover.c_str(), 0, STATX_BTIME | STATX_MTIME, &st), 0);
    // The mask tells whether the birth time was really filled in. Setting the file times above
    // does not alter it, so the expected name comes from now where it is kept, and from three
    // hours ago otherwise.
    const statx_timestamp& t = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_mtime;
    const std::string base = BaseName(QDateTime::fromSecsSinceEpoch(t.tv_sec).time()).toStdString();
    // Its name is taken, and so is the next one's event file: the third name pairs with nothing.
    QFile(QString::fromStdString((day / (base + ".mp4")).string())).open(QIODevice::WriteOnly);
    QFile(QString::fromStdString((day / (base + " (2).data")).string())).open(QIODevice::WriteOnly);

    const auto renamed = NameLeftoverMovies(root);
    ASSERT_EQ(renamed.size(), 1u);
    EXPECT_EQ(renamed[0].from, leftover);
    EXPECT_EQ(renamed[0].to, day / (base + " (3).mp4"));
    QFile moved(QString::fromStdString(renamed[0].to.string()));
    ASSERT_TRUE(moved.open(QIODevice::ReadOnly));
    // The content shows that the movie itself was moved.
    EXPECT_EQ(moved.readAll(), QByteArray("fragments"));
    EXPECT_FALSE(fs::exists(leftover));
    for (const fs::path& kept : untouched)
        EXPECT_TRUE(fs::exists(kept)) << kept;
}
