/*
 * Asks a camera for its log on every timer tick, one request at a time, and passes the answer
 * through handleReply, which raises an alarm for each new entry the parser reports. An alarm marks
 * its kind as detected, starts that kind's off timer and tells the server; the timer later runs
 * reset, which undoes it. lastSocketError carries the state of the last request to the window's
 * row, and statusShown_ records what the row was last given. loadFromXML must run before anything
 * else, on a scanner already held by a shared pointer. Once deleted_ is set, ticks and replies are
 * ignored.
 */
#include "motion/cFoscamLogScanner.h"

#include "base/Exceptions.h"
#include "app/ExceptionReport.h"
#include "app/Globals.h"
#include "app/Preferences.h"
#include "link/LaterDeleter.h"
#include "motion/FoscamLogReply.h"
#include "motion/FoscamMotionWindow.h"
#include "motion/FoscamScanners.h"
#include "motion/MotionSensingSupport.h"
#include "motion/MotionUnits.h"

#include <QRandomGenerator>
#include <QUrl>

#include <utility>

namespace {
const QString MotionKey = QStringLiteral("FosMotionUnit");
const QString SoundKey = QStringLiteral("fosSoundUnit");
} // namespace

std::shared_ptr<cFoscamLogScanner> cFoscamLogScanner::Create()
{
    return std::shared_ptr<cFoscamLogScanner>(new cFoscamLogScanner, LaterDeleter<cFoscamLogScanner>());
}

cFoscamLogScanner::cFoscamLogScanner()
{
    http_.Connected = [this] { Event_Connected(); };
    http_.Error = [this](int32_t code) { Event_Error(code); };
    http_.PageReceived = [this](int32_t status, const QByteArray& body) { Event_PageReceived(status, body); };
    http_.Oversized = [this] {
        // An answer past the size limit is not a log reply.
        connecting = false;
        // Shown as "parse error", the same status as a reply that cannot be read.
        lastSocketError = -2;
        refreshWindow();
    };
}

void cFoscamLogScanner::Retire()
{
    // Set first, so that an event arriving during or after the teardown returns at once. Unlike
    // delete_, this sends no off for an alarm in progress and leaves the scanner in the set.
    deleted_ = true;
    for (auto* timer : {myScanTimer.get(), motionResetTimer.get(), soundResetTimer.get()})
        if (timer) {
            timer->stop();
            timer->disconnect();
        }
    http_.Disconnect();
}

CamRef cFoscamLogScanner::Camera() const
{
    const CamRef camera = parentStream.lock();
    if (!camera)
        return nullptr;
    // A live object is not enough: the registry must still hold this same camera under the ID, so
    // one that was removed or replaced but is still referenced elsewhere counts as gone.
    const auto found = Globals::CamIndexByID.find(parentStreamID);
    return found != Globals::CamIndexByID.end() && found->second == camera ? camera : nullptr;
}

void cFoscamLogScanner::refreshWindow()
{
    statusShown_ = lastSocketError;
    if (MotionSensingSupport::gFoscamMotionWindow)
        MotionSensingSupport::gFoscamMotionWindow->refreshState(*this);
}

void cFoscamLogScanner::loadFromXML(const CXMLRef& settings, double cameraID)
{
    myXML = settings;
    parentStreamID = cameraID;
    const auto found = Globals::CamIndexByID.find(cameraID);
    // Thrown before the scanner enters the set and before any timer exists, so a failed load
    // leaves nothing polling.
    if (found == Globals::CamIndexByID.end() || !found->second)
        throw NilObjectException(QStringLiteral("no camera under the scanner's ID"));
    parentStream = found->second;
    uniqueID = cameraID;
    // Unit IDs are made only when the settings lack them, so a camera keeps the same units from
    // one load to the next.
    if (!myXML->ObjectExists(MotionKey))
        myXML->SetDoubleValue(MotionKey, MotionUnits::NewUnitID());
    if (!myXML->ObjectExists(SoundKey))
        myXML->SetDoubleValue(SoundKey, MotionUnits::NewUnitID());

    // shared_from_this needs an owning shared pointer, which is why a scanner has to come from
    // Create.
    MotionSensingSupport::gFoscamMotionScanners[cameraID] = shared_from_this();

    // Starting a running timer begins its interval again, so a burst of alarms yields one off,
    // OffDelayMs after the last of them.
    auto makeReset = [this](bool sound) {
        auto timer = std::make_unique<QTimer>();
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        timer->setInterval(MotionUnits::OffDelayMs);
        connect(timer.get(), &QTimer::timeout, this, [this, sound] {
            ExceptionReport::Guard([&] { sound ? soundReset() : motionReset(); });
        });
        return timer;
    };
    motionResetTimer = makeReset(false);
    soundResetTimer = makeReset(true);
    startTimer();
}

void cFoscamLogScanner::startTimer()
{
    myScanTimer = std::make_unique<QTimer>();
    // bounded(201) yields 0 to 200, so the period lies between 900 and 1100 ms. It is drawn once
    // per timer, which keeps the polls of several cameras from staying in step.
    myScanTimer->setInterval(900 + int(QRandomGenerator::securelySeeded().bounded(201)));
    connect(myScanTimer.get(), &QTimer::timeout, this, [this] { ExceptionReport::Guard([this] { ScanTimerCallback(); }); });
    myScanTimer->start();
}

void cFoscamLogScanner::ScanTimerCallback()
{
    if (deleted_)
        return;
    // A camera deleted from the program takes its scanner with it.
    if (!Camera()) {
        delete_();
        return;
    }
    // Only one request runs at a time. With a period of 1100 ms, the ticks at 1100 to 4400 ms
    // leave a silent request alone; the one at 5500 ms reports the time-out, drops it and starts
    // the next at once.
    if (http_.InFlight()) {
        // A slow camera is given time to answer; only a request past the limit is given up.
        if (requestAge_.elapsed() < RequestTimeoutMs)
            return;
        lastSocketError = -1;
        refreshWindow();
        http_.Disconnect();
    }
    startScan();
}

void cFoscamLogScanner::startScan()
{
    const CamRef camera = Camera();
    if (!camera)
        throw NilObjectException(QStringLiteral("the scanner's camera is gone"));
    const CXMLRef record = camera->GetXML();
    if (!record)
        throw NilObjectException(QStringLiteral("camera without a record"));
    QString host;
    // The starting value is the port for the firmware in use; the call below receives it together
    // with the empty host.
    int32_t port = useMJPEGFirmware ? 80 : 88;
    MotionSensingSupport::getFoscamPortAndAddressFromCam(camera, host, port);
    const QString user = record->GetStringValue(QStringLiteral("UserID"), QStringLiteral("admin"));
    const QString password = record->GetStringValue(QStringLiteral("Password"), QString());
    // User and password are percent-encoded because a character such as & would otherwise end the
    // value: a&b travels as a%26b.
    const QByteArray target =
        (useMJPEGFirmware ? QByteArrayLiteral("/get_log.cgi?user=")
                          : QByteArrayLiteral("/cgi-bin/CGIProxy.fcgi?cmd=getLog&offset=0&count=10&usr=")) +
        QUrl::toPercentEncoding(user) + "&pwd=" + QUrl::toPercentEncoding(password);
    // Both are set before Get, so that an event raised inside the call is not overwritten
    // afterwards.
    connecting = true;
    requestAge_.start();
    http_.Get(host, port, target);
}

void cFoscamLogScanner::Disconnect()
{
    http_.Disconnect();
}

void cFoscamLogScanner::Event_Connected()
{
    // Clears the status without telling the row; the comparison in Event_PageReceived notices the
    // difference once the reply is in.
    lastSocketError = 0;
    connecting = false;
}

void cFoscamLogScanner::Event_Error(int32_t code)
{
    if (deleted_)
        return;
    lastSocketError = code;
    connecting = false;
    refreshWindow();
}

void cFoscamLogScanner::Event_PageReceived(int32_t httpStatus, const QByteArray& content)
{
    if (deleted_)
        return;
    try {
        // An exception from parsing or from an alarm ends here as a parse error, and the next tick
        // polls again as usual.
        handleReply(httpStatus, content);
    } catch (const std::exception&) {
        lastSocketError = -2;
    }
    // Whatever this reply changed (a recovery included) reaches the row.
    if (lastSocketError != statusShown_)
        refreshWindow();
}

void cFoscamLogScanner::handleReply(int32_t httpStatus, const QByteArray& content)
{
    // A 404 to the newer firmware's address means the camera may speak the older one. The next
    // tick then uses /get_log.cgi and the other default port; this class does not switch back.
    if (httpStatus == 404 && !useMJPEGFirmware) {
        useMJPEGFirmware = true;
        return;
    }
    if (lastSocketError != 0) {
        lastSocketError = 0;
        connecting = false;
        refreshWindow();
    }
    if (LastErrorCode() != 0) {
        lastSocketError = LastErrorCode();
        refreshWindow();
        return;
    }
    if (httpStatus != 200) {
        // HTTP failures are stored negated, so 401 becomes -401 and shows as "http: 401".
        // Three-digit codes cannot collide with the scanner's own small negative ones.
        lastSocketError = -httpStatus;
        refreshWindow();
        return;
    }
    FoscamLogReply::Watermarks marks{lastMotion, lastSound};
    const FoscamLogReply::Outcome outcome =
        useMJPEGFirmware ? FoscamLogReply::Older(content, marks) : FoscamLogReply::Newer(content, marks);
    // Stored before the alarms are raised, so an exception in one of them does not make the next
    // poll report the same entries again.
    lastMotion = marks.lastMotion;
    lastSound = marks.lastSound;
    for (const FoscamLogReply::Alarm alarm : outcome.alarms) {
        // Checked before each alarm, so that none follows once the scanner has been retired.
        if (deleted_)
            return;
        alarm == FoscamLogReply::Alarm::Motion ? DoMotion() : DoSound();
    }
    if (outcome.end == FoscamLogReply::Outcome::ParseError) {
        // Alarms read before the unreadable part have already been raised. The row is refreshed by
        // the caller.
        lastSocketError = -2;
        return;
    }
    if (outcome.end == FoscamLogReply::Outcome::Status) {
        lastSocketError = outcome.status;
        refreshWindow();
        return;
    }
    // The status starts at 0, as does statusShown_, so without this the row would not hear of a
    // first scan that simply succeeded.
    if (firstScan) {
        firstScan = false;
        refreshWindow();
    }
}

void cFoscamLogScanner::alarm(bool sound)
{
    bool& detected = sound ? SoundDetected : MotionDetected;
    detected = true;
    if (auto* window = MotionSensingSupport::gFoscamMotionWindow.data())
        sound ? window->showSound(*this, true) : window->showMotion(*this, true);
    QTimer* timer = sound ? soundResetTimer.get() : motionResetTimer.get();
    // Started before the link is checked: an alarm raised while offline must still clear its flag
    // and its row.
    if (timer)
        timer->start();
    if (!MotionUnits::LinkConnected())
        return;

    double& cached = sound ? soundUnitID : motionUnitID;
    double& on = sound ? soundOnID_ : motionOnID_;
    // A unit already announced only needs switching on. Otherwise the declaration below is sent
    // instead, under the ID kept in the settings.
    if (cached != 0) {
        MotionUnits::SendOn(cached);
        on = cached;
        return;
    }
    const QString& key = sound ? SoundKey : MotionKey;
    cached = myXML ? myXML->GetDoubleValue(key) : 0;
    if (cached == 0) {
        cached = MotionUnits::NewUnitID();
        if (myXML)
            myXML->SetDoubleValue(key, cached);
        // Saved at once, since the ID was only just made and has to be the same after a restart.
        Globals::SavePreferences();
    }
    on = cached;
    const CamRef camera = Camera();
    const QString name = camera ? MotionUnits::StreamName0(*camera) : QString();
    if (sound)
        MotionUnits::SendDeclaration(QStringLiteral("SOUND "), QStringLiteral("sound detection unit for video stream "), name, cached);
    else
        MotionUnits::SendDeclaration(QStringLiteral("MOTION "), QStringLiteral("motion detection unit for video stream "), name, cached);
}

void cFoscamLogScanner::DoMotion()
{
    alarm(false);
}

void cFoscamLogScanner::DoSound()
{
    alarm(true);
}

void cFoscamLogScanner::reset(bool sound)
{
    (sound ? SoundDetected : MotionDetected) = false;
    double& on = sound ? soundOnID_ : motionOnID_;
    // The unit that was switched on takes precedence. If unit 42 is on and a link loss zeroes
    // motionUnitID, motionOnID_ still holds 42 and the off goes there.
    MotionUnits::SendOff(on != 0 ? on : (sound ? soundUnitID : motionUnitID));
    on = 0;
    if (auto* window = MotionSensingSupport::gFoscamMotionWindow.data())
        sound ? window->showSound(*this, false) : window->showMotion(*this, false);
}

void cFoscamLogScanner::motionReset()
{
    reset(false);
}

void cFoscamLogScanner::soundReset()
{
    reset(true);
}

namespace {
// The failures with a name of their own: the scanner's (negative) and the socket's (positive).
constexpr std::pair<int32_t, const char*> NamedStatuses[] = {
    {-10, "bad request"}, {-11, "check pass"}, {-12, "denied"},      {-13, "cam err"},    {-14, "cam timeout"},
    {-15, "reserved -6"}, {-16, "unknown"},    {-17, "reserved -8"}, {-4, "no log"},      {-2, "parse error"},
    {-1, "timeout"},      {0, "OK"},           {102, "check port"},  {103, "dns error"},  {107, "bad port"},
    {64, "no host"},      {65, "no host"},     {22, "check port"},
};
} // namespace

QString cFoscamLogScanner::getStatus() const
{
    // Names come first; what is left is an HTTP code when negative and a socket error when
    // positive, so 111 shows as "err: 111". Widening before the negation keeps the lowest int32_t
    // from overflowing.
    for (const auto& [code, text] : NamedStatuses)
        if (code == lastSocketError)
            return QString::fromLatin1(text);
    if (lastSocketError < 0)
        return QStringLiteral("http: ") + QString::number(-int64_t(lastSocketError));
    return QStringLiteral("err: ") + QString::number(lastSocketError);
}

QStringList cFoscamLogScanner::NamedStatusTexts()
{
    QStringList texts;
    // Texts come in table order and repeat where several codes share one, such as "no host".
    for (const auto& named : NamedStatuses)
        texts << QString::fromLatin1(named.second);
    return texts;
}

void cFoscamLogScanner::delete_()
{
    // Keeps this scanner alive until the end of the call, whoever drops it from the set.
    const auto self = shared_from_this();
    // Alarms are ended by hand because the timers that would do it are stopped below.
    if (MotionDetected)
        motionReset();
    if (SoundDetected)
        soundReset();
    const auto found = MotionSensingSupport::gFoscamMotionScanners.find(uniqueID);
    // The entry is erased only if it is this scanner; a successor loaded under the same ID stays.
    if (found != MotionSensingSupport::gFoscamMotionScanners.end() && found->second.get() == this)
        MotionSensingSupport::gFoscamMotionScanners.erase(found);
    deleted_ = true;
    for (auto* timer : {myScanTimer.get(), motionResetTimer.get(), soundResetTimer.get()})
        if (timer) {
            timer->stop();
            timer->disconnect();
        }
    http_.Disconnect();
    myXML.reset();
    parentStream.reset();
}

void cFoscamLogScanner::disconnectUnits()
{
    // Ends the alarms and the polling but, unlike delete_, keeps the scanner in the set, its
    // settings and any request in flight.
    if (MotionDetected)
        motionReset();
    if (SoundDetected)
        soundReset();
    for (auto* timer : {myScanTimer.get(), motionResetTimer.get(), soundResetTimer.get()})
        if (timer) {
            timer->stop();
            timer->disconnect();
        }
}
