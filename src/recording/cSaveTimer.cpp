#include "recording/cSaveTimer.h"

#include "drivers/common/CameraDriver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

QDir preferencesFolder()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
}

} // namespace

QString cSaveTimer::StorePath(const QString& file)
{
    // The file's path relative to the Preferences folder, as Base64 in lines of 76 characters.
    const QByteArray encoded = preferencesFolder().relativeFilePath(file).toUtf8().toBase64();
    QByteArray lines;
    for (qsizetype at = 0; at < encoded.size(); at += 76) {
        if (at)
            lines += "\r\n";
        lines += encoded.mid(at, 76);
    }
    return QString::fromLatin1(lines);
}

QString cSaveTimer::ResolvePath(const QString& storedPath)
{
    if (storedPath.isEmpty())
        return {};
    QByteArray compact = storedPath.toLatin1();
    compact.removeIf([](char c) { return c == '\r' || c == '\n'; });
    const auto decoded = QByteArray::fromBase64Encoding(compact, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty())
        return {};
    const QString file = QDir::cleanPath(preferencesFolder().absoluteFilePath(QString::fromUtf8(decoded.decoded)));
    // A reference resolves while the folder that holds the file exists.
    return QFileInfo(QFileInfo(file).absolutePath()).isDir() ? file : QString();
}

cSaveTimer::cSaveTimer(std::weak_ptr<iCamInterface> parentCamera, double, const CXMLRef& settings)
    : parent(std::move(parentCamera)), MyXML(settings)
{
    connect(&timer_, &QTimer::timeout, this, &cSaveTimer::Event_Action);
    TheFile = ResolvePath(settings ? settings->GetStringValue(QStringLiteral("Path")) : QString());
    if (TheFile.isEmpty())
        return;
    const double minutes = settings->GetDoubleValue(QStringLiteral("minutes"), 5);
    const double period = minutes * 60000.0;
    // A period of nothing would write without pause.
    if (!(period >= 1))
        return;
    timer_.setInterval(int(std::min(period, 2147483647.0)));
    timer_.start();
}

void cSaveTimer::close()
{
    timer_.stop();
    MyXML.reset();
    parent.reset();
    TheFile.clear();
}

void cSaveTimer::Event_Action()
{
    const auto camera = parent.lock();
    if (!camera || TheFile.isEmpty() || asking_)
        return;
    // A picture still to be adjusted is made on the helper's queue: the file is written once it is back,
    // and ticks meanwhile ask nothing more.
    asking_ = true;
    cCameraDriver::AskImageDataOf(camera, StreamIndex, this, [this](QByteArray jpeg) {
        asking_ = false;
        write(jpeg);
    });
}

void cSaveTimer::write(const QByteArray& jpeg)
{
    // No picture yet: the file keeps its last good picture rather than becoming empty.
    if (jpeg.isEmpty() || TheFile.isEmpty())
        return;
    // Written beside the file and renamed over it, so a reader sees the old picture or the new, never half.
    QSaveFile file(TheFile);
    if (!file.open(QIODevice::WriteOnly))
        return; // tried again at the next tick
    if (file.write(jpeg) != jpeg.size())
        file.cancelWriting();
    file.commit();
}
