#include "app/GlobalsUtilities.h"

#include "base/Exceptions.h"
#include "base/LogSink.h"
#include "settings/TextForms.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLocale>
#include <QPainter>
#include <QScreen>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QUrl>
#include <QWidget>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace Globals {

bool SetupPopup(const QString& text, QComboBox* popup)
{
    if (!popup)
        throw NilObjectException();
    for (int i = 0; i < popup->count(); ++i) {
        if (popup->itemText(i).compare(text, Qt::CaseInsensitive) == 0) {
            popup->setCurrentIndex(i);
            return true;
        }
    }
    return false;
}

QRect ScaledRect(const QSize& area, const QSize& picture)
{
    const int gw = area.width(), gh = area.height();
    const int pw = picture.width(), ph = picture.height();
    if (gw < pw || gh < ph) {
        const double s = std::min(double(gw) / double(pw), double(gh) / double(ph));
        // The small allowance keeps the side that fits exactly from losing a pixel to rounding (1/107*107).
        const int h = int(double(ph) * s + 1e-9);
        const int w = int(s * double(pw) + 1e-9);
        return QRect(gw / 2 - w / 2, gh / 2 - h / 2, w, h);
    }
    return QRect(gw / 2 - pw / 2, gh / 2 - ph / 2, pw, ph);
}

void DrawScaled(QPainter& g, const QRect& area, const QImage& pic)
{
    const QRect target = ScaledRect(area.size(), pic.size()).translated(area.topLeft());
    if (target.size() == pic.size())
        g.drawImage(target.topLeft(), pic);
    else
        g.drawImage(target, pic, pic.rect());
}

void DrawScaled(QPainter& g, const QSize& area, const QImage& pic)
{
    DrawScaled(g, QRect(QPoint(0, 0), area), pic);
}

QDateTime makeOrlamereDateFolderIntoDate(const QString& name)
{
    const QStringList parts = name.split(QLatin1Char('-'));
    if (parts.size() < 3)
        return QDateTime();
    return TextForms::MakeLocalDate(TextForms::LeadingInt32(parts[0]), TextForms::LeadingInt32(parts[1]),
                                    TextForms::LeadingInt32(parts[2]), 0, 0, 0);
}

namespace {

// Removes name inside the folder open as dirFd. Everything goes through descriptors opened with O_NOFOLLOW,
// so a link, even one swapped in for a folder while we work, is unlinked and never entered.
void removeAt(int dirFd, const char* name)
{
    const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ::unlinkat(dirFd, name, 0);
        return;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    // The items present when we start, each visited once.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string n = entry->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    const int inner = ::dirfd(dir);
    for (const std::string& n : names) {
        struct stat st{};
        if (::fstatat(inner, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            removeAt(inner, n.c_str());
        else
            ::unlinkat(inner, n.c_str(), 0);
    }
    ::closedir(dir);
    ::unlinkat(dirFd, name, AT_REMOVEDIR);
}

} // namespace

void deleteFolder(const std::filesystem::path& folder)
{
    // A trailing "/" would make the kernel follow a link given as the folder itself.
    std::string path = folder.string();
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.empty())
        return;
    removeAt(AT_FDCWD, path.c_str());
}

bool isFolderEmpty(const std::filesystem::path& folder)
{
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec)
        return true;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec)
            return true;
        const std::string name = it->path().filename().string();
        if (!name.empty() && name[0] != '.')
            return false;
    }
    return true;
}

QString formatDiskSpace(double bytes)
{
    const double k = bytes / 1000.0;
    if (k > 1000000000.0)
        return QString::fromLatin1(TextForms::FormatNumber(k / 1000000000.0, 1)) + QStringLiteral("tb");
    if (k > 1000000.0)
        return QString::fromLatin1(TextForms::FormatNumber(k / 1000000.0, 1)) + QStringLiteral("gb");
    if (k > 1000.0)
        return QString::fromLatin1(TextForms::FormatNumber(k / 1000.0, 1)) + QStringLiteral("mb");
    return QString::fromLatin1(TextForms::FormatNumber(k, 0)) + QStringLiteral("k");
}

QString FormatGrouped(uint64_t value, bool negative)
{
    if (value == 0)
        return {};
    // Always grouped, with the system's separator, even where the system's own format would leave it out.
    const QString separator = QLocale::system().groupSeparator();
    const QString digits = QString::number(value);
    QString text;
    for (qsizetype i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            text += separator;
        text += digits[i];
    }
    return negative ? QLocale::system().negativeSign() + text : text;
}

QString FormatGrouped(double value)
{
    const double rounded = std::round(value);
    if (!std::isfinite(rounded))
        return {};
    const double magnitude = std::min(std::fabs(rounded), 1.8e19);
    return FormatGrouped(uint64_t(magnitude), rounded < 0);
}

QString FormatStreamID(double id)
{
    QString text = QString::number(id, 'f', 10);
    if (!std::isfinite(id))
        return text;
    while (text.endsWith(QLatin1Char('0')))
        text.chop(1);
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text == QLatin1String("-0") ? QStringLiteral("0") : text;
}

namespace {

void LogCouldNotOpen(Opened what, const QString& shown, const QString& why)
{
    const QString noun = what == Opened::Folder ? QStringLiteral("the folder") : QStringLiteral("the web address");
    TessavaneSupport::writeLog(QStringLiteral("could not open ") + noun + QStringLiteral(" \"") + shown +
                                   QStringLiteral("\": ") + why,
                               QStringLiteral("tlBl"));
}

} // namespace

bool OpenWithDesktop(const QByteArray& target, const QString& shown, Opened what)
{
    const bool folder = what == Opened::Folder;
    const QString kind = folder ? QStringLiteral("folders") : QStringLiteral("web addresses");
    const QString opensThem = folder ? QStringLiteral("a file manager") : QStringLiteral("a web browser");
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        if (QDesktopServices::openUrl(folder ? QUrl::fromLocalFile(shown) : QUrl(shown)))
            return true;
        LogCouldNotOpen(what, shown, QStringLiteral("no program to open ") + kind + QStringLiteral(" is installed (") +
                                         opensThem + QStringLiteral(" or xdg-open)"));
        return false;
    }
    // Started by hand rather than through QProcess: the target goes as its own bytes (a QString argument
    // turns a name that is no UTF-8 into another), and an opener still running at quit is let go rather
    // than killed. Not waited for, so that its exit status tells whether the target could be opened: an
    // opener that starts and finds no program for it fails only then. It and what it starts get the
    // signals as a new program has them, not this one's (SIGPIPE ignored).
    const QByteArray program = QFile::encodeName(opener);
    char* const argv[] = {const_cast<char*>(program.constData()), const_cast<char*>(target.constData()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, program.constData(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (failed) {
        LogCouldNotOpen(what, shown, QStringLiteral("xdg-open could not be started"));
        return false;
    }
    const int ended = int(syscall(SYS_pidfd_open, pid, 0));
    if (ended < 0)
        return true; // no way to see its end (a kernel before 5.3): let go untold, reaped when the program ends
    auto* watch = new QSocketNotifier(ended, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(watch, &QObject::destroyed, [ended] { ::close(ended); });
    QObject::connect(watch, &QSocketNotifier::activated, watch, [watch, pid, what, shown, kind, opensThem] {
        int status = 0;
        const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        if (reaped == 0)
            return;
        watch->setEnabled(false);
        watch->deleteLater();
        if (reaped != pid)
            return; // reaped elsewhere: its status is not ours to know
        if (!WIFEXITED(status))
            LogCouldNotOpen(what, shown, QStringLiteral("xdg-open failed (it crashed)"));
        else if (WEXITSTATUS(status) == 3) // xdg-open's "a required tool could not be found"
            LogCouldNotOpen(what, shown, QStringLiteral("xdg-open found no program to open ") + kind +
                                             QStringLiteral(" with, such as ") + opensThem +
                                             QStringLiteral(" (exit status 3)"));
        else if (WEXITSTATUS(status) != 0)
            LogCouldNotOpen(what, shown, QStringLiteral("xdg-open failed (exit status %1)").arg(WEXITSTATUS(status)));
    });
    return true;
}

void forceRelease(QWidget* window)
{
    if (!window)
        throw NilObjectException();
    window->deleteLater();
}

QByteArray GetString(const QByteArray& block, int offset, int length)
{
    if (offset < 0 || length < 0 || qsizetype(offset) + length > block.size())
        throw OutOfBoundsException(QStringLiteral("range %1+%2 outside a block of %3 bytes")
                                       .arg(offset).arg(length).arg(block.size()));
    return block.mid(offset, length);
}

void SetString(QByteArray& block, const QByteArray& text, int offset)
{
    if (offset < 0 || qsizetype(offset) + text.size() > block.size())
        throw OutOfBoundsException(QStringLiteral("range %1+%2 outside a block of %3 bytes")
                                       .arg(offset).arg(text.size()).arg(block.size()));
    std::copy(text.cbegin(), text.cend(), block.begin() + offset);
}

} // namespace Globals
