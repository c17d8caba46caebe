#include "recording/cCaptureFolderPathControl.h"

#include "app/Preferences.h"
#include "link/TessavaneSupport.h"
#include "recording/RecordingsLayout.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QToolButton>
#include <QUrl>

#include <algorithm>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// Stands before every component but the outermost.
const QString Arrow = QStringLiteral("\u25B8 ");

// At x, as wide as given, centred in the control's height.
void place(QWidget* w, int x, int width, int height)
{
    const int h = std::min(w->sizeHint().height(), height);
    w->setGeometry(x, (height - h) / 2, width, h);
}
} // namespace

std::function<bool(const QString&)> cCaptureFolderPathControl::Reveal = &cCaptureFolderPathControl::RevealInFileManager;

cCaptureFolderPathControl::cCaptureFolderPathControl(int left, int top, int width, int height, QWidget* parent)
    : QWidget(parent)
{
    setGeometry(left, top, width, height);
}

void cCaptureFolderPathControl::SetFile(const QString& folder)
{
    file_ = folder;
    paths_.clear();
    for (QToolButton* button : std::as_const(buttons_)) {
        button->hide();
        button->deleteLater();
    }
    buttons_.clear();
    if (!folder.isEmpty()) {
        QString path = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
        for (;;) {
            paths_.prepend(path);
            const QString up = QFileInfo(path).path();
            if (up == path || path == QLatin1String("/"))
                break;
            path = up;
        }
    }
    for (int i = 0; i < paths_.size(); ++i) {
        auto* button = new QToolButton(this);
        button->setText(caption(i));
        button->setAutoRaise(true);
        button->setToolTip(paths_[i]);
        connect(button, &QToolButton::clicked, this, [this, i] { Event_Action(i); });
        buttons_ << button;
    }
    layoutComponents();
}

QString cCaptureFolderPathControl::name(int index) const
{
    return index ? QFileInfo(paths_[index]).fileName() : QStringLiteral("/");
}

QString cCaptureFolderPathControl::caption(int index) const
{
    return index ? Arrow + name(index) : name(index);
}

void cCaptureFolderPathControl::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutComponents();
}

void cCaptureFolderPathControl::layoutComponents()
{
    const int count = int(buttons_.size());
    QList<int> widths;
    int total = 0;
    for (int i = 0; i < count; ++i) {
        buttons_[i]->setText(caption(i));
        widths << buttons_[i]->sizeHint().width();
        total += widths.last();
    }
    // The first shown component: all of them when they fit, else as many inner ones as fit beside the menu.
    int first = 0;
    int left = 0;
    if (total > width() && count > 0) {
        if (!outer_) {
            outer_ = new QToolButton(this);
            outer_->setText(QStringLiteral("\u2026"));
            outer_->setAutoRaise(true);
            outer_->setPopupMode(QToolButton::InstantPopup);
            outer_->setMenu(new QMenu(outer_));
        }
        left = outer_->sizeHint().width();
        first = count - 1;
        for (int used = left + widths[first]; first > 0 && used + widths[first - 1] <= width(); --first)
            used += widths[first - 1];
        QMenu* menu = outer_->menu();
        menu->clear();
        for (int i = 0; i < first; ++i)
            connect(menu->addAction(name(i)), &QAction::triggered, this, [this, i] { Event_Action(i); });
        outer_->setToolTip(first > 0 ? paths_[first - 1] : QString());
        place(outer_, 0, left, height());
        outer_->setVisible(first > 0);
        if (first == 0)
            left = 0;
        // Alone and still too long: the innermost name gives up its middle.
        const int room = width() - left;
        if (first > 0 && widths[first] > room) {
            QToolButton* last = buttons_[first];
            const QFontMetrics metrics(last->font());
            const int chrome = widths[first] - metrics.horizontalAdvance(caption(first));
            const int prefix = metrics.horizontalAdvance(Arrow);
            const int textRoom = std::max(0, room - chrome - prefix);
            last->setText(Arrow + metrics.elidedText(name(first), Qt::ElideMiddle, textRoom));
            widths[first] = std::min(last->sizeHint().width(), room);
        }
    } else if (outer_) {
        outer_->hide();
    }
    for (int i = 0; i < count; ++i) {
        QToolButton* button = buttons_[i];
        button->setVisible(i >= first);
        if (i < first)
            continue;
        place(button, left, widths[i], height());
        left += widths[i];
    }
}

QStringList cCaptureFolderPathControl::Components() const
{
    QStringList names;
    for (int i = 0; i < paths_.size(); ++i)
        names << name(i);
    return names;
}

QString cCaptureFolderPathControl::ComponentFile(int index) const
{
    return index >= 0 && index < paths_.size() ? paths_[index] : QString();
}

void cCaptureFolderPathControl::Event_Action(int index)
{
    if (index < 0 || index >= paths_.size())
        return;
    const QString item = ComponentFile(index);
    if (item.isEmpty()) {
        TessavaneSupport::writeLog(QStringLiteral("no file to select in the path cell"), QStringLiteral("tlBl"));
        return;
    }
    if (Reveal)
        Reveal(item); // a reveal that fails is not reported
}

bool cCaptureFolderPathControl::RevealStreamFolder(const QString& streamName)
{
    const std::filesystem::path& root = Globals::AutoCaptureRootFolder;
    if (root.empty())
        return false;
    const std::filesystem::path folder = root / RecordingsLayout::SafeComponent(streamName).toStdString();
    std::error_code error;
    // A camera with no recordings yet has no folder of its own: the recordings folder is opened instead.
    if (!std::filesystem::is_directory(folder, error) || !RecordingsLayout::IsInside(root, folder))
        return OpenFolder(root);
    return Reveal && Reveal(QString::fromStdString(folder.string()));
}

namespace {

void LogCouldNotOpen(const QString& folder, const QString& why)
{
    TessavaneSupport::writeLog(QStringLiteral("could not open the folder \"") + folder + QStringLiteral("\": ") + why,
                               QStringLiteral("tlBl"));
}

const QString kNothingInstalled =
    QStringLiteral("no program to open folders is installed (a file manager or xdg-open)");

} // namespace

bool cCaptureFolderPathControl::OpenFolder(const std::filesystem::path& folder)
{
    const QString shown = QFile::decodeName(QByteArray::fromStdString(folder.native()));
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        if (QDesktopServices::openUrl(QUrl::fromLocalFile(shown)))
            return true;
        LogCouldNotOpen(shown, kNothingInstalled);
        return false;
    }
    // Started by hand rather than through QProcess: the folder goes as its own bytes (a QString argument
    // turns a name that is no UTF-8 into another), and an opener still running at quit is let go rather
    // than killed. Not waited for, so that its exit status tells whether the folder could be opened: an
    // opener that starts and finds no file manager fails only then.
    const QByteArray program = QFile::encodeName(opener);
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(folder, error);
    if (error)
        absolute = folder;
    char* const argv[] = {const_cast<char*>(program.constData()), const_cast<char*>(absolute.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, program.constData(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed) {
        LogCouldNotOpen(shown, QStringLiteral("xdg-open could not be started"));
        return true;
    }
    const int ended = int(syscall(SYS_pidfd_open, pid, 0));
    if (ended < 0)
        return true; // no way to see its end (a kernel before 5.3): let go untold, reaped when the program ends
    auto* watch = new QSocketNotifier(ended, QSocketNotifier::Read, qApp);
    QObject::connect(watch, &QObject::destroyed, [ended] { ::close(ended); });
    QObject::connect(watch, &QSocketNotifier::activated, watch, [watch, pid, shown] {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid)
            return;
        watch->setEnabled(false);
        watch->deleteLater();
        if (!WIFEXITED(status))
            LogCouldNotOpen(shown, QStringLiteral("xdg-open failed (it crashed)"));
        else if (WEXITSTATUS(status) == 3) // xdg-open's "a required tool could not be found"
            LogCouldNotOpen(shown, QStringLiteral("xdg-open found no program to open folders "
                                                  "with, such as a file manager (exit status 3)"));
        else if (WEXITSTATUS(status) != 0)
            LogCouldNotOpen(shown, QStringLiteral("xdg-open failed (exit status %1)").arg(WEXITSTATUS(status)));
    });
    return true;
}

bool cCaptureFolderPathControl::RevealInFileManager(const QString& item)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(item).toString()} << QString();
    const QString parent = QFileInfo(item).path();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return OpenFolder(QFile::encodeName(parent).toStdString());
    // Asked without waiting; without a file manager on the bus the enclosing folder is opened instead.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), qApp);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [parent](QDBusPendingCallWatcher* w) {
        if (w->isError())
            OpenFolder(QFile::encodeName(parent).toStdString());
        w->deleteLater();
    });
    return true;
}
