// Names of the recordings layout, and the rules that keep paths inside the recordings root.
#include "recording/RecordingsLayout.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace RecordingsLayout;
namespace fs = std::filesystem;

TEST(RecordingsLayout, NamesFromOneMoment)
{
    struct Case
    {
        QTime time;
        const char* base;
    };
    const Case cases[] = {{QTime(0, 15, 2), "am 12-15-02"},   {QTime(12, 0, 0), "pm 12-00-00"},
                          {QTime(23, 59, 59), "pm 11-59-59"}, {QTime(9, 5, 3), "am 09-05-03"},
                          {QTime(11, 59, 59), "am 11-59-59"}, {QTime(13, 0, 0), "pm 01-00-00"}};
    for (const Case& c : cases)
        EXPECT_EQ(BaseName(c.time), QLatin1String(c.base));
    EXPECT_EQ(DayFolderName(QDate(2016, 7, 4)), QStringLiteral("2016-07-04"));
    EXPECT_EQ(DayFolderName(QDate(12345, 12, 31)), QStringLiteral("12345-12-31"));
    EXPECT_EQ(TemporaryMovieName(987654321012ull), QStringLiteral("recording - 987654321012.mp4"));
}

TEST(RecordingsLayout, StreamNameBecomesOneSafeComponent)
{
    const std::pair<QString, QString> cases[] = {
        {"Front door", "Front door"}, {"a/b", "a_b"},   {"..", "_."},  {".", "_"},
        {"../../etc", "_._.._etc"},   {".hidden", "_hidden"}, {"", "_"}, {QString(QChar(u'\0')) + "x", "_x"},
    };
    for (const auto& [name, safe] : cases)
        EXPECT_EQ(SafeComponent(name), safe) << name.toStdString();
}

TEST(RecordingsLayout, OnlyRealDayFoldersAndOwnFilesQualify)
{
    for (const char* yes : {"2026-12-13", "2016-02-29", "10000-01-01"})
        EXPECT_TRUE(IsDayFolderName(QLatin1String(yes))) << yes;
    for (const char* no : {"notes", "2026-12-13-old", "2026-1-13", "2015-02-29", "2026-13-01", "0999-01-01", "a-b-c"})
        EXPECT_FALSE(IsDayFolderName(QLatin1String(no))) << no;
    for (const char* yes : {"am 12-15-02.mp4", "pm 11-59-59.data", "pm 03-07-09 (2).mp4", "recording - 123.mp4"})
        EXPECT_TRUE(IsOwnRecordingFile(QLatin1String(yes))) << yes;
    for (const char* no : {"am 13-15-02.mp4", "notes.txt", "pm 03-07-09.mov", "recording - x.mp4", "am 12-15-02.mp4.bak"})
        EXPECT_FALSE(IsOwnRecordingFile(QLatin1String(no))) << no;
}

TEST(RecordingsLayout, FoldersStayInsideTheRoot)
{
    QTemporaryDir temp;
    const fs::path root = (temp.path() + "/movies").toStdString();
    const QDateTime when(QDate(2016, 7, 4), QTime(15, 7, 9));

    const auto files = PrepareMovieFiles(root, QStringLiteral("../../escape"), when);
    ASSERT_TRUE(files);
    EXPECT_EQ(files->movie, root / "_._.._escape" / "2016-07-04" / "pm 03-07-09.mp4");
    EXPECT_EQ(files->events, root / "_._.._escape" / "2016-07-04" / "pm 03-07-09.data");
    EXPECT_TRUE(fs::is_directory(files->dayFolder));
    EXPECT_TRUE(IsInside(root, files->movie));

    // A stream folder that is a link to elsewhere is not written through.
    const fs::path outside = (temp.path() + "/outside").toStdString();
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, root / "Linked");
    QString problem;
    EXPECT_FALSE(PrepareMovieFiles(root, QStringLiteral("Linked"), when, &problem));
    EXPECT_FALSE(problem.isEmpty());
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(PrepareMovieFiles(fs::path(), QStringLiteral("Porch"), when));
}

TEST(RecordingsLayout, RenameTakesASuffixInsteadOfReplacing)
{
    QTemporaryDir temp;
    const fs::path dir = temp.path().toStdString();
    auto write = [&](const char* name, const char* text) {
        QFile f(QString::fromStdString((dir / name).string()));
        f.open(QIODevice::WriteOnly);
        f.write(text);
    };
    write("pm 03-07-09.mp4", "first");
    write("pm 03-07-09 (2).mp4", "second");
    write("recording - 1.mp4", "third");
    const auto taken = RenameNoReplace(dir / "recording - 1.mp4", dir / "pm 03-07-09.mp4");
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, dir / "pm 03-07-09 (3).mp4");
    QFile first(QString::fromStdString((dir / "pm 03-07-09.mp4").string()));
    ASSERT_TRUE(first.open(QIODevice::ReadOnly));
    EXPECT_EQ(first.readAll(), QByteArray("first"));
    EXPECT_FALSE(RenameNoReplace(dir / "missing.mp4", dir / "x.mp4"));
}
