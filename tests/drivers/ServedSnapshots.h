// What a camera's current picture leaves the program as: the bytes of the link's snapshot reply (and of a
// remote server's subscription reply), and the periodic snapshot file, both asked the way the program asks them.
#pragma once

#include "drivers/common/CameraDriver.h"
#include "recording/cSaveTimer.h"
#include "settings/CXML.h"

#include <QFile>
#include <QTemporaryDir>

struct ServedSnapshots
{
    QByteArray reply;
    QByteArray file;
};

// For a camera whose current picture needs no helper (the answers come at once).
inline ServedSnapshots SnapshotsOf(const std::shared_ptr<cCameraDriver>& camera)
{
    ServedSnapshots served;
    cCameraDriver::AskImageDataOf(camera, camera->UniqueID, nullptr, [&](QByteArray jpeg) { served.reply = jpeg; });
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("snap.jpg"));
    CXMLRef settings = CXML::Create(QStringLiteral("RegularSave"));
    settings->SetBooleanValue(QStringLiteral("Enabled"), true);
    settings->SetStringValue(QStringLiteral("Path"), cSaveTimer::StorePath(file));
    cSaveTimer timer(camera, camera->UniqueID, settings);
    timer.Event_Action();
    QFile written(file);
    if (written.open(QIODevice::ReadOnly))
        served.file = written.readAll();
    return served;
}
