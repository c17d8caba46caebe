/*
 * Builds the paths a recording is stored under, recognises the program's own folders and files by
 * strict name patterns, and gives files their names without replacing one that exists.
 * PrepareMovieFiles takes the names from MovieFilesFor, then creates the stream folder and the day
 * folder, checking each against the root first. The scanning functions go the other way: they list
 * folders, drop links and foreign names, and hand on what is left. Both naming functions walk the
 * same suffixes and let the kernel refuse a taken name. NameLeftoverMovies joins the two halves,
 * scanning for temporary names and renaming what it finds. Nothing is cached, so each call reads
 * the disk anew.
 */
#include "recording/RecordingsLayout.h"

#include "recording/cMovieWriter.h"

#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace RecordingsLayout {

namespace {

namespace fs = std::filesystem;

// The width is a minimum: 7 becomes "07", and a longer number would not be cut.
QString twoDigits(int n)
{
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

QString nameOf(const fs::path& item)
{
    return QString::fromStdString(item.filename().string());
}

// Dot names are hidden, so folders such as ".Trash" are left out of the scans.
bool visible(const fs::path& item)
{
    const std::string name = item.filename().string();
    return !name.empty() && name[0] != '.';
}

// The item itself, never what a link points at.
fs::file_type typeOf(const fs::path& item)
{
    // An error is not reported: the type is then neither directory nor regular, so callers pass
    // the item over.
    std::error_code ec;
    return fs::symlink_status(item, ec).type();
}

// lstat looks at the entry itself, so a link whose target is gone still counts as taking its name.
bool present(const fs::path& item)
{
    struct stat st {};
    return ::lstat(item.c_str(), &st) == 0;
}

std::vector<fs::path> itemsOf(const fs::path& folder)
{
    std::vector<fs::path> items;
    std::error_code ec;
    // An unreadable folder gives an empty list, and an error on the way ends the walk with what
    // was found so far. The order is whatever the file system gives.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        items.push_back(it->path());
    return items;
}

// The suffix belongs to the stem, so for "am 09-05-07 (2).mp4" the name looked for is "am 09-05-07
// (2).data". A null companion turns the check off.
bool companionTaken(const fs::path& name, const char* companion)
{
    if (!companion)
        return false;
    fs::path other = name;
    return present(other.replace_extension(companion));
}

// "#": the microsecond counter, a whole number without leading zeros.
const char* const kTemporaryForm = "recording - [1-9][0-9]*\\.mp4";

} // namespace

QString DayFolderName(const QDate& day)
{
    return QString::number(day.year()) + QLatin1Char('-') + twoDigits(day.month()) + QLatin1Char('-') +
           twoDigits(day.day());
}

QString BaseName(const QTime& time)
{
    const int hour = time.hour();
    // Hours 0 and 12 both leave remainder 0 and are shown as 12; 13 is shown as 1, so 13:05:09
    // gives "pm 01-05-09".
    const int shown = hour % 12 == 0 ? 12 : hour % 12;
    return QString::fromLatin1(hour < 12 ? "am " : "pm ") + twoDigits(shown) + QLatin1Char('-') +
           twoDigits(time.minute()) + QLatin1Char('-') + twoDigits(time.second());
}

QString TemporaryMovieName(quint64 microseconds)
{
    return QStringLiteral("recording - ") + QString::number(microseconds) + QStringLiteral(".mp4");
}

QString SafeComponent(const QString& streamName)
{
    QString safe = streamName;
    safe.replace(QLatin1Char('/'), QLatin1Char('_'));
    safe.replace(QChar(u'\0'), QLatin1Char('_'));
    // Runs after the separators are gone, so "../x" first becomes ".._x" and then "_._x", a single
    // component that cannot climb out of the root.
    if (safe.startsWith(QLatin1Char('.')))
        safe[0] = QLatin1Char('_');
    // Without this an empty name would add no folder level, and the day folder would land directly
    // in the root.
    if (safe.isEmpty())
        safe = QStringLiteral("_");
    return safe;
}

// The pattern settles the form and QDate settles the calendar: "2023-02-30" matches the pattern
// but is no real date and is refused.
bool IsDayFolderName(const QString& name)
{
    static const QRegularExpression form(QStringLiteral("^([1-9][0-9]{3,})-([0-9]{2})-([0-9]{2})$"));
    const auto match = form.match(name);
    if (!match.hasMatch())
        return false;
    return QDate(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt()).isValid();
}

// The outer group holds both alternatives between the anchors; without it, each anchor would bind
// to one alternative only, and names with extra text before or after would match.
bool IsOwnRecordingFile(const QString& name)
{
    // The collision suffix runs from " (2)" to " (1000)", as WithCollisionSuffix writes it.
    static const QRegularExpression form(
        QStringLiteral("^(?:(?:am|pm) (?:0[1-9]|1[0-2])-[0-5][0-9]-[0-5][0-9]"
                       "(?: \\((?:[2-9]|[1-9][0-9]{1,2}|1000)\\))?\\.(?:mp4|data)|") +
        QLatin1String(kTemporaryForm) + QStringLiteral(")$"));
    return form.match(name).hasMatch();
}

bool IsTemporaryMovieName(const QString& name)
{
    static const QRegularExpression form(QStringLiteral("^") + QLatin1String(kTemporaryForm) + QStringLiteral("$"));
    return form.match(name).hasMatch();
}

std::vector<fs::path> DayFoldersOf(const fs::path& streamFolder)
{
    std::vector<fs::path> days;
    // The type is read without following links, so a stream folder that is a link yields no day
    // folders and its target is not scanned.
    if (typeOf(streamFolder) != fs::file_type::directory)
        return days;
    for (const fs::path& day : itemsOf(streamFolder))
        if (visible(day) && typeOf(day) == fs::file_type::directory && IsDayFolderName(nameOf(day)))
            days.push_back(day);
    return days;
}

std::vector<fs::path> DayFolders(const fs::path& root)
{
    std::vector<fs::path> days;
    for (const fs::path& stream : itemsOf(root))
        if (visible(stream))
            for (fs::path& day : DayFoldersOf(stream))
                days.push_back(std::move(day));
    return days;
}

std::vector<fs::path> OwnFilesIn(const fs::path& dayFolder)
{
    std::vector<fs::path> files;
    // The type check comes on top of the name check: a folder or link that bears a recording's
    // name is left out.
    for (const fs::path& file : itemsOf(dayFolder))
        if (typeOf(file) == fs::file_type::regular && IsOwnRecordingFile(nameOf(file)))
            files.push_back(file);
    return files;
}

bool RemoveIfEmpty(const fs::path& dayFolder)
{
    // rmdir itself refuses a folder that holds anything, hidden or not.
    return ::rmdir(dayFolder.c_str()) == 0;
}

std::optional<double> CreationTime(const fs::path& file)
{
    struct statx st {};
    if (::statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &st) != 0)
        return std::nullopt;
    // The kernel sets the mask bit only when it really filled in the birth time, so the mask, not
    // the call's success, decides which of the two is used.
    const statx_timestamp& t = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_mtime;
    return double(t.tv_sec) + t.tv_nsec / 1e9;
}

// Compares whole components, not text, so "/rec2/a" is not inside "/rec". The root counts as
// inside itself. weakly_canonical resolves the part of a path that exists and accepts the rest,
// which lets folders be checked before they are made. An error in resolving counts as outside.
bool IsInside(const std::filesystem::path& root, const std::filesystem::path& path)
{
    std::error_code ec;
    const auto base = std::filesystem::weakly_canonical(root, ec);
    if (ec || base.empty())
        return false;
    const auto full = std::filesystem::weakly_canonical(path, ec);
    if (ec)
        return false;
    auto b = base.begin();
    auto p = full.begin();
    for (; b != base.end(); ++b, ++p) {
        if (b->empty() && std::next(b) == base.end())
            break; // a trailing separator
        if (p == full.end() || *p != *b)
            return false;
    }
    return true;
}

MovieFiles MovieFilesFor(const std::filesystem::path& root, const QString& streamName, const QDateTime& when)
{
    const fs::path day = root / SafeComponent(streamName).toStdString() / DayFolderName(when.date()).toStdString();
    const std::string base = BaseName(when.time()).toStdString();
    return MovieFiles{day, day / (base + ".mp4"), day / (base + ".data")};
}

std::optional<MovieFiles> PrepareMovieFiles(const std::filesystem::path& root, const QString& streamName,
                                            const QDateTime& when, QString* problem)
{
    namespace fs = std::filesystem;
    // Every refusal goes through here, so the reason and the empty result stay together; a null
    // problem is allowed.
    auto fail = [&](const QString& why) -> std::optional<MovieFiles> {
        if (problem)
            *problem = why;
        return std::nullopt;
    };
    if (root.empty())
        return fail(QStringLiteral("no recordings folder"));
    const MovieFiles files = MovieFilesFor(root, streamName, when);
    const fs::path& day = files.dayFolder;
    const fs::path stream = day.parent_path();
    const QString refused = QStringLiteral("cannot use the folder ") + QString::fromStdString(day.string());
    std::error_code ec;
    // The error code is not looked at here or in the loop: a folder that could not be made is
    // caught by the is_directory check afterwards.
    fs::create_directories(root, ec);
    // A stream or day folder that is a link leading out of the root is neither entered nor written into.
    for (const fs::path& level : {stream, day}) {
        // The parent comes first in the list, and each level is checked before it is created, so
        // no folder is made through a link that leads elsewhere.
        if (!IsInside(root, level))
            return fail(refused);
        fs::create_directory(level, ec);
    }
    // Checked again after creation, since only now does the day folder exist and resolve in full.
    if (!fs::is_directory(day, ec) || !IsInside(root, day))
        return fail(refused);
    // Making a file in a folder takes both write and search permission. Asking now lets the caller
    // learn the reason before a movie is begun.
    if (::access(day.c_str(), W_OK | X_OK) != 0)
        return fail(QStringLiteral("cannot write in the folder ") + QString::fromStdString(day.string()) +
                    QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno)));
    return files;
}

std::filesystem::path WithCollisionSuffix(const std::filesystem::path& wanted, int n)
{
    // The first try is the plain name; for n = 2, "am 09-05-07.mp4" becomes "am 09-05-07 (2).mp4".
    if (n <= 1)
        return wanted;
    return wanted.parent_path() /
           (wanted.stem().string() + " (" + std::to_string(n) + ")" + wanted.extension().string());
}

std::optional<std::filesystem::path> RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to,
                                                     const char* companion)
{
    // The limit matches the suffixes IsOwnRecordingFile accepts; raising it here alone would give
    // files names that the scans no longer recognise.
    for (int n = 1; n <= 1000; ++n) {
        const auto target = WithCollisionSuffix(to, n);
        if (companionTaken(target, companion))
            continue;
        // The kernel tests and takes the name in one step, so a file that appears between the
        // companion check and this call is still not replaced.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return target;
        if (errno == EEXIST)
            continue;
        // These two errors mean that the flag or the call is not supported, so the link is tried;
        // other errors would only repeat under the next name.
        if (errno != EINVAL && errno != ENOSYS)
            return std::nullopt;
        // A file system without the flag: a hard link fails as well when the name is taken.
        if (::link(from.c_str(), target.c_str()) == 0) {
            ::unlink(from.c_str());
            return target;
        }
        if (errno != EEXIST)
            return std::nullopt;
    }
    return std::nullopt;
}

namespace {

// A write may take only part of the bytes, so the loop goes on from where it stopped. An
// interrupted call is repeated, and a result of zero counts as failure, as it could otherwise loop
// forever. Empty input succeeds at once.
bool writeAll(int fd, const QByteArray& bytes)
{
    for (qsizetype at = 0; at < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + at, size_t(bytes.size() - at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
    }
    return true;
}

} // namespace

std::optional<fs::path> CreateNoReplace(const fs::path& wanted, const QByteArray& bytes, const char* companion)
{
    // Written whole into a file with no name, then linked under the first free name: a link never
    // replaces a file, and the file appears complete or not at all.
    const int fd = ::open(wanted.parent_path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
        std::optional<fs::path> taken;
        bool linkable = writeAll(fd, bytes);
        // The nameless file can be linked through its descriptor's entry in /proc;
        // AT_SYMLINK_FOLLOW makes linkat take the file behind that entry instead of the entry
        // itself.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        for (int n = 1; linkable && !taken && n <= 1000; ++n) {
            const fs::path target = WithCollisionSuffix(wanted, n);
            if (companionTaken(target, companion))
                continue;
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0)
                taken = target;
            else if (errno != EEXIST)
                linkable = false;
        }
        ::close(fd);
        // Still linkable with no name taken means that all 1000 names were occupied, and the
        // result is empty. A failed write or link clears linkable and leads on to the second way.
        if (taken || linkable)
            return taken;
    }
    // A file system (or a system without /proc) that cannot: created exclusively under its name.
    for (int n = 1; n <= 1000; ++n) {
        const fs::path target = WithCollisionSuffix(wanted, n);
        if (companionTaken(target, companion))
            continue;
        // O_EXCL makes the open fail on an existing name, so the loop can move to the next suffix.
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (out < 0) {
            if (errno == EEXIST)
                continue;
            return std::nullopt;
        }
        const bool written = writeAll(out, bytes);
        // The close comes first in the condition so that it runs even after a failed write. Its
        // own error counts too, because some file systems report a failed write only then.
        if (::close(out) != 0 || !written) {
            ::unlink(target.c_str());
            return std::nullopt;
        }
        return target;
    }
    return std::nullopt;
}

std::vector<Renamed> NameLeftoverMovies(const fs::path& root, const std::function<bool()>& stop)
{
    std::vector<Renamed> renamed;
    for (const fs::path& day : DayFolders(root)) {
        for (const fs::path& file : OwnFilesIn(day)) {
            // Stopping early still returns the renames already done, so the caller knows of each
            // changed path.
            if (stop && stop())
                return renamed;
            // A movie being written also bears a temporary name; renaming it would pull the path
            // away from its writer.
            if (!IsTemporaryMovieName(nameOf(file)) || cMovieWriter::FilesBeingWritten().count(file))
                continue;
            const auto created = CreationTime(file);
            if (!created)
                continue;
            // Seconds become whole milliseconds, 10.5 giving 10500, and the result is in local
            // time, from which the base name takes its hour.
            const QDateTime when = QDateTime::fromMSecsSinceEpoch(qint64(*created * 1000.0));
            const fs::path wanted = day / (BaseName(when.time()) + QStringLiteral(".mp4")).toStdString();
            // A failed rename leaves the file under its temporary name and the scan goes on with
            // the next one.
            if (const auto taken = RenameNoReplace(file, wanted, ".data"))
                renamed.push_back({file, *taken});
        }
    }
    return renamed;
}

} // namespace RecordingsLayout
