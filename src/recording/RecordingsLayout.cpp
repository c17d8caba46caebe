#include "recording/RecordingsLayout.h"

#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace RecordingsLayout {

namespace {

QString twoDigits(int n)
{
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

} // namespace

QString DayFolderName(const QDate& day)
{
    return QString::number(day.year()) + QLatin1Char('-') + twoDigits(day.month()) + QLatin1Char('-') +
           twoDigits(day.day());
}

QString BaseName(const QTime& time)
{
    const int hour = time.hour();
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
    if (safe.startsWith(QLatin1Char('.')))
        safe[0] = QLatin1Char('_');
    if (safe.isEmpty())
        safe = QStringLiteral("_");
    return safe;
}

bool IsDayFolderName(const QString& name)
{
    static const QRegularExpression form(QStringLiteral("^([1-9][0-9]{3,})-([0-9]{2})-([0-9]{2})$"));
    const auto match = form.match(name);
    if (!match.hasMatch())
        return false;
    return QDate(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt()).isValid();
}

bool IsOwnRecordingFile(const QString& name)
{
    static const QRegularExpression form(QStringLiteral(
        "^(?:(?:am|pm) (?:0[1-9]|1[0-2])-[0-5][0-9]-[0-5][0-9](?: \\([0-9]+\\))?\\.(?:mp4|data)|recording - [0-9]+\\.mp4)$"));
    return form.match(name).hasMatch();
}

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

std::optional<MovieFiles> PrepareMovieFiles(const std::filesystem::path& root, const QString& streamName,
                                            const QDateTime& when, QString* problem)
{
    namespace fs = std::filesystem;
    auto fail = [&](const QString& why) -> std::optional<MovieFiles> {
        if (problem)
            *problem = why;
        return std::nullopt;
    };
    if (root.empty())
        return fail(QStringLiteral("no recordings folder"));
    const fs::path stream = root / SafeComponent(streamName).toStdString();
    const fs::path day = stream / DayFolderName(when.date()).toStdString();
    const QString refused = QStringLiteral("cannot use the folder ") + QString::fromStdString(day.string());
    std::error_code ec;
    fs::create_directories(root, ec);
    // A stream or day folder that is a link leading out of the root is neither entered nor written into.
    for (const fs::path& level : {stream, day}) {
        if (!IsInside(root, level))
            return fail(refused);
        fs::create_directory(level, ec);
    }
    if (!fs::is_directory(day, ec) || !IsInside(root, day))
        return fail(refused);
    const std::string base = BaseName(when.time()).toStdString();
    return MovieFiles{day, day / (base + ".mp4"), day / (base + ".data")};
}

std::filesystem::path WithCollisionSuffix(const std::filesystem::path& wanted, int n)
{
    if (n <= 1)
        return wanted;
    return wanted.parent_path() /
           (wanted.stem().string() + " (" + std::to_string(n) + ")" + wanted.extension().string());
}

std::optional<std::filesystem::path> RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to)
{
    for (int n = 1; n <= 1000; ++n) {
        const auto target = WithCollisionSuffix(to, n);
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return target;
        if (errno == EEXIST)
            continue;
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

} // namespace RecordingsLayout
