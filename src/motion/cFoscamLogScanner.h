// Polls one Foscam camera's event log about once a second and turns each new motion or sound entry into an
// alarm of the camera's motion or sound unit on the server.
#pragma once

#include "app/iCamInterface.h"
#include "motion/HTTPGetSocket.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <memory>

class cFoscamLogScanner : public QObject, public std::enable_shared_from_this<cFoscamLogScanner>
{
    Q_OBJECT
public:
    // A request younger than this is not dropped by the next tick; an older one is a time-out.
    static constexpr int RequestTimeoutMs = 5000;

    // A new scanner, owned by whoever keeps the shared pointer, and released after the event it is dropped
    // in; set it up with loadFromXML.
    static std::shared_ptr<cFoscamLogScanner> Create();
    cFoscamLogScanner();

    double lastMotion = 0;
    std::unique_ptr<QTimer> myScanTimer;
    CXMLRef myXML;
    double uniqueID = 0;
    double parentStreamID = 0;
    // Not kept alive by the scanner: a deleted camera's scanner deletes itself.
    std::weak_ptr<iCamInterface> parentStream;
    double lastSound = 0;
    std::unique_ptr<QTimer> motionResetTimer;
    std::unique_ptr<QTimer> soundResetTimer;
    // Units announced to the server; 0 until announced since start-up or since the link was last lost.
    double motionUnitID = 0;
    double soundUnitID = 0;
    int32_t lastSocketError = 0;
    bool connecting = false;
    bool firstScan = true;
    bool SoundDetected = false;
    bool MotionDetected = false;
    bool useMJPEGFirmware = false;

    void Event_Connected();
    void Event_Error(int32_t code);
    void Event_PageReceived(int32_t httpStatus, const QByteArray& content);
    void startScan();
    void ScanTimerCallback();
    void loadFromXML(const CXMLRef& settings, double cameraID);
    void startTimer();
    void motionReset();
    void soundReset();
    void DoMotion();
    void DoSound();
    QString getStatus() const;
    void delete_();
    void disconnectUnits();
    // Closes the connection; a request in flight is never answered.
    void Disconnect();

    // The socket's last failure; 0 once the last request was answered.
    int32_t LastErrorCode() const { return http_.LastErrorCode(); }
    // The camera, when it is still registered under its ID.
    CamRef Camera() const;
    // The poll period drawn for this scanner.
    int PollPeriod() const { return myScanTimer ? myScanTimer->interval() : 0; }

    void Retire();

private:
    void refreshWindow();
    void handleReply(int32_t httpStatus, const QByteArray& content);
    // The alarm flags and timer of one kind.
    void alarm(bool sound);
    void reset(bool sound);

    HTTPGetSocket http_;
    QElapsedTimer requestAge_;
    // The unit each kind's alarm in progress switched on: the one to switch off, whatever a link loss
    // did to the announced IDs meanwhile. 0 while none is on.
    double motionOnID_ = 0;
    double soundOnID_ = 0;
    bool deleted_ = false;
    // The status the window's row was last given; the row is told again whenever a reply changes it.
    int32_t statusShown_ = 0;
};
