// Where recordings lie: root / stream / day folder / "am hh-mm-ss.mp4" with its ".data" event file, and the
// rules that keep every path the program makes or deletes inside the recordings root.
#pragma once

#include <QDateTime>
#include <QString>

#include <QByteArray>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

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
// The program's own files in a day folder, exactly as it names them: movies and event files by base name
// (with a collision suffix " (2)" to " (1000)"), and temporary movies.
bool IsOwnRecordingFile(const QString& name);
// Exactly a name TemporaryMovieName gives.
bool IsTemporaryMovieName(const QString& name);

// The day folders of every stream folder of the root: visible real folders (never links) named like
// DayFolderName, in visible real stream folders.
std::vector<std::filesystem::path> DayFolders(const std::filesystem::path& root);
// The same for one stream folder (nothing when it is no real folder).
std::vector<std::filesystem::path> DayFoldersOf(const std::filesystem::path& streamFolder);
// The program's own files in a day folder: regular files (never links) with an own name.
std::vector<std::filesystem::path> OwnFilesIn(const std::filesystem::path& dayFolder);
// Removes a day folder only when nothing at all is left in it; true when it went.
bool RemoveIfEmpty(const std::filesystem::path& dayFolder);
// When a file was made, in seconds since the epoch: its birth time, or its modification time where the
// file system keeps no birth time; a link is not followed. Nothing when the file cannot be read.
std::optional<double> CreationTime(const std::filesystem::path& file);

// True when path, with every link resolved, lies inside root (also resolved).
bool IsInside(const std::filesystem::path& root, const std::filesystem::path& path);

struct MovieFiles
{
    std::filesystem::path dayFolder;
    std::filesystem::path movie;  // base name + ".mp4"
    std::filesystem::path events; // base name + ".data"
};
// Names a movie's files for a movie begun at `when`, touching nothing on disk.
MovieFiles MovieFilesFor(const std::filesystem::path& root, const QString& streamName, const QDateTime& when);
// Creates the stream and day folders for a movie begun at `when` and names its files. Nothing when the
// folders cannot be made, cannot be written into or would lie outside the root; `problem` then says why.
std::optional<MovieFiles> PrepareMovieFiles(const std::filesystem::path& root, const QString& streamName,
                                            const QDateTime& when, QString* problem = nullptr);

// The final path for a movie or event file that must not replace an existing one: the name itself when
// free, else the name with " (2)", " (3)"... before its extension.
std::filesystem::path WithCollisionSuffix(const std::filesystem::path& wanted, int n);
// Renames from to to without ever replacing a file; on collision tries the suffixed names. With a
// companion extension (".data" for a movie), a name whose companion already exists is passed over too, so
// a movie never pairs with another's event file. The name taken, or nothing when the rename failed.
std::optional<std::filesystem::path> RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to,
                                                     const char* companion = nullptr);
// Creates a file holding bytes under wanted, or the first free suffixed name (and, with a companion
// extension, one whose companion does not exist either); never replaces a file, and no reader ever sees
// it half written. The name taken, or nothing when it could not be written.
std::optional<std::filesystem::path> CreateNoReplace(const std::filesystem::path& wanted, const QByteArray& bytes,
                                                     const char* companion = nullptr);

// Gives each movie left under its temporary name (a movie cut off by a crash) its final name by the
// naming rule, from its birth time (its modification time where the file system keeps none), in the day
// folder it lies in; never replaces a file. A movie this run writes is registered before its file exists,
// so only files no writer of this run holds are taken. `stop` is asked between files. Each rename.
struct Renamed
{
    std::filesystem::path from, to;
};
std::vector<Renamed> NameLeftoverMovies(const std::filesystem::path& root, const std::function<bool()>& stop = {});

} // namespace RecordingsLayout
