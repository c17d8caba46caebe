/*
 * Splits a folder path into its ancestors and shows a button for each, root first. Setting the
 * folder rebuilds two parallel lists, paths and buttons; a button carries only its index, so
 * captions, clicks and the overflow menu look the path up by position. Layout runs after each
 * rebuild and resize and works out texts, widths and visibility afresh. A click goes through the
 * replaceable Reveal function, which by default asks the file manager over D-Bus and falls back to
 * opening the enclosing folder.
 */
#include "recording/cCaptureFolderPathControl.h"

#include "app/GlobalsUtilities.h"
#include "app/Preferences.h"
#include "link/TessavaneSupport.h"
#include "recording/RecordingsLayout.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QToolButton>
#include <QUrl>

#include <algorithm>
#include <utility>

namespace {
// Stands before every component but the outermost.
const QString Arrow = QStringLiteral("\u25B8 ");

// At x, as wide as given, centred in the control's height.
void place(QWidget* w, int x, int width, int height)
{
    // Capping the height keeps y from going negative: a hint of 22 in a height of 30 lands at y 4,
    // a hint of 40 is cut to 30 at y 0.
    const int h = std::min(w->sizeHint().height(), height);
    w->setGeometry(x, (height - h) / 2, width, h);
}
} // namespace

// One function shared by all controls and by RevealStreamFolder; it may be empty, so callers test
// it first.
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
        // Hidden at once, because deleteLater keeps the button alive until the event loop runs; a
        // plain delete could destroy a button still delivering its click.
        button->hide();
        button->deleteLater();
    }
    buttons_.clear();
    if (!folder.isEmpty()) {
        // Cleaned first so that a trailing slash or ".." makes no component of its own:
        // "/home/rec/" yields "/", "/home" and "/home/rec". An empty folder yields no components.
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
    // The root has an empty file name, so index 0 gets its text here. The index is not checked;
    // callers stay within paths_.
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
        // An earlier pass may have elided this text, so the full caption is restored before
        // measuring.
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
        // The innermost component is kept even when it does not fit; the walk outwards starts from
        // it.
        first = count - 1;
        // With a width of 200, a menu of 30 and components of 20, 60, 70 and 80, used goes from
        // 110 to 180 and stops before 240: first is 2, and the outer two go into the menu.
        for (int used = left + widths[first]; first > 0 && used + widths[first - 1] <= width(); --first)
            used += widths[first - 1];
        QMenu* menu = outer_->menu();
        // Clearing drops the earlier actions along with their captured indices, which may belong
        // to another path or split.
        menu->clear();
        for (int i = 0; i < first; ++i)
            connect(menu->addAction(name(i)), &QAction::triggered, this, [this, i] { Event_Action(i); });
        outer_->setToolTip(first > 0 ? paths_[first - 1] : QString());
        place(outer_, 0, left, height());
        outer_->setVisible(first > 0);
        // Reached only by a lone "/" wider than the control: several components that overflow
        // alone cannot all fit beside the menu.
        if (first == 0)
            left = 0;
        // Alone and still too long: the innermost name gives up its middle.
        const int room = width() - left;
        if (first > 0 && widths[first] > room) {
            QToolButton* last = buttons_[first];
            const QFontMetrics metrics(last->font());
            // What the button adds around its text. A hint of 150 with a caption of 130 gives 20;
            // with an arrow of 12 and a room of 100, the name gets 68.
            const int chrome = widths[first] - metrics.horizontalAdvance(caption(first));
            const int prefix = metrics.horizontalAdvance(Arrow);
            const int textRoom = std::max(0, room - chrome - prefix);
            last->setText(Arrow + metrics.elidedText(name(first), Qt::ElideMiddle, textRoom));
            // The style may still ask for more than the room, so the width is capped.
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
    // Works from the global recordings root, not from a control's shown folder.
    const std::filesystem::path& root = Globals::AutoCaptureRootFolder;
    if (root.empty())
        return false;
    const std::filesystem::path folder = root / RecordingsLayout::SafeComponent(streamName).toStdString();
    // The error_code overload reports a folder that cannot be examined as absent instead of
    // throwing.
    std::error_code error;
    // A camera with no recordings yet has no folder of its own: the recordings folder is opened instead.
    if (!std::filesystem::is_directory(folder, error) || !RecordingsLayout::IsInside(root, folder))
        return OpenFolder(root);
    return Reveal && Reveal(QString::fromStdString(folder.string()));
}

bool cCaptureFolderPathControl::OpenFolder(const std::filesystem::path& folder)
{
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(folder, error);
    // Without an absolute form, the path goes on as it was given.
    if (error)
        absolute = folder;
    return Globals::OpenWithDesktop(QByteArray::fromStdString(absolute.native()),
                                    QFile::decodeName(QByteArray::fromStdString(folder.native())),
                                    Globals::Opened::Folder);
}

bool cCaptureFolderPathControl::RevealInFileManager(const QString& item)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes URIs rather than plain paths, then a startup id, left empty here.
    call << QStringList{QUrl::fromLocalFile(item).toString()} << QString();
    const QString parent = QFileInfo(item).path();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return OpenFolder(QFile::encodeName(parent).toStdString());
    // Asked without waiting; without a file manager on the bus the enclosing folder is opened instead.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), qApp);
    // The watcher belongs to the application, not to a control, so the reply is handled even if
    // the control is gone. No reply within 5000 ms counts as an error too. The parent is captured
    // by value because this runs after the function has returned.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [parent](QDBusPendingCallWatcher* w) {
        if (w->isError())
            OpenFolder(QFile::encodeName(parent).toStdString());
        w->deleteLater();
    });
    // Means only that the request was sent; a later failure leads to the fallback, unseen by the
    // caller.
    return true;
}
