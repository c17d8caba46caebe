// The periodic snapshot: writes a camera's current JPEG bytes into one chosen file every N minutes.
#pragma once

#include "app/iCamInterface.h"
#include "settings/CXML.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

class cSaveTimer : public QObject
{
    Q_OBJECT
public:
    // settings: the camera's "RegularSave" container. The drivers pass their stream ID as `stream`; it is
    // not kept: the snapshot is of stream 0, the picture as the stream's adjustments make it.
    cSaveTimer(std::weak_ptr<iCamInterface> parent, double stream, const CXMLRef& settings);

    // Stops the timer and drops its references; it never fires afterwards.
    void close();
    bool IsRunning() const { return timer_.isActive(); }
    int Period() const { return timer_.interval(); }
    const QString& File() const { return TheFile; }

    // The snapshot file a "Path" value names (empty when it names none), and the value for a file.
    static QString ResolvePath(const QString& storedPath);
    static QString StorePath(const QString& file);

    std::weak_ptr<iCamInterface> parent;
    CXMLRef MyXML;
    QString TheFile;
    double StreamIndex = 0; // stays 0

    // One tick: the camera's current JPEG bytes replace the file's content (once they are made, when the
    // picture is adjusted off the event loop first).
    void Event_Action();

private:
    void write(const QByteArray& jpeg);

    QTimer timer_;
    bool asking_ = false; // a tick's picture is being made
};
