// Where recordings lie: root / stream / day folder / "am hh-mm-ss.mp4" with its ".data" event file, and the
// rules that keep every path the program makes or deletes inside the recordings root.
#pragma once

#include <QDateTime>
#include <QString>

#include <filesystem>
#include <optional>

namespace RecordingsLayout {

// "2016-07-04": the year as it is, month and day as two digits.
QString DayFolderName(const QDate& day);
// "am 12-15-02", "pm 11-59-59": the 12-hour clock, two digits each.
QString BaseName(const QTime& time);
// "recording - " + the microsecond counter + ".mp4".
QString TemporaryMovieName(quint64 microseconds);
// The stream name as one path component: "/" and NUL become "_", and so does a leading "."
// (which also covers "." and ".."); an empty name becomes "_".
QString SafeComponent(const QString& streamName);

// Only folders named exactly like DayFolderName (a real date) are day folders.
bool IsDayFolderName(const QString& name);
// The program's own files in a day folder: movies and event files by base name (with a collision suffix
// " (n)"), and temporary movies.
bool IsOwnRecordingFile(const QString& name);

// True when path, with every link resolved, lies inside root (also resolved).
bool IsInside(const std::filesystem::path& root, const std::filesystem::path& path);

struct MovieFiles
{
    std::filesystem::path dayFolder;
    std::filesystem::path movie;  // base name + ".mp4"
    std::filesystem::path events; // base name + ".data"
};
// Creates the stream and day folders for a movie begun at `when` and names its files. Nothing when the
// folders cannot be made or would lie outside the root; `problem` then says why.
std::optional<MovieFiles> PrepareMovieFiles(const std::filesystem::path& root, const QString& streamName,
                                            const QDateTime& when, QString* problem = nullptr);

// The final path for a movie or event file that must not replace an existing one: the name itself when
// free, else the name with " (2)", " (3)"... before its extension.
std::filesystem::path WithCollisionSuffix(const std::filesystem::path& wanted, int n);
// Renames from to to without ever replacing a file; on collision tries the suffixed names. The name
// taken, or nothing when the rename failed.
std::optional<std::filesystem::path> RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace RecordingsLayout
