#include "app/GlobalsUtilities.h"

#include "base/Exceptions.h"
#include "settings/TextForms.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QImage>
#include <QLocale>
#include <QPainter>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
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
