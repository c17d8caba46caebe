/*
 * Receives one stream carrying the pictures of four inputs and passes each picture to its input's
 * consumers. Received bytes go into the parser, ProcessBuffer takes parts out, handlePart submits
 * a picture to its input's decode lane, and the lane returns it to decodedFrame, which stores it
 * and calls GotImage for windows, pre-roll, recording and export. Per-input state sits in parallel
 * arrays indexed 0 to 3. Empty bytes mark an input as off, so clearing them goes with stopping its
 * lane, or a frame still being decoded would mark it on again. Input selection travels separately,
 * through control_.
 */
#include "drivers/ip9100/IP9100Socket.h"

#include "base/Exceptions.h"
#include "app/Globals.h"
#include "app/cRetryTimer.h"
#include "drivers/common/FrameClock.h"
#include "drivers/ip9100/IP9100Window.h"
#include "link/TessavaneSupport.h"
#include "link/cTargetCommand.h"
#include "liveview/MonitorWindow.h"
#include "liveview/PictureManipulationClient.h"
#include "recording/MovieCapture.h"

#include <algorithm>
#include <QCheckBox>

#include <cmath>
#include <limits>

namespace {

QString numbered(const char* key, int32_t n)
{
    return QString::fromLatin1(key) + QString::number(n);
}

} // namespace

// The lane callbacks call weak_from_this only when they run, because no shared pointer owns the
// device yet while this constructor runs.
IP9100Socket::IP9100Socket(cDriverPeriods periods)
    : cTcpCameraDriver(80, periods)
{
    myRecordingUnitID.assign(kInputs, 0.0);
    Microseconds = [] { return FrameClock::Microseconds(); };
    for (int32_t input = 0; input < kInputs; ++input)
        lanes_[size_t(input)] = std::make_unique<cDecodeLane>(
            this,
            [this, input](cDecodeJob& job) {
                // For an input without a consumer the job's target stays untouched, so neither a
                // plain picture nor an adjustment is ordered here.
                if (deleted_ || !pictureWanted(input))
                    return;
                if (PictureManipulation::ManipulationRequired(record(), input))
                    planAdjustment(job, PictureManipulation::OrderFor(*this, input, bool(MonitorWindows[size_t(input)])),
                                   {}, keptInputs_[size_t(input)]);
                else
                    job.target = cDecodeJob::Target::Picture;
            },
            [this, input](cDecodeJob& job) { decodedFrame(input, job); },
            [this] { return std::shared_ptr<void>(weak_from_this().lock()); }, periods.dropReport);
    for (int32_t input = 0; input < kInputs; ++input)
        lanes_[size_t(input)]->ReportDropsAs([this, input] {
            int32_t index = 0;
            return GetStreamName(input, index);
        });
    // Whatever window is bound when the connection comes or goes shows it, however it came to be bound:
    // the new-device flow binds its window before the device exists.
    connect(this, &cTcpCameraDriver::ConnectionChanged, this, [this](bool connected) {
        if (IP9100Window* window = Window())
            window->ShowConnection(connected);
    });
}

IP9100Socket::~IP9100Socket()
{
    for (auto& window : MonitorWindows)
        if (window)
            window->ParentDevice.reset();
}

QString IP9100Socket::DefaultStreamName() const
{
    return QStringLiteral("Unnamed Stream");
}

IP9100Window* IP9100Socket::Window() const
{
    return qobject_cast<IP9100Window*>(MySetupWindow.data());
}

cDeviceWindow* IP9100Socket::createDeviceWindow()
{
    return new IP9100Window();
}

// Turns a caller's stream number into an input index. Values up to 3 are taken as the index
// itself, larger ones as a unit ID from which UniqueID is subtracted: with UniqueID 1000, both 2
// and 1002 give 2, while 1007 gives 7. The result is not limited to 0 to 3, so callers check it
// before indexing.
int32_t IP9100Socket::InputOf(double stream) const
{
    const double input = stream > 3 ? stream - UniqueID : stream;
    // Converting a double outside the int32_t range is undefined behaviour, so such values and NaN
    // become -1, which no input has. The bounds lie one beyond the limits because the fraction is
    // dropped: 2147483647.5 still converts.
    if (!std::isfinite(input) || input >= double(std::numeric_limits<int32_t>::max()) + 1.0
        || input <= double(std::numeric_limits<int32_t>::min()) - 1.0)
        return -1;
    return int32_t(input); // the fraction dropped
}

bool IP9100Socket::validInput(int32_t input, const char* operation) const
{
    if (input >= 0 && input < kInputs)
        return true;
    TessavaneSupport::writeLog(QStringLiteral("IP9100 ") + QString::fromLatin1(operation)
                                   + QStringLiteral(": no input ") + QString::number(input)
                                   + QStringLiteral(" on this device, ignored"),
                               QStringLiteral("tlBl"), LogSource());
    return false;
}

QString IP9100Socket::inputNameKey(int32_t input) const
{
    return QStringLiteral("Input") + QString::number(input + 1) + QStringLiteral("Name");
}

// --- record and registries ---

QStringList IP9100Socket::IndexNames() const
{
    QStringList names;
    for (int32_t i = 0; i < kInputs; ++i)
        names << record()->GetStringValue(inputNameKey(i), numbered("unnamed ip9100 ", i + 1));
    names << record()->GetStringValue(QStringLiteral("Name"));
    return names;
}

// Files this one driver under four consecutive IDs and its five names. With UniqueID 1000 the IDs
// are 1000 to 1003, which InputOf maps back to inputs 0 to 3.
void IP9100Socket::registerStreams(const CamRef& self)
{
    for (int32_t i = 0; i < kInputs; ++i)
        Globals::CamIndexByID[UniqueID + i] = self;
    for (const QString& name : IndexNames())
        Globals::CamIndexByName.SetValue(name, self);
}

// Restores the monitor windows whose visible flag is set; ShowMonitorWindow sets that flag and
// MonitorWindowClosed clears it. Inputs that already have a window are passed over, so it is not
// raised.
void IP9100Socket::reopenMonitorWindows()
{
    for (int32_t i = 0; i < kInputs; ++i)
        if (MyXML->GetBooleanValue(QStringLiteral("ViewWindow") + QString::number(i) + QStringLiteral("Visible"))
            && !MonitorWindows[size_t(i)])
            ShowMonitorWindow(i, false);
}

QString IP9100Socket::GetStreamName(double stream, int32_t& index)
{
    index = InputOf(stream);
    if (!validInput(index, "GetStreamName"))
        return DefaultStreamName(); // no such key: the default
    return record()->GetStringValue(inputNameKey(index), DefaultStreamName());
}

// Reports what has arrived, not what was requested: an input just switched on reads as off until
// its first accepted picture.
bool IP9100Socket::GetStreamEnabled(double stream)
{
    const int32_t input = InputOf(stream);
    if (!validInput(input, "GetStreamEnabled"))
        return false;
    return !RawJPEGData[size_t(input)].isEmpty();
}

double IP9100Socket::getRecordUnitID(int32_t index)
{
    if (!validInput(index, "getRecordUnitID"))
        return 0;
    return myRecordingUnitID[size_t(index)];
}

std::vector<QImage> IP9100Socket::getPreRollImages(int32_t index)
{
    if (!validInput(index, "getPreRollImages"))
        return {};
    return preRollBuffers[size_t(index)];
}

// --- windows ---

void IP9100Socket::ShowMonitorWindow(int32_t index, bool refreshOnly)
{
    if (!validInput(index, "ShowMonitorWindow"))
        return;
    QPointer<MonitorWindow>& slot = MonitorWindows[size_t(index)];
    // A refresh passes the settings to a window that is already open and does nothing for an input
    // without one.
    if (refreshOnly) {
        if (slot) {
            slot->Setup(index, MyXML);
            slot->processingImmediateRefresh();
        }
        return;
    }
    if (deleted_)
        return;
    if (slot) {
        slot->show();
        slot->raise();
        slot->activateWindow();
        return;
    }
    auto* window = new MonitorWindow();
    slot = window;
    window->ParentDevice = weak_from_this();
    window->StreamIndex = index;
    window->setWindowTitle(QStringLiteral("Monitor: ") + record()->GetStringValue(inputNameKey(index)));
    MyXML->SetBooleanValue(QStringLiteral("ViewWindow") + QString::number(index) + QStringLiteral("Visible"), true);
    window->Setup(index, MyXML);
    showFirstPicture(index, window);
}

void IP9100Socket::MonitorWindowClosed(int32_t index)
{
    if (!validInput(index, "MonitorWindowClosed"))
        return;
    MonitorWindows[size_t(index)] = nullptr;
    if (MyXML)
        MyXML->SetBooleanValue(QStringLiteral("ViewWindow") + QString::number(index) + QStringLiteral("Visible"), false);
}

// --- switching ---

void IP9100Socket::SetEnabled(bool on)
{
    // Stored first: closing the connection of a device switched off is no loss.
    record()->SetBooleanValue(QStringLiteral("Enabled"), on);
    if (on)
        BeginStream();
    else
        closeSocket();
}

// The device takes one mask for all four inputs, so switching one means restating the others. With
// input 0 delivering and input 2 being switched on, the flags are on, off, on, off and the mask is
// 256 + 1 + 4 = 261.
void IP9100Socket::SetStreamEnabled(double stream, bool enabled)
{
    const int32_t input = InputOf(stream);
    if (!validInput(input, "SetStreamEnabled"))
        return; // the device is not asked anything for an input it does not have
    std::array<bool, kInputs> flags{};
    for (int32_t k = 0; k < kInputs; ++k) {
        const auto K = size_t(k);
        if (k == input) {
            if (!enabled) {
                RawJPEGData[K].clear();
                receivedData_[K].clear();
                dropFramesOnTheirWay(K);
                // Frames sent before the device obeys the new mask may still arrive. The time
                // noted here lets inIgnoreWindow flag this input's frames to the parser for a
                // while; without it, one of them could make the input count as on again.
                ignoreFramesAfterStreamClose[K] = std::floor(Microseconds());
                preRollBuffers[K].clear();
            }
            flags[K] = enabled;
        } else {
            // Requested covers an input that was asked for but has sent no picture yet; without
            // it, switching another input meanwhile would turn this one off.
            flags[K] = !RawJPEGData[K].isEmpty() || Requested[K];
        }
    }
    SetActiveChannels(flags[0], flags[1], flags[2], flags[3]);
}

// Each input adds its own bit, 1, 2, 4 or 8, to a base of 256: no input gives 256, all four give
// 271.
int32_t IP9100Socket::ChannelMask(bool on0, bool on1, bool on2, bool on3)
{
    return 256 + (on0 ? 1 : 0) + (on1 ? 2 : 0) + (on2 ? 4 : 0) + (on3 ? 8 : 0);
}

// Shows the wanted selection in the window, notes it in Requested, drops what is held for the
// inputs switched off and sends the mask without waiting for an answer. The local state therefore
// changes even if the device cannot be reached.
void IP9100Socket::SetActiveChannels(bool on0, bool on1, bool on2, bool on3)
{
    const std::array<bool, kInputs> on{on0, on1, on2, on3};
    if (IP9100Window* window = Window()) {
        window->SettingUP = true;
        for (int32_t i = 0; i < kInputs; ++i)
            window->StreamEnabledCheckbox(i)->setChecked(on[size_t(i)]);
        window->SettingUP = false;
    }
    for (size_t i = 0; i < on.size(); ++i) {
        Requested[i] = on[i];
        if (!on[i]) {
            RawJPEGData[i].clear(); // counts as off; its next frame announces it again
            receivedData_[i].clear();
            dropFramesOnTheirWay(i);
        }
    }
    sendControl(QStringLiteral("/SetChannel.cgi?Channel=") + QString::number(ChannelMask(on0, on1, on2, on3)));
}

void IP9100Socket::SetResolution(int32_t code)
{
    sendControl(QStringLiteral("/ChangeResolution.cgi?ResType=") + QString::number(code));
}

// A failed or timed-out request reaches the caller as 0, because its empty body has no "="; a mask
// built by ChannelMask is never below 256.
void IP9100Socket::GetActiveChannels(std::function<void(int32_t)> done)
{
    sendControl(QStringLiteral("/GetChannel.cgi"), [done = std::move(done)](const QByteArray& body) {
        if (done)
            done(cIP9100Control::ParseChannelReply(body));
    });
}

void IP9100Socket::sendControl(const QString& pathAndQuery, std::function<void(const QByteArray&)> done)
{
    // The address the stream uses now, as entered; the requests name no port and carry no credentials.
    control_.Send(address_, pathAndQuery, std::move(done));
}

// --- connection ---

void IP9100Socket::BeginStream()
{
    if (deleted_)
        return;
    applyConnectionSettings();
    SetStatus(QStringLiteral("Connecting to ") + address_ + QStringLiteral(":") + QString::number(port_));
    connectSocket();
}

void IP9100Socket::Event_Connected()
{
    socket_.flush();
    // Every connection starts a stream of its own: nothing left from the last one may become a frame.
    parser_.Reset();
    socket_.write(kRequest);
    SetStatus(QStringLiteral("Connected..."));
    // The stall timer starts with the request, not with the first data, so a device that connects
    // but stays silent is covered too.
    armStallTimer();
}

void IP9100Socket::Event_DataAvailable()
{
    // Handling a frame can delete the device; this reference keeps the object in memory until the
    // method returns.
    const auto keepAlive = weak_from_this().lock();
    rewindStallTimer();
    // Read straight into the parser's buffer: no block of our own per read.
    const qint64 got = readReceived([this](qint64 size) { return parser_.ReceiveSpace(size); });
    parser_.Received(std::max<qint64>(got, 0));
    ProcessBuffer();
}

// A stored time of 0 means that no ignore window was opened for the input. Both clock readings are
// rounded down before they are compared, and an age equal to kIgnoreWindow still counts as inside.
bool IP9100Socket::inIgnoreWindow(int input) const
{
    const double since = ignoreFramesAfterStreamClose[size_t(input)];
    return since != 0 && std::floor(Microseconds()) - since <= kIgnoreWindow;
}

void IP9100Socket::ProcessBuffer()
{
    cIP9100StreamParser::Part part;
    const auto ignored = [this](int input) { return inIgnoreWindow(input); };
    // A frame's handling may switch the device off or delete it: no part is taken after that.
    while (!deleted_ && socket_.state() == QAbstractSocket::ConnectedState && parser_.NextPart(part, ignored)) {
        // The part is out of the buffer already; a failure while handling it costs that part only.
        try {
            handlePart(part);
        } catch (const std::exception& error) {
            Globals::DescribeError(error, QStringLiteral("IP9100.ProcessBuffer"));
        }
    }
    // Pending data past the parser's cap cannot be waited on for ever, so the buffer is emptied
    // and the connection closed. The byte count is logged before Reset discards the data, and a
    // retry is armed only while the device is enabled.
    if (!deleted_ && parser_.OverCap()) {
        TessavaneSupport::writeLog(QStringLiteral("IP9100 stream sent ") + QString::number(parser_.Pending())
                                       + QStringLiteral(" bytes without a boundary; connecting again"),
                                   QStringLiteral("tlBl"), LogSource());
        parser_.Reset();
        closeSocket();
        if (GetEnabled())
            retryLater();
    }
}

void IP9100Socket::handlePart(const cIP9100StreamParser::Part& part)
{
    using Kind = cIP9100StreamParser::Part::Kind;
    if (part.kind == Kind::Status) {
        // A status that did not change is no news, however often the device sends it.
        if (loggedStatus_ != part.data) {
            loggedStatus_ = part.data;
            TessavaneSupport::writeLog(QStringLiteral("IP9100a status: ") + QString::fromLatin1(part.data),
                                       QStringLiteral("tlBl"), LogSource());
        }
        return;
    }
    if (part.kind != Kind::Picture || framesStopped_)
        return;
    // Whether it is a picture is its lane's word: the connection counts as back only with one (decodedFrame).
    cDecodeJob job;
    job.jpeg = part.data;
    job.arrival = FrameClock::Now();
    if (!decoder_.Size(job.jpeg, job.width, job.height))
        job.verdict = false; // its header does not read, or claims a size not taken
    // An input without a consumer still has its picture judged, because its bytes alone mark the
    // input as on and may be asked for later.
    job.judgeFirst = !pictureWanted(part.input);
    if (const int32_t input = part.input;
        job.verdict != false && pictureWanted(input) && PictureManipulation::ManipulationRequired(record(), input)) {
        // Adjusted as the settings were when it came; what its answer may take counts while it waits.
        PictureManipulation::AdjustmentOrder order =
            PictureManipulation::OrderFor(*this, input, bool(MonitorWindows[size_t(input)]));
        // Computed before the callback below takes the order over by move, and from the width and
        // height that Size filled in above.
        job.answerBytes = PictureManipulation::AnswerBytes(order, QSize(job.width, job.height));
        job.postRoundTrip = [order = std::move(order)](cDecodeJob& waiting) {
            return PictureManipulation::RoundTripAhead::Post(order, waiting.jpeg);
        };
    }
    lanes_[size_t(part.input)]->Submit(std::move(job));
}

// True if something would use the decoded picture: an open monitor or device window, pre-roll, a
// running recording or a stream subscriber. It is asked when a frame arrives and again when its
// lane plans the job, since consumers may come or go in between.
bool IP9100Socket::pictureWanted(int32_t input)
{
    const auto i = size_t(input);
    int32_t index = 0;
    return MonitorWindows[i] || Window() || record()->GetBooleanValue(QStringLiteral("DoPreroll") + QString::number(input))
           || MovieCapture::AmIRecording(UniqueID + input, GetStreamName(input, index))
           || Globals::gStreamSubscribers.count(UniqueID + input);
}

// Takes a job back from its lane. The bytes, the picture, any adjusted answer and the arrival time
// are all stored before GotImage runs, because GotImage and GetImage read them from the arrays and
// are not handed the job.
void IP9100Socket::decodedFrame(int32_t input, cDecodeJob& job)
{
    if (deleted_)
        return;
    if (job.verdict == false) {
        // No picture: nothing shows, records, exports or notices it, and the input's frame before stays.
        tellRefusedPicture(*lanes_[size_t(input)], input, job.jpeg);
        return;
    }
    pictureCame();
    const auto i = size_t(input);
    try {
        // Must be read before the new bytes are stored. Empty bytes mean off, so UCon is sent when
        // an input goes from off to on and not again for the frames that follow.
        const bool wasOff = RawJPEGData[i].isEmpty();
        RawJPEGData[i] = std::move(job.jpeg);
        if (wasOff) {
            cTargetCommand command;
            command.TargetClassType = "Unit";
            command.TargetClassID = UniqueID + input;
            command.Command = "UCon";
            TessavaneSupport::TessavaneSendCommand(command);
        }
    } catch (const std::exception& error) {
        Globals::DescribeError(error, QStringLiteral("IP9100.ProcessBuffer"));
        return;
    }
    Image[i] = TakeDecoded(job);
    adjustedInputs_[i] = std::move(job.adjusted);
    arrivalOnItsWay_[i] = job.arrival;
    GotImage(input);
}

void IP9100Socket::dropFramesOnTheirWay(size_t input)
{
    if (input < lanes_.size() && lanes_[input])
        lanes_[input]->Stop();
}

// A disabled or deleted device gets no retry, so an error while it is being closed on purpose does
// not bring the connection back.
void IP9100Socket::Event_Error(QAbstractSocket::SocketError)
{
    if (deleted_ || !GetEnabled())
        return;
    retryLater();
}

// The stall timer is dropped first, so it cannot fire for the failed connection while the retry is
// pending.
void IP9100Socket::retryLater()
{
    dropTimer(StallTimer);
    armRetryTimer();
}

// The old socket is closed before BeginStream makes a new attempt. Once the device is disabled or
// deleted, both timers are dropped instead, which ends the cycle of retries.
void IP9100Socket::RetryTimerCallback()
{
    if (!deleted_ && GetEnabled()) {
        SetStatus(QStringLiteral("Connection Failure. Retry..."));
        closeSocket();
        BeginStream();
    } else {
        dropTimer(MyRetryTimer);
        dropTimer(StallTimer);
    }
}

void IP9100Socket::StopTakingFrames()
{
    cTcpCameraDriver::StopTakingFrames();
    for (const auto& lane : lanes_)
        lane->DropWaiting();
}

bool IP9100Socket::FramesOnTheirWay() const
{
    if (FrameRoadsEnded())
        return false;
    // asksPending_ counts exports waiting for an adjusted picture. They may be in no lane any
    // more, so without the count such a frame would be overlooked.
    return cTcpCameraDriver::FramesOnTheirWay()
           || std::any_of(lanes_.begin(), lanes_.end(), [](const auto& lane) { return lane->Busy(); }) || asksPending_ > 0;
}

void IP9100Socket::EndFrameRoads()
{
    for (size_t i = 0; i < lanes_.size(); ++i)
        dropFramesOnTheirWay(i);
    cTcpCameraDriver::EndFrameRoads();
}

void IP9100Socket::Delete()
{
    // shared_from_this needs a shared pointer that already owns the device. The reference held
    // here keeps the object alive while its windows close and the base class lets go of it.
    const auto keepAlive = shared_from_this();
    stopConnection();
    for (auto& window : MonitorWindows) {
        if (window)
            window->close();
        window = nullptr;
    }
    for (size_t i = 0; i < lanes_.size(); ++i)
        dropFramesOnTheirWay(i);
    cTcpCameraDriver::Delete();
}

// --- pictures ---

QImage IP9100Socket::GetImage(double stream)
{
    // The picture is made on first request and kept in Image until another frame replaces it. The
    // cases are tried in order: the kept picture, no bytes at all, a plain decode, an adjusted
    // answer that came with the frame, and last an adjusted picture kept from before. The result
    // can be a null image, so callers test for it.
    const int32_t input = InputOf(stream);
    if (!validInput(input, "GetImage"))
        return {};
    const auto i = size_t(input);
    if (!Image[i].isNull())
        return Image[i];
    if (RawJPEGData[i].isEmpty())
        return {};
    if (!PictureManipulation::ManipulationRequired(record(), input)) {
        Image[i] = decoder_.Decode(RawJPEGData[i]);
        return Image[i];
    }
    if (adjustedInputs_[i]) {
        Image[i] = TakeAdjusted(*adjustedInputs_[i], RawJPEGData[i], LastProfileDictionary, keptInputs_[i],
                                StreamTimestamp[i], *lanes_[i]);
        return Image[i];
    }
    // A frame nobody wanted adjusted on its way (the server's first export or snapshot): the helper is never
    // waited for on the event loop, nor its plain picture decoded there.
    Image[i] = FreshAdjusted(keptInputs_[i], RawJPEGData[i]);
    return Image[i];
}

QByteArray IP9100Socket::GetImageData(double stream)
{
    const int32_t input = InputOf(stream);
    if (!validInput(input, "GetImageData"))
        return {};
    const auto i = size_t(input);
    // As the driver core: the picture is made first only when it brings bytes of its own.
    if (Image[i].isNull() && PictureManipulation::ManipulationRequired(record(), input)
        && (adjustedInputs_[i] || Fresh(keptInputs_[i])))
        GetImage(input);
    // Read after GetImage, which may have put adjusted bytes in place of the original ones.
    return RawJPEGData[i];
}

// Answers with the input's bytes, waiting when its first frame is still in the lane. For an
// unknown input the callback runs before this call returns, with the empty bytes that GetImageData
// logs and gives.
void IP9100Socket::AskImageData(double stream, QObject* receiver, std::function<void(QByteArray)> done)
{
    const int32_t input = InputOf(stream);
    if (input < 0 || input >= kInputs) {
        done(GetImageData(stream));
        return;
    }
    const auto i = size_t(input);
    // The input's first frame is still on its way: its road gives the bytes.
    if (RawJPEGData[i].isEmpty() && lanes_[i]->Busy()) {
        afterNextRoad(
            [this, input](QObject* context, std::function<void()> fire) {
                // The inputs share this signal, so the number is compared before firing. The
                // queued connection lets GotImage finish before the answer is made.
                return connect(
                    this, &IP9100Socket::InputFrameProcessed, context,
                    [input, fire = std::move(fire)](int done) {
                        if (done == input)
                            fire();
                    },
                    Qt::QueuedConnection);
            },
            receiver,
            [camera = weak_from_this(), input, stream, asker = QPointer<QObject>(receiver),
             askerGiven = receiver != nullptr, done = std::move(done)]() mutable {
                // The device may have been removed during the wait, so it is looked up again. A
                // null asker alone is ambiguous: askerGiven tells a caller that passed no
                // receiver, and still gets its answer, from one whose receiver has since been
                // destroyed.
                const auto alive = std::static_pointer_cast<IP9100Socket>(camera.lock());
                if (!alive || alive->IsDeleted() || (askerGiven && !asker))
                    return;
                // As the driver core: nothing through the road at the reply time-out gets the time-out's answer.
                if (alive->RawJPEGData[size_t(input)].isEmpty()
                    && PictureManipulation::ManipulationRequired(alive->record(), input))
                    alive->answerTimedOut(stream, *alive->lanes_[size_t(input)], asker.data(), std::move(done));
                else
                    alive->answerImageData(input, stream, asker.data(), std::move(done));
            });
        return;
    }
    answerImageData(input, stream, receiver, std::move(done));
}

void IP9100Socket::answerImageData(int32_t input, double stream, QObject* receiver, std::function<void(QByteArray)> done)
{
    const auto i = size_t(input);
    // Fetched in a statement of its own: GetImageData can change Image and adjustedInputs_, which
    // the call below also reads, and C++ leaves the order of argument evaluation open.
    QByteArray data = GetImageData(stream);
    askStreamData(std::move(data), receivedData_[i], plainStandsIn(adjustedInputs_[i], Image[i]), input,
                  keptInputs_[i], StreamTimestamp[i], PictureManipulation::ManipulationRequired(record(), input),
                  nullptr, receiver, std::move(done));
}

void IP9100Socket::AskImage(double stream, QObject* receiver, std::function<void(QImage)> done)
{
    const int32_t input = InputOf(stream);
    if (input < 0 || input >= kInputs) {
        done(GetImage(stream));
        return;
    }
    const auto i = size_t(input);
    // The picture counts as made when an adjusted answer is present and not skipped, when the kept
    // adjusted picture is fresh, or when Image is that kept picture itself. Copies of a QImage
    // share their cacheKey until one is modified, so the last test needs no pixel comparison.
    const bool made = (adjustedInputs_[i] && !skipped(i)) || Fresh(keptInputs_[i])
                      || (!Image[i].isNull() && Image[i].cacheKey() == keptInputs_[i].picture.cacheKey());
    askStreamPicture(input, receivedData_[i], made,
                     PictureManipulation::ManipulationRequired(record(), input),
                     [this, input] { return GetImage(input); }, keptInputs_[i], StreamTimestamp[i], receiver,
                     std::move(done));
}

bool IP9100Socket::releaseStaleAdjusted()
{
    bool kept = cTcpCameraDriver::releaseStaleAdjusted();
    // KeepWhileFresh stands before the || so that it runs for each input; with kept first, one
    // fresh picture would stop the check of the inputs after it.
    for (KeptAdjusted& input : keptInputs_)
        kept = KeepWhileFresh(input) || kept;
    return kept;
}

const cCameraDriver::KeptAdjusted* IP9100Socket::keptFor(double stream, int& quality)
{
    // For an unknown input quality stays as the caller set it. Otherwise it becomes the input's
    // own ReEncodeQuality, or 40 when the record has none.
    const int32_t input = InputOf(stream);
    if (input < 0 || input >= kInputs)
        return nullptr;
    quality = record()->GetIntegerValue(QStringLiteral("ReEncodeQuality") + QString::number(input), 40);
    return &keptInputs_[size_t(input)];
}

// Hands an input's new frame to its consumers in turn: monitor window, device window, pre-roll,
// recording and export. They share the picture that GetImage keeps, so one already made is not
// made again. InputFrameProcessed is also emitted after a caught RuntimeException and for an
// undecodable pre-roll frame, because AskImageData may be waiting for it.
void IP9100Socket::GotImage(int32_t input)
{
    if (!validInput(input, "GotImage"))
        return;
    const auto keepAlive = weak_from_this().lock();
    const auto i = size_t(input);
    const QString suffix = QString::number(input);
    int32_t step = 0;
    QImage workPic; // the pre-roll picture
    try {
        // Timed at its arrival, not when its road runs: an adjusted frame's road waits on the helper, and
        // its picture is kept as of the frame's time.
        StreamTimestamp[i] = arrivalOnItsWay_[i].isValid() ? std::exchange(arrivalOnItsWay_[i], QDateTime())
                                                           : FrameClock::Now();
        receivedData_[i] = RawJPEGData[i]; // the frame as it came, before its adjusted bytes may replace it
        // What stands for an adjusted frame is settled now, whoever looks at it (the kept picture refreshed,
        // a frame stood in for or skipped counted); a skipped frame leaves the window's picture as it is.
        if (adjustedInputs_[i])
            GetImage(input);
        if (MonitorWindows[i] && !skipped(i)) {
            MonitorWindows[i]->unprocessedData = receivedData_[i];
            MonitorWindows[i]->SetImage(GetImage(input), false);
            if (MonitorWindows[i])
                MonitorWindows[i]->loadProfileData(LastProfileDictionary ? &*LastProfileDictionary : nullptr);
        }
        step = 1;
        if (IP9100Window* window = Window())
            window->DisplayImage(input, GetImage(input));
        step = 2;
        if (record()->GetBooleanValue(QStringLiteral("DoPreroll") + suffix)) {
            workPic = GetImage(input);
            step = 3;
            if (workPic.isNull()) {
                emit InputFrameProcessed(input);
                return; // an undecodable frame is neither recorded nor exported
            }
            const int32_t count = std::max(1, record()->GetIntegerValue(QStringLiteral("prerollFrameCount") + suffix, 0));
            std::vector<QImage>& ring = preRollBuffers[i];
            try {
                // The starting step is spaced by four per input: input 0 begins at 4 and input 3
                // at 16, which stays below the 20 used after pre-roll.
                RotateIntoPreroll(ring, workPic, count, &step, 4 + 4 * input);
            } catch (const std::bad_alloc&) {
                // No room for the copy: the ring is one slot short until the next frame.
                if (!ring.empty())
                    ring.erase(ring.begin());
            }
        }
        step = 20;
        int32_t index = 0;
        const QString name = GetStreamName(input, index);
        if (MovieCapture::AmIRecording(UniqueID + input, name))
            MovieCapture::ProcessCaptureQueue(UniqueID + input, name, GetImage(input));
        step = 21;
        const double streamID = UniqueID + input;
        // A skipped frame is neither exported nor announced, so the export keeps the picture
        // before it.
        if (Globals::gStreamSubscribers.count(streamID) && !skipped(i)) {
            updateSharedMemory(index);
            Globals::manageStreamSubscriptions(streamID, QByteArray());
        }
    } catch (const RuntimeException& error) {
        Globals::DescribeError(error, QStringLiteral("IP9100.gotImage dbi=") + QString::number(step)
                                          + QStringLiteral(" stream index=") + QString::number(input));
        // The failing frame is reported, never saved anywhere.
        if (workPic.isNull())
            TessavaneSupport::writeLog(QStringLiteral("workPic is nil at error"), QStringLiteral("tlBl"), LogSource());
        else
            TessavaneSupport::writeLog(QStringLiteral("width=") + QString::number(workPic.width())
                                           + QStringLiteral(" height=") + QString::number(workPic.height()),
                                       QStringLiteral("tlBl"), LogSource());
    }
    emit InputFrameProcessed(input);
}

// Writes the input's current picture to its shared frame export. When an adjusted picture must
// still be made, it asks for one and returns; the answer stores that picture in Image and calls
// this method again, which then passes the check and writes it.
void IP9100Socket::updateSharedMemory(int32_t index)
{
    if (!validInput(index, "updateSharedMemory") || FrameRoadsEnded())
        return; // quitting: the export keeps the last frame noticed
    const auto i = size_t(index);
    if (Image[i].isNull() && PictureManipulation::ManipulationRequired(record(), index) && !adjustedInputs_[i]
        && !Fresh(keptInputs_[i])) {
        // The export never holds an adjusted input's plain picture: written, and noticed, once the helper's
        // queue has made the adjusted one, unless a later frame of the input has been exported meanwhile.
        ++asksPending_;
        AskImage(index, nullptr, [this, index, arrival = StreamTimestamp[i]](QImage picture) {
            const auto n = size_t(index);
            --asksPending_;
            // Once the roads have ended the helper may be gone, and what came back the plain picture.
            if (FrameRoadsEnded() || picture.isNull() || StreamTimestamp[n] != arrival || !Globals::gStreamSubscribers.count(UniqueID + index))
                return;
            Image[n] = std::move(picture);
            updateSharedMemory(index);
            Globals::manageStreamSubscriptions(UniqueID + index, QByteArray());
        });
        return;
    }
    if (Image[i].isNull())
        Image[i] = GetImage(index);
    if (Image[i].isNull())
        return;
    if (!sharedMemory[i])
        sharedMemory[i] = std::make_unique<cSharedFrameExport>(UniqueID + index, &sharedMemoryErrorLogged);
    sharedMemory[i]->LogSource = LogSource();
    int32_t ignored = 0;
    const QString streamName = GetStreamName(index, ignored);
    const double arrival = StreamTimestamp[i].isValid() ? FrameClock::TotalSeconds(StreamTimestamp[i]) : 0.0;
    sharedMemory[i]->Write(Image[i], MovieCapture::AmIRecording(UniqueID + index, streamName), arrival,
                           record()->GetStringValue(QStringLiteral("Name")), streamName);
}

// --- continuous recording ---

bool IP9100Socket::manageAutoRecord(bool start, double unit, const QString& reason)
{
    // Starts or stops continuous recording of one input. A unit above 3 is looked up among the IDs
    // in myRecordingUnitID, not computed from UniqueID as in InputOf; a value up to 3 is an input
    // index, whose recording ID is then fetched. On a false result this method has neither changed
    // the RecordAll flag nor sent a command.
    int32_t input = -1;
    double unitID = 0;
    if (unit > 3) {
        for (int32_t k = 0; k < kInputs; ++k) {
            if (myRecordingUnitID[size_t(k)] == unit) {
                input = k;
                break;
            }
        }
        if (input < 0) {
            TessavaneSupport::writeLog(
                QStringLiteral("the ID passed to manageAutoRecord was not found among this units ID's"),
                QStringLiteral("tlBl"));
            return false;
        }
        unitID = unit;
    } else {
        input = InputOf(unit);
        if (!validInput(input, "manageAutoRecord"))
            return false;
        unitID = myRecordingUnitID[size_t(input)];
    }
    int32_t index = 0;
    const QString name = GetStreamName(input, index);
    cTargetCommand command;
    command.TargetClassType = "Unit";
    command.TargetClassID = unitID;
    const QString key = QStringLiteral("RecordAll") + QString::number(input);
    if (start) {
        // Stored and announced only once a segment records.
        if (!MovieCapture::AutoConstantCapture(name, input, MyXML, reason, false))
            return false;
        command.Command = "UCon";
        MyXML->SetBooleanValue(key, true);
    } else {
        command.Command = "UCof";
        // The flag is cleared before the recording is stopped, so code that runs during the stop
        // already finds RecordAll off.
        MyXML->SetBooleanValue(key, false);
        stopContinuousRecording(UniqueID + input, name);
    }
    TessavaneSupport::TessavaneSendCommand(command);
    return true;
}
