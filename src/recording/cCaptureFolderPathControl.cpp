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
#include <QFileInfo>
#include <QHBoxLayout>
#include <QToolButton>
#include <QUrl>

#include <memory>

std::function<bool(const QString&)> cCaptureFolderPathControl::Reveal = &cCaptureFolderPathControl::RevealInFileManager;

cCaptureFolderPathControl::cCaptureFolderPathControl(int left, int top, int width, int height, QWidget* parent)
    : QWidget(parent), row_(new QHBoxLayout(this))
{
    setGeometry(left, top, width, height);
    row_->setContentsMargins(0, 0, 0, 0);
    row_->setSpacing(0);
    row_->addStretch();
}

void cCaptureFolderPathControl::SetFile(const QString& folder)
{
    file_ = folder;
    paths_.clear();
    while (QLayoutItem* taken = row_->takeAt(0)) {
        const std::unique_ptr<QLayoutItem> item(taken);
        if (QWidget* widget = item->widget())
            widget->deleteLater();
    }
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
        const QString name = QFileInfo(paths_[i]).fileName();
        button->setText(i ? QStringLiteral("\u25B8 ") + name : QStringLiteral("/"));
        button->setAutoRaise(true);
        button->setToolTip(paths_[i]);
        connect(button, &QToolButton::clicked, this, [this, i] { Event_Action(i); });
        row_->addWidget(button);
    }
    row_->addStretch();
}

QStringList cCaptureFolderPathControl::Components() const
{
    QStringList names;
    for (int i = 0; i < paths_.size(); ++i)
        names << (i ? QFileInfo(paths_[i]).fileName() : QStringLiteral("/"));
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
    if (!std::filesystem::is_directory(folder, error) || !RecordingsLayout::IsInside(root, folder))
        return false;
    return Reveal && Reveal(QString::fromStdString(folder.string()));
}

bool cCaptureFolderPathControl::RevealInFileManager(const QString& item)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(item).toString()} << QString();
    const QUrl parent = QUrl::fromLocalFile(QFileInfo(item).path());
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return QDesktopServices::openUrl(parent);
    // Asked without waiting; without a file manager on the bus the enclosing folder is opened instead.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), qApp);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [parent](QDBusPendingCallWatcher* w) {
        if (w->isError())
            QDesktopServices::openUrl(parent);
        w->deleteLater();
    });
    return true;
}
