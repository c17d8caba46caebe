#include "drivers/common/CameraDriver.h"

#include "app/cRetryTimer.h"

#include "base/Exceptions.h"
#include "base/KnownSecrets.h"
#include "base/URLCredentials.h"
#include "base/URLSecrets.h"
#include "app/Globals.h"
#include "app/Menus.h"

#include <QCoreApplication>
#include <QMenu>
#include "app/Preferences.h"
#include "app/UniqueID.h"
#include "drivers/common/ConnectionNotice.h"
#include "drivers/common/DeviceWindow.h"
#include "drivers/common/FrameClock.h"
#include "drivers/common/JPEGExtent.h"
#include "link/TessavaneSupport.h"
#include "link/TessavaneTargetModule.h"
#include "link/cTargetCommand.h"
#include "liveview/MonitorWindow.h"
#include "liveview/PictureManipulation.h"
#include "liveview/PictureManipulationClient.h"
#include "recording/MovieCapture.h"
#include "recording/cCaptureMovie.h"
#include "recording/cCaptureQueueIndex.h"
#include "recording/cSaveTimer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

cCameraDriver::cCameraDriver(int dropReportPeriod)
    : lane_(this, [this](cDecodeJob& job) { planDecode(job); },
            [this](cDecodeJob& job) {
                try {
                    runRoad(job);
                } catch (const std::exception& error) {
                    if (!frameRoadFailed(error))
                        throw;
                }
            },
            [this] { return std::shared_ptr<void>(weak_from_this().lock()); }, dropReportPeriod)
{
    lane_.ReportDropsAs([this] {
        return MyXML ? MyXML->GetStringValue(QStringLiteral("Name"), DefaultStreamName()) : DefaultStreamName();
    });
}

cCameraDriver::~cCameraDriver()
{
    KnownSecrets::Drop(this);
    detachMenuItem();
    if (MyMonitorWindow)
        MyMonitorWindow->ParentDevice.reset();
    if (MySetupWindow)
        MySetupWindow->DetachDevice();
}

const CXMLRef& cCameraDriver::record() const
{
    if (!MyXML)
        throw NilObjectException(QStringLiteral("camera driver used before its record was loaded"));
    return MyXML;
}

int32_t cCameraDriver::streamIndexOf(double stream)
{
    // Stream IDs lie far outside Int32; they saturate, which names no per-stream key.
    if (!(stream == stream))
        return 0;
    if (stream >= double(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (stream <= double(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return int32_t(stream);
}

// --- record, registries, windows ---

void cCameraDriver::LoadFromXML(const CXMLRef& recordIn)
{
    if (!recordIn)
        throw NilObjectException(QStringLiteral("LoadFromXML without a camera record"));
    MyXML = recordIn;
    if (!MyXML->ObjectExists(QStringLiteral("UniqueID")))
        MyXML->SetDoubleValue(QStringLiteral("UniqueID"), UniqueID::Next());
    UniqueID = MyXML->GetDoubleValue(QStringLiteral("UniqueID"));
    RegisterSecrets();

    const CamRef self = shared_from_this();
    registerStreams(self);

    attachMenuItem();
    applyConnectionSettings();

    for (size_t i = 0; i < myRecordingUnitID.size(); ++i) {
        const QString key = QStringLiteral("recUnitID") + QString::number(i);
        const double stored = MyXML->GetDoubleValue(key);
        if (stored != 0) {
            myRecordingUnitID[i] = stored;
        } else {
            myRecordingUnitID[i] = UniqueID::Next();
            MyXML->SetDoubleValue(key, myRecordingUnitID[i]);
            Globals::resavePreferencesAfterLoad = true;
        }
        MovieCapture::recordingUnitIndex[myRecordingUnitID[i]] = self;
    }

    if (MyXML->GetBooleanValue(QStringLiteral("SetupWindowVisible")))
        ShowSetupWindow();
    reopenMonitorWindows();
    if (MyXML->GetBooleanValue(QStringLiteral("Enabled")))
        startIfEnabled();
    else
        stayOff();
    SetupSaveTimer();
}

QString cCameraDriver::registryName() const
{
    return record()->GetStringValue(QStringLiteral("Name"));
}

void cCameraDriver::registerStreams(const CamRef& self)
{
    Globals::CamIndexByID[UniqueID] = self;
    for (const QString& name : IndexNames())
        Globals::CamIndexByName.SetValue(name, self);
}

void cCameraDriver::reopenMonitorWindows()
{
    if (MyXML->GetBooleanValue(QStringLiteral("ViewWindow1Visible")))
        ShowMonitorWindow(0, false);
}

void cCameraDriver::attachMenuItem()
{
    if (!menuItem_) {
        QMenu* menu = CamerasMenu();
        menuItem_ = new cCamMenuitem(menu);
        menuItem_->ParentCam = weak_from_this();
        if (menu)
            menu->addAction(menuItem_);
    }
    menuItem_->setText(MyXML->GetStringValue(QStringLiteral("Name")));
}

void cCameraDriver::detachMenuItem()
{
    if (menuItem_)
        menuItem_->Close();
    menuItem_ = nullptr;
}

bool cCameraDriver::GetEnabled() const
{
    return record()->GetBooleanValue(QStringLiteral("Enabled"));
}

bool cCameraDriver::GetStreamEnabled(double)
{
    return GetEnabled();
}

void cCameraDriver::SetStreamEnabled(double, bool on)
{
    SetEnabled(on);
}

void cCameraDriver::SetFPS(double) {}

void cCameraDriver::RegisterSecrets()
{
    if (!MyXML)
        return;
    QStringList secrets{MyXML->GetStringValue(QStringLiteral("UserID")),
                        MyXML->GetStringValue(QStringLiteral("Password"))};
    // A camera's URL or path: its user information and credentials, and where the driver says so every value
    // of its query.
    for (const char* key : {"Path", "URL"})
        secrets << URLCredentials::SecretsOf(MyXML->GetStringValue(QLatin1String(key)), queryValuesAreSecrets());
    KnownSecrets::Set(this, secrets);
}

void cCameraDriver::SetStatus(const QString& shown)
{
    // A status may quote a URL (a failure's words): it is shown, kept and sent to the server without secrets.
    const QString text = URLSecrets::Hidden(shown);
    LastStatus = text;
    if (MySetupWindow)
        MySetupWindow->ShowStatus(text);
    emit StatusShown(text);
}

QString cCameraDriver::LogSource() const
{
    const QString name = MyXML ? MyXML->GetStringValue(QStringLiteral("Name"), DefaultStreamName()) : DefaultStreamName();
    return LogSourceOf(name, UniqueID);
}

QString cCameraDriver::GetStreamName(double, int32_t& index)
{
    index = 0;
    return record()->GetStringValue(QStringLiteral("Name"), DefaultStreamName());
}

void cCameraDriver::ShowSetupWindow()
{
    if (deleted_)
        return;
    if (MySetupWindow) {
        MySetupWindow->show();
        MySetupWindow->raise();
        MySetupWindow->activateWindow();
        return;
    }
    cDeviceWindow* window = createDeviceWindow();
    MySetupWindow = window;
    window->Setup(MyXML, std::static_pointer_cast<cCameraDriver>(shared_from_this()));
}

void cCameraDriver::ShowMonitorWindow(int32_t index, bool refreshOnly)
{
    if (refreshOnly) {
        if (MyMonitorWindow) {
            MyMonitorWindow->Setup(index, MyXML);
            MyMonitorWindow->processingImmediateRefresh();
        }
        return;
    }
    if (deleted_)
        return;
    if (MyMonitorWindow) {
        MyMonitorWindow->show();
        MyMonitorWindow->raise();
        MyMonitorWindow->activateWindow();
        return;
    }
    auto* window = new MonitorWindow();
    MyMonitorWindow = window;
    *windowOpen_ = true;
    window->ParentDevice = weak_from_this();
    window->setWindowTitle(QStringLiteral("Monitor: ") + record()->GetStringValue(QStringLiteral("Name"), QStringLiteral("Unnamed")));
    MyXML->SetBooleanValue(QStringLiteral("ViewWindow1Visible"), true);
    window->Setup(0, MyXML);
    showFirstPicture(0, window);
}

void cCameraDriver::MonitorWindowClosed(int32_t)
{
    MyMonitorWindow = nullptr;
    *windowOpen_ = false;
    if (MyXML)
        MyXML->SetBooleanValue(QStringLiteral("ViewWindow1Visible"), false);
}

void cCameraDriver::SetupSaveTimer()
{
    if (RegularSaveTimer) {
        RegularSaveTimer->close();
        RegularSaveTimer.reset();
    }
    if (deleted_)
        return;
    const CXMLRef settings = record()->GetContainer(QStringLiteral("RegularSave"), 1);
    if (settings && settings->GetBooleanValue(QStringLiteral("Enabled")))
        RegularSaveTimer = std::make_unique<cSaveTimer>(weak_from_this(), UniqueID, settings);
}

void cCameraDriver::StopTakingFrames()
{
    framesStopped_ = true;
    lane_.DropWaiting();
}

bool cCameraDriver::FramesOnTheirWay() const
{
    return !roadsEnded_ && (lane_.Busy() || exportAsked_);
}

void cCameraDriver::EndFrameRoads()
{
    framesStopped_ = true;
    lane_.Stop();
    regionPending_ = false;
    roadsEnded_ = true;
}

void cCameraDriver::Delete()
{
    const auto keepAlive = shared_from_this();
    stopConnection();
    KnownSecrets::Drop(this);
    lane_.Stop();
    regionPending_ = false;
    if (RegularSaveTimer) {
        RegularSaveTimer->close();
        RegularSaveTimer.reset();
    }
    deleted_ = true;
    if (MyMonitorWindow)
        MyMonitorWindow->close();
    MyMonitorWindow = nullptr;
    *windowOpen_ = false;
    if (MySetupWindow)
        MySetupWindow->close();
    MySetupWindow = nullptr;
    detachMenuItem();
    Globals::UnregisterCamera(this);
    PictureManipulation::ForgetCamera(this);
    if (Globals::CamXML && MyXML)
        Globals::CamXML->removeContainer(MyXML);
    Globals::SavePreferences();
}

// --- the frame road ---

const cCameraDriver::RoadSettings& cCameraDriver::roadSettings()
{
    const CXMLRef& rec = record();
    if (roadSettings_.revision != rec->Revision()) {
        int32_t index = 0;
        roadSettings_.adjusted = PictureManipulation::ManipulationRequired(rec, 0);
        roadSettings_.preroll = rec->GetBooleanValue(QStringLiteral("DoPreroll0"));
        roadSettings_.name = rec->GetStringValue(QStringLiteral("Name"));
        roadSettings_.streamName = GetStreamName(0, index);
        roadSettings_.revision = rec->Revision();
    }
    return roadSettings_;
}

bool cCameraDriver::adjusted(int32_t index)
{
    return index == 0 ? roadSettings().adjusted : PictureManipulation::ManipulationRequired(record(), index);
}

void cCameraDriver::updateFrameRate(const QDateTime& arrival)
{
    if (!LastFrameCountAt.isValid()) {
        LastFrameCountAt = arrival;
        return;
    }
    const double elapsedSeconds = FrameClock::TotalSeconds(arrival) - FrameClock::TotalSeconds(LastFrameCountAt);
    const auto elapsed = static_cast<int64_t>(elapsedSeconds); // fraction dropped
    if (elapsed < FrameRateWindowSeconds()) {
        ++FrameCount;
    } else {
        FrameRate = int32_t(FrameCount / elapsed);
        LastFrameCountAt = arrival;
        FrameCount = 1;
    }
}

void cCameraDriver::KeepFrameBytes(QByteArrayView jpeg)
{
    // A window, a queued reply or the lane may still share an earlier frame's block: that one is left to
    // them and the next free one is written into, else a new block is taken.
    QByteArray block;
    for (auto it = frameBlocks_.begin(); it != frameBlocks_.end(); ++it) {
        if (it->isDetached()) {
            block = std::move(*it);
            frameBlocks_.erase(it);
            break;
        }
    }
    block.resize(jpeg.size());
    if (!jpeg.isEmpty())
        std::memcpy(block.data(), jpeg.data(), size_t(jpeg.size()));
    takeNewFrame(std::move(block));
}

void cCameraDriver::takeNewFrame(QByteArray jpeg)
{
    // The current frame's bytes (adjusted ones, where made) are served again until the new frame's road.
    if (!servedBeforeNewFrame_)
        servedBeforeNewFrame_ = std::move(LastData);
    LastData = std::move(jpeg);
}

void cCameraDriver::recycleFrameBlock(QByteArray block)
{
    // Enough for the frame on the road, the one decoding and the one waiting.
    constexpr size_t kKept = 4;
    if (!block.isNull() && frameBlocks_.size() < kKept)
        frameBlocks_.push_back(std::move(block));
}

namespace {

// A size or colour space no picture is taken in: the frame is refused from its header.
bool refusedFromHeader(cJPEGCodec::Refusal refusal)
{
    using Refusal = cJPEGCodec::Refusal;
    return refusal == Refusal::TooSmall || refusal == Refusal::TooLarge || refusal == Refusal::NoRGB;
}

} // namespace

bool cCameraDriver::frameAcceptable(QByteArrayView jpeg, int& width, int& height)
{
    codec_.Size(jpeg, width, height);
    return !refusedFromHeader(codec_.LastRefusal()); // told with the frame's refusal (tellRefusedPicture)
}

bool cCameraDriver::sizeAcceptable(int width, int height)
{
    return refusalTold(cJPEGCodec::SizeRefusal(width, height), width, height);
}

bool cCameraDriver::refusalTold(cJPEGCodec::Refusal refusal, int width, int height)
{
    if (!refusedFromHeader(refusal)) {
        loggedRefusal_ = cJPEGCodec::Refusal::None;
        return true;
    }
    if (refusal != loggedRefusal_) {
        loggedRefusal_ = refusal;
        tellSizeRefused(refusal, width, height);
    }
    return false;
}

void cCameraDriver::tellSizeRefused(cJPEGCodec::Refusal refusal, int width, int height)
{
    using Refusal = cJPEGCodec::Refusal;
    const QString name = MyXML ? MyXML->GetStringValue(QStringLiteral("Name"), DefaultStreamName()) : QString();
    const QString size = QString::number(width) + QLatin1Char('x') + QString::number(height);
    TessavaneSupport::writeLog(
        refusal == Refusal::TooLarge   ? name + QStringLiteral(": frame of ") + size + QStringLiteral(" beyond 7680x4320 dropped")
        : refusal == Refusal::TooSmall ? name + QStringLiteral(": frame of ") + size + QStringLiteral(" below 2x2 dropped")
                                       : name + QStringLiteral(": frame in a colour space without RGB form dropped"),
        QStringLiteral("tlRd"), LogSource());
}

QString cCameraDriver::WhyNoPicture(QByteArrayView jpeg)
{
    thread_local cJPEGCodec header;
    int width = 0, height = 0;
    const bool read = header.Size(jpeg, width, height);
    const QString size = QString::number(width) + QLatin1Char('x') + QString::number(height);
    switch (header.LastRefusal()) {
    case cJPEGCodec::Refusal::NotJPEG:
        return QStringLiteral("no JPEG header");
    case cJPEGCodec::Refusal::TooLarge:
        return QStringLiteral("a picture of ") + size + QStringLiteral(", beyond 7680x4320");
    case cJPEGCodec::Refusal::TooSmall:
        return QStringLiteral("a picture of ") + size + QStringLiteral(", below 2x2");
    case cJPEGCodec::Refusal::NoRGB:
        return QStringLiteral("a picture in CMYK colour, which has no RGB form");
    case cJPEGCodec::Refusal::None:
        break;
    }
    if (read && uint64_t(width) * uint64_t(height) > uint64_t(jpeg.size()) * PictureManipulation::kImpossiblePixelsPerJPEGByte)
        return QStringLiteral("a picture of ") + size + QStringLiteral(" claimed by fewer bytes than it needs");
    return DamagedWhy(width, height);
}

QString cCameraDriver::DamagedWhy(int width, int height)
{
    if (width <= 0 || height <= 0)
        return QStringLiteral("a picture, damaged or cut off");
    return QStringLiteral("a picture of ") + QString::number(width) + QLatin1Char('x') + QString::number(height)
           + QStringLiteral(", damaged or cut off");
}

void cCameraDriver::tellRefusedPicture(cDecodeLane& lane, int32_t index, QByteArrayView jpeg)
{
    const QString why = WhyNoPicture(jpeg);
    if (!lane.Refused(why))
        return; // counted in the lane's line
    int width = 0, height = 0;
    codec_.Size(jpeg, width, height);
    if (refusedFromHeader(codec_.LastRefusal()))
        tellSizeRefused(codec_.LastRefusal(), width, height);
    int32_t named = 0;
    TessavaneSupport::writeLog(
        cConnectionNotice::NoPictureLine(GetStreamName(index, named), QByteArrayLiteral("JPEG"), {}, jpeg.size(), why),
        QStringLiteral("tlBl"), LogSource());
}

void cCameraDriver::tellRefusedPicture(cDecodeLane& lane, int32_t index, const QByteArray& type, qint64 length,
                                       const QString& why)
{
    if (!lane.Refused(why))
        return; // counted in the lane's line
    int32_t named = 0;
    TessavaneSupport::writeLog(cConnectionNotice::NoPictureLine(GetStreamName(index, named), type, {}, length, why),
                               QStringLiteral("tlBl"), LogSource());
}

void cCameraDriver::GotImage()
{
    const auto keepAlive = weak_from_this().lock();
    if (framesStopped_) {
        // Quitting: the frame is not taken, and the current frame's bytes stay.
        if (servedBeforeNewFrame_)
            recycleFrameBlock(std::exchange(LastData, std::move(*servedBeforeNewFrame_)));
        servedBeforeNewFrame_.reset();
        return;
    }
    // LastData stays the current frame's until the new frame's road.
    cDecodeJob job;
    job.jpeg = std::exchange(LastData, servedBeforeNewFrame_ ? std::move(*servedBeforeNewFrame_) : QByteArray());
    servedBeforeNewFrame_.reset();
    job.serial = ++framesTaken_;
    if (!job.jpeg.isEmpty() && !frameAcceptable(job.jpeg, job.width, job.height)) {
        tellRefusedPicture(lane_, 0, job.jpeg);
        frameJudged(false, job.serial, job.jpeg);
        recycleFrameBlock(std::move(job.jpeg));
        return;
    }
    job.arrival = FrameClock::Now();
    job.judgeFirst = !job.jpeg.isEmpty() && !pictureWanted() && !exported();
    if (!deleted_ && (pictureWanted() || exported())) {
        // A frame without JPEG bytes is the one the driver holds as it comes, as decoded: its picture is made
        // off the event loop (on the helper's queue when it is adjusted, else by the decode workers).
        if (job.jpeg.isEmpty() && (job.held = heldFrame())) {
            job.width = job.held->Size().width();
            job.height = job.held->Size().height();
        }
        if (roadSettings().adjusted && (!job.jpeg.isEmpty() || job.held)) {
            // Its round trip may go to the helper's queue while the frame waits for its turn in the lane,
            // adjusted as the settings were when it came.
            PictureManipulation::AdjustmentOrder order =
                PictureManipulation::OrderFor(*this, 0, bool(MyMonitorWindow), &orderSettings_);
            job.answerBytes = PictureManipulation::AnswerBytes(
                order, job.jpeg.isEmpty() ? job.held->Size() : QSize(job.width, job.height));
            job.postRoundTrip = [order = std::move(order)](cDecodeJob& waiting) {
                using PictureManipulation::AdjustmentOrder;
                return PictureManipulation::RoundTripAhead::Post(
                    order, [jpeg = waiting.jpeg, held = waiting.held](const AdjustmentOrder& asked) {
                        return held ? PictureManipulation::HelperRoundTrip(asked, cHeldFrame::RowsOf(held))
                                    : PictureManipulation::HelperRoundTrip(asked, jpeg, QImage());
                    });
            };
        }
    }
    lane_.Submit(std::move(job));
}

bool cCameraDriver::pictureWanted()
{
    return MyMonitorWindow || MySetupWindow || roadSettings().preroll
           || MovieCapture::AmIRecording(UniqueID, roadSettings().streamName);
}

bool cCameraDriver::exported() const
{
    return Globals::gStreamSubscribers.count(UniqueID) != 0;
}

bool cCameraDriver::TakePicture(QByteArray picture)
{
    if (ChecksPictures()) {
        switch (PictureCheck.Check(picture, FrameClock::Now(), checkCodec_)) {
        case cImageSanityCheck::Verdict::Undecodable:
            return false;
        case cImageSanityCheck::Verdict::SizeRejected: {
            int32_t index = 0;
            TessavaneSupport::writeLog(GetStreamName(0, index)
                                           + QStringLiteral("Sane image size validation rejects image of size: ")
                                           + QString::number(picture.size())
                                           + QStringLiteral(" last image check size was: ")
                                           + QString::number(PictureCheck.lastSaneImageSize),
                                       QStringLiteral("tlBl"), LogSource());
            return false;
        }
        case cImageSanityCheck::Verdict::Accepted:
            break;
        }
    }
    takeNewFrame(std::move(picture));
    GotImage();
    return true;
}

void cCameraDriver::planDecode(cDecodeJob& job)
{
    if (deleted_)
        return;
    const RoadSettings& settings = roadSettings();
    const bool adjusting = settings.adjusted;
    // A frame without JPEG bytes goes off the event loop only when the driver held it as it came.
    if (job.jpeg.isEmpty() && !job.held)
        return;
    if (!job.jpeg.isEmpty() && (job.width <= 0 || job.height <= 0)) {
        job.verdict = false; // its header does not read
        return;
    }
    const bool wanted = pictureWanted();
    const bool exportedFrame = exported();
    if (adjusting) {
        // Nobody uses the picture: it is adjusted only if somebody asks.
        if (wanted || exportedFrame)
            planAdjustedFrame(job, exportedFrame);
        return;
    }
    if (wanted) {
        job.target = cDecodeJob::Target::Picture;
        if (spare_.isDetached() && !job.held) // a held frame's picture comes from its source's own blocks
            job.picture = std::move(spare_);
        return;
    }
    if (!exportedFrame)
        return; // nobody looks at this frame's pixels: the lane judges it, and it is decoded only if somebody asks
    // Only the export wants the pixels. A frame held as its source decoded it is packed straight into the
    // export, the export's one pass. A JPEG goes into the export only once it has decoded whole (its verdict),
    // its colours written straight there: never a frame that is no picture, and the region is never sized from
    // a header (a frame of another size than the export holds goes in from its road).
    const bool held = bool(job.held);
    if (!held) {
        job.target = cDecodeJob::Target::Picture;
        if (spare_.isDetached())
            job.picture = std::move(spare_);
        if (!export_ || exportSize_ != QSize(job.width, job.height))
            return;
    }
    if (!export_)
        export_ = std::make_unique<cSharedFrameExport>(UniqueID);
    export_->OpenFailureSubject = ExportOpenFailureSubject();
    export_->LogSource = LogSource();
    cSharedFrameExport::Result result = cSharedFrameExport::Result::Written;
    unsigned char* pixels = export_->PixelArea(job.width, job.height, roadSettings().name, result);
    if (!pixels)
        return; // logged; the road's export step tries again
    exportHoldsFrame_ = false; // the current frame's pixels are about to be overwritten
    regionPending_ = true;
    regionDecoded_ = false;
    regionAdjusted_ = false;
    regionWidth_ = job.width;
    regionHeight_ = job.height;
    // The worker clears the header just before it writes the pixels and writes it once they are in: the
    // export is never left with a header over pixels it does not describe, whenever the program ends, and
    // says it holds no frame no longer than the pixels take to write. A frame of another size goes at once:
    // the object may just have been sized for the new frame, below the one the header describes.
    if (exportSize_ != QSize(job.width, job.height))
        cSharedFrameExport::ClearHeader(pixels);
    job.region = pixels;
    job.target = cDecodeJob::Target::Region;
    job.pitch = job.width * 3;
    job.finish = [recording = MovieCapture::AmIRecording(UniqueID, roadSettings().streamName),
                  arrival = FrameClock::TotalSeconds(job.arrival)](cDecodeJob& taken) {
        if (taken.decoded)
            cSharedFrameExport::HeaderOf(taken.region, taken.width, taken.height, recording, arrival);
    };
}

void cCameraDriver::planAdjustedFrame(cDecodeJob& job, bool exported)
{
    QSize size(job.width, job.height);
    if (job.jpeg.isEmpty()) {
        if (!job.held)
            return; // nothing held when it came: never the source's frame of a later moment
        size = job.held->Size();
    }
    // A round trip posted while the frame waited was asked with the order it has.
    PictureManipulation::AdjustmentOrder order =
        job.roundTrip ? job.roundTrip->Order()
                      : PictureManipulation::OrderFor(*this, 0, bool(MyMonitorWindow), &orderSettings_);
    const QSize largest = PictureManipulation::LargestAdjustedSize(order, size);
    planAdjustment(job, std::move(order), job.held, LastAdjusted, windowOpen_);
    if (!exported || largest.isEmpty())
        return;
    // The server looks: the worker writes the adjusted picture into the export when it fits the area
    // mapped here, the export's one pass over its pixels; the road's export step then writes the header.
    if (!export_)
        export_ = std::make_unique<cSharedFrameExport>(UniqueID);
    export_->OpenFailureSubject = ExportOpenFailureSubject();
    export_->LogSource = LogSource();
    cSharedFrameExport::Result result = cSharedFrameExport::Result::Written;
    unsigned char* pixels = export_->PixelArea(largest.width(), largest.height(), roadSettings().name, result);
    if (!pixels)
        return; // logged; the road's export step tries again
    exportHoldsFrame_ = false;
    regionPending_ = true;
    regionDecoded_ = false;
    regionAdjusted_ = true;
    job.region = pixels;
    job.finish = [area = qint64(largest.width()) * largest.height() * 3,
                  recording = MovieCapture::AmIRecording(UniqueID, roadSettings().streamName),
                  arrival = FrameClock::TotalSeconds(job.arrival)](cDecodeJob& taken) {
        cAdjustedFrame& frame = *taken.adjusted;
        const QImage* picture = &frame.picture;
        switch (StandInFor(frame.outcome)) {
        case StandIn::Made:
            break;
        case StandIn::LastAdjusted:
            picture = &frame.kept.picture; // none when it was no longer fresh: the frame is skipped
            break;
        case StandIn::Plain:
            picture = taken.picture.isNull() ? &frame.source : &taken.picture;
            break;
        }
        if (picture->isNull() || qint64(picture->width()) * picture->height() * 3 > area)
            return;
        // The header goes while the pixels are replaced, and comes back describing them: a reader, or a
        // program that ends before this frame's road, never finds it over pixels of another size.
        cSharedFrameExport::ClearHeader(taken.region);
        frame.exported = cSharedFrameExport::PackRGB(*picture, taken.region);
        frame.exportedSize = picture->size();
        if (frame.exported)
            cSharedFrameExport::HeaderOf(taken.region, picture->width(), picture->height(), recording, arrival);
    };
}

cCameraDriver::StandIn cCameraDriver::StandInFor(PictureManipulation::AdjustOutcome outcome)
{
    using PictureManipulation::AdjustOutcome;
    switch (outcome) {
    case AdjustOutcome::Adjusted:
    case AdjustOutcome::TimedOut:
        return StandIn::Made;
    case AdjustOutcome::HeldBack:
        return StandIn::LastAdjusted;
    case AdjustOutcome::HelperUnavailable:
    case AdjustOutcome::Failed:
        break;
    }
    return StandIn::Plain;
}

uint64_t cCameraDriver::PlainPixels(const QByteArray& jpeg)
{
    thread_local cJPEGCodec header;
    int width = 0, height = 0;
    if (!header.Size(jpeg, width, height))
        return 0;
    // A real frame comes out at its size, however dark (a black 1080p frame is a few KB); only one whose header
    // claims more than any JPEG of its length can hold is refused.
    const uint64_t pixels = uint64_t(width) * uint64_t(height);
    return pixels <= uint64_t(jpeg.size()) * PictureManipulation::kImpossiblePixelsPerJPEGByte ? pixels : 0;
}

void cCameraDriver::planAdjustment(cDecodeJob& job, PictureManipulation::AdjustmentOrder order,
                                   std::shared_ptr<cHeldFrame> held, KeptAdjusted kept,
                                   std::shared_ptr<const std::atomic<bool>> windowOpen)
{
    using PictureManipulation::AdjustedPicture;
    job.adjusted.emplace();
    job.adjusted->kept = std::move(kept);
    // A round trip posted while the frame waited is taken up; otherwise it is made now.
    std::shared_ptr<PictureManipulation::RoundTripAhead> ahead = job.roundTrip;
    if (ahead) {
        order = ahead->Order();
        job.afterDecodeQueue = [ahead](std::function<void()> step) { ahead->Then(std::move(step)); };
    } else {
        job.afterDecodeQueue = [camera = order.camera](std::function<void()> request) {
            PictureManipulation::RunOnHelperQueue(std::move(request), camera);
        };
    }
    job.polishQueue = [](std::function<void()> step) { PictureManipulation::RunFinishing(std::move(step)); };
    auto shared = std::make_shared<const PictureManipulation::AdjustmentOrder>(std::move(order));
    // The helper's queue carries the round trip alone; what the program does to the picture it made (the
    // caption band, the re-encode) is done on the finishing threads, beside other cameras' pictures.
    job.afterDecode = [shared, ahead, held = std::move(held), windowOpen = std::move(windowOpen)](cDecodeJob& taken) {
        cAdjustedFrame& frame = *taken.adjusted;
        // A held frame's pixels go straight into the helper's region; its plain picture is made off the event
        // loop only when something may show it: the frame without its own adjusted picture (here), or the
        // monitor window, also one opened since the frame was planned (polish: this step runs on the event loop
        // when the answer was in before the frame's turn).
        AdjustedPicture made = ahead ? ahead->Take()
                               : held ? PictureManipulation::HelperRoundTrip(*shared, cHeldFrame::RowsOf(held))
                                      : PictureManipulation::HelperRoundTrip(*shared, taken.jpeg, QImage());
        if (held && made.outcome != PictureManipulation::AdjustOutcome::Adjusted)
            frame.source = held->Picture();
        frame.outcome = made.outcome;
        frame.profile = std::move(made.profile);
        switch (StandInFor(made.outcome)) {
        case StandIn::Made:
            frame.picture = std::move(made.picture);
            taken.polish = [shared, band = made.bandPending, held, windowOpen](cDecodeJob& polished) {
                cAdjustedFrame& f = *polished.adjusted;
                if (held && f.source.isNull() && (shared->profile || (windowOpen && *windowOpen)))
                    f.source = held->Picture();
                AdjustedPicture finished{std::move(f.picture), {}, std::move(f.profile), f.outcome, band};
                PictureManipulation::FinishAdjusted(*shared, finished);
                f.picture = std::move(finished.picture);
                f.data = std::move(finished.data);
                f.profile = std::move(finished.profile);
                f.outcome = finished.outcome;
            };
            return;
        case StandIn::LastAdjusted:
            // The last adjusted picture stands in only while fresh for this frame; past that the frame is
            // skipped rather than shown, exported or recorded with a picture of another time.
            if (frame.kept.picture.isNull() || !frame.kept.arrival.isValid()
                || frame.kept.arrival.msecsTo(taken.arrival) > kAdjustedFreshMs)
                frame.kept = {};
            return;
        case StandIn::Plain:
            break;
        }
        if (!frame.source.isNull() || taken.jpeg.isEmpty())
            return;
        // The plain picture stands in: the lane decodes it on its workers, never larger than the JPEG can hold.
        taken.target = cDecodeJob::Target::Picture;
        taken.maxPixels = PlainPixels(taken.jpeg);
    };
}

QImage cCameraDriver::TakeDecoded(cDecodeJob& job)
{
    QImage picture = job.target != cDecodeJob::Target::None ? std::move(job.picture) : QImage();
    if (!job.adjusted)
        return picture;
    job.adjusted->plain = std::move(picture);
    return {};
}

QImage cCameraDriver::TakeAdjusted(cDecodeJob::Adjusted& adjusted, QByteArray& data, std::optional<QVariantMap>& profile,
                                   KeptAdjusted& kept, const QDateTime& arrival, cDecodeLane& lane)
{
    const StandIn standIn = StandInFor(adjusted.outcome);
    if (!adjusted.taken) {
        adjusted.taken = true;
        profile = adjusted.profile;
        if (standIn == StandIn::Made && !adjusted.data.isEmpty())
            data = adjusted.data;
        else if (standIn == StandIn::LastAdjusted && !adjusted.kept.data.isEmpty())
            data = adjusted.kept.data;
        // Only an adjusted picture may stand in for later frames: never the time-out picture.
        if (adjusted.outcome == PictureManipulation::AdjustOutcome::Adjusted && !adjusted.picture.isNull())
            keepAdjusted(kept, KeptAdjusted{adjusted.picture, adjusted.data, arrival});
        if (standIn == StandIn::LastAdjusted) {
            // Another picture stood in for the frame, or it was skipped: the frame itself is lost.
            lane.CountDropped();
            if (adjusted.kept.picture.isNull())
                releaseStaleAdjusted();
        } else {
            adjusted.kept = {}; // not needed: the frame has a picture of its own
        }
    }
    switch (standIn) {
    case StandIn::Made:
        break;
    case StandIn::LastAdjusted:
        return adjusted.kept.picture;
    case StandIn::Plain:
        return adjusted.plain.isNull() ? adjusted.source : adjusted.plain;
    }
    return adjusted.picture;
}

void cCameraDriver::keepAdjusted(KeptAdjusted& kept, KeptAdjusted made)
{
    if (made.picture.isNull() || (kept.arrival.isValid() && made.arrival.isValid() && made.arrival < kept.arrival))
        return;
    kept = std::move(made);
    if (!keptExpiry_) {
        keptExpiry_ = new QTimer(this);
        keptExpiry_->setSingleShot(true);
        connect(keptExpiry_, &QTimer::timeout, this, [this] {
            if (releaseStaleAdjusted())
                keptExpiry_->start(int(kAdjustedFreshMs / 4));
        });
    }
    if (!keptExpiry_->isActive())
        keptExpiry_->start(int(kAdjustedFreshMs / 4));
}

void cCameraDriver::adoptAskedPicture(int32_t index, const PictureManipulation::AdjustedPicture& made,
                                      const QDateTime& arrival)
{
    if (index != 0 || !arrival.isValid() || arrival != StreamTimestamp || (adjusted_ && !CurrentImage.isNull()))
        return;
    CurrentImage = made.picture;
    if (!made.data.isEmpty())
        LastData = made.data;
}

bool cCameraDriver::KeepWhileFresh(KeptAdjusted& kept)
{
    if (!kept.picture.isNull() && !Fresh(kept))
        kept = {};
    return !kept.picture.isNull();
}

QByteArray cCameraDriver::KeptBytes(const KeptAdjusted& kept, int quality)
{
    return !kept.data.isEmpty() || kept.picture.isNull() ? kept.data : cJPEGCodec().Encode(kept.picture, quality);
}

bool cCameraDriver::releaseStaleAdjusted()
{
    return KeepWhileFresh(LastAdjusted);
}

const cCameraDriver::KeptAdjusted* cCameraDriver::keptFor(double, int& quality)
{
    quality = record()->GetIntegerValue(QStringLiteral("ReEncodeQuality0"), 40);
    return &LastAdjusted;
}

QByteArray cCameraDriver::FreshAdjustedData(double stream)
{
    int quality = 40;
    const KeptAdjusted* kept = keptFor(stream, quality);
    return kept && Fresh(*kept) ? KeptBytes(*kept, quality) : QByteArray();
}

void cCameraDriver::AskFreshAdjustedData(double stream, std::function<void(QByteArray)> done)
{
    int quality = 40;
    const KeptAdjusted* kept = keptFor(stream, quality);
    askKeptBytes(kept, quality, nullptr, std::move(done));
}

void cCameraDriver::askKeptBytes(const KeptAdjusted* kept, int quality, QObject* receiver,
                                 std::function<void(QByteArray)> done)
{
    if (!kept || !Fresh(*kept) || !kept->data.isEmpty()) {
        done(kept && Fresh(*kept) ? kept->data : QByteArray());
        return;
    }
    // A picture kept without bytes (made for a server on this machine, or by a driver whose frames are no
    // JPEG) is encoded beside the helper's other finishing work, never on the event loop.
    PictureManipulation::RunFinishing([picture = kept->picture, quality, camera = weak_from_this(),
                                       asker = QPointer<QObject>(receiver), askerGiven = receiver != nullptr,
                                       done = std::move(done)]() mutable {
        QByteArray bytes = cJPEGCodec().Encode(picture, quality);
        auto* app = QCoreApplication::instance();
        if (!app)
            return;
        QMetaObject::invokeMethod(
            app,
            [camera = std::move(camera), asker = std::move(asker), askerGiven, done = std::move(done),
             bytes = std::move(bytes)]() mutable {
                const auto alive = camera.lock();
                if (alive && !alive->IsDeleted() && (!askerGiven || asker))
                    done(std::move(bytes));
            },
            Qt::QueuedConnection);
    });
}

void cCameraDriver::answerTimedOut(double stream, const cDecodeLane& lane, QObject* receiver,
                                   std::function<void(QByteArray)> done)
{
    // A server on this machine reads adjusted pictures from the export, never from an answer: it gets the
    // camera's bytes as they came, which wait in the lane.
    if (TessavaneTargetModule::TessavaneIsLocalConnection && !lane.InFlightJPEG().isEmpty()) {
        done(lane.InFlightJPEG());
        return;
    }
    int quality = 40;
    const KeptAdjusted* kept = keptFor(stream, quality);
    askKeptBytes(kept, quality, receiver, [quality, done = std::move(done)](QByteArray bytes) {
        done(bytes.isEmpty() ? cJPEGCodec().Encode(PictureManipulation::TimeoutPicture(), quality) : std::move(bytes));
    });
}

bool cCameraDriver::Fresh(const KeptAdjusted& kept)
{
    if (kept.picture.isNull() || !kept.arrival.isValid())
        return false;
    const qint64 age = kept.arrival.msecsTo(FrameClock::Now());
    return age >= 0 && age <= kAdjustedFreshMs;
}

QImage cCameraDriver::FreshAdjusted(const KeptAdjusted& kept, QByteArray& data)
{
    if (!Fresh(kept))
        return {};
    if (!kept.data.isEmpty())
        data = kept.data;
    return kept.picture;
}

void cCameraDriver::runRoad(cDecodeJob& job)
{
    const auto keepAlive = weak_from_this().lock();
    // A frame decoded into the export is finished by this road's export step or not at all.
    struct RegionDone
    {
        bool& pending;
        ~RegionDone() { pending = false; }
    } regionDone{regionPending_};
    if (deleted_)
        return;
    const bool cameAsJPEG = !job.jpeg.isEmpty();
    // The lane has judged every frame that came as JPEG bytes, whoever looks at it.
    const std::optional<bool> verdict = job.verdict;
    if (verdict == false && cameAsJPEG)
        tellRefusedPicture(lane_, 0, job.jpeg);
    if (verdict)
        frameJudged(*verdict, job.serial, job.jpeg);
    if (verdict == false || deleted_) {
        // No picture: the frame before stays current, as it is everywhere.
        recycleFrameBlock(std::move(job.jpeg));
        return;
    }
    QByteArray served = std::exchange(LastData, std::move(job.jpeg));
    QByteArray own = std::exchange(lastAccepted_, LastData);
    // The bytes served for the previous frame are its own unless its adjustment made others.
    if (served.constData() != own.constData())
        recycleFrameBlock(std::move(served));
    recycleFrameBlock(std::move(own));
    regionDecoded_ = job.target == cDecodeJob::Target::Region && job.decoded;
    StreamTimestamp = job.arrival;
    updateFrameRate(StreamTimestamp);
    // A decoded picture is decoded into again when nobody else holds it; an adjusted one is never, and is let
    // go with its frame rather than kept for as long as the stream is adjusted. Nor is the picture of a frame
    // without JPEG bytes: its source makes the next one in blocks of its own, and a spare would keep one more.
    spare_ = adjusted_ || !cameAsJPEG ? QImage() : std::move(CurrentImage);
    CurrentImage = TakeDecoded(job);
    adjusted_ = std::move(job.adjusted);
    // What stands for an adjusted frame is settled now, whoever looks at it: the kept picture is refreshed,
    // and a frame that another picture stands in for, or that is skipped, is counted, even where only the
    // export's worker used it.
    if (adjusted_)
        GetImage(0);
    if (regionPending_ && regionAdjusted_ && adjusted_ && adjusted_->exported) {
        regionDecoded_ = true;
        regionWidth_ = adjusted_->exportedSize.width();
        regionHeight_ = adjusted_->exportedSize.height();
    }
    exportHoldsFrame_ = false;

    const bool preroll = roadSettings().preroll;
    if (preroll && PrerollBeforeMonitor())
        addToPreroll();
    if (MyMonitorWindow && prepareMonitorFrame(*MyMonitorWindow)) {
        // A skipped frame leaves the window's picture as it is.
        if (const QImage picture = GetImage(0); !picture.isNull() || !adjusted_)
            MyMonitorWindow->SetImage(picture, false);
        if (MyMonitorWindow)
            MyMonitorWindow->loadProfileData(LastProfileDictionary ? &*LastProfileDictionary : nullptr);
    }
    if (preroll && !PrerollBeforeMonitor() && !addToPreroll() && prerollNilEndsFrame())
        return;
    if (MySetupWindow)
        MySetupWindow->DisplayImage(GetImage(0));
    const QString name = roadSettings().streamName;
    if (MovieCapture::AmIRecording(UniqueID, name))
        MovieCapture::ProcessCaptureQueue(UniqueID, name, GetImage(0));
    // An adjusted frame with no picture (skipped) is not exported: the export keeps the frame before.
    if (Globals::gStreamSubscribers.count(UniqueID) && !(adjusted_ && CurrentImage.isNull()) && exportFrame())
        Globals::manageStreamSubscriptions(UniqueID, QByteArray());
    emit FrameProcessed();
}

bool cCameraDriver::exportFrame()
{
    if (!regionPending_)
        return updateSharedMemory();
    regionPending_ = false;
    if (!export_)
        return false;
    if (!regionDecoded_ && regionAdjusted_)
        return updateSharedMemory(); // the adjusted picture did not fit the area, or there is none
    if (!regionDecoded_ && !CurrentImage.isNull())
        return updateSharedMemory(); // decoded, not packed: written from its picture
    if (!regionDecoded_) {
        export_->CopyFailed();
        return false;
    }
    // The worker wrote the header after the pixels: written again here, a reader keyed on its write time would
    // take the frame for two.
    export_->Holds(regionWidth_, regionHeight_);
    exportSize_ = QSize(regionWidth_, regionHeight_);
    // An adjusted picture in the export is no source for the frame's own picture: only a plain one is.
    exportHoldsFrame_ = !regionAdjusted_;
    return true;
}

bool cCameraDriver::prepareMonitorFrame(MonitorWindow& window)
{
    // The frame as it came: LastData may hold its adjusted bytes already.
    window.unprocessedData = lastAccepted_;
    return true;
}

bool cCameraDriver::addToPreroll()
{
    const QImage picture = GetImage(0);
    if (picture.isNull())
        return false;
    RotateIntoPreroll(preRollBuffer, picture, record()->GetIntegerValue(QStringLiteral("prerollFrameCount0"), 10));
    return true;
}

void cCameraDriver::RotateIntoPreroll(std::vector<QImage>& ring, const QImage& picture, int64_t frames, int32_t* step,
                                      int32_t stepBase)
{
    auto reached = [&](int32_t offset) {
        if (step)
            *step = stepBase + offset;
    };
    reached(0);
    const qint64 fitting = std::max<qint64>(1, kMaxPrerollBytes / std::max<qint64>(1, picture.sizeInBytes()));
    const int32_t highest = int32_t(std::min<qint64>({frames, kMaxPrerollFrames, fitting - 1}));
    if (highest < 0) {
        ring.clear(); // no slot to rotate
        return;
    }
    ring.resize(size_t(highest) + 1);
    std::rotate(ring.rbegin(), ring.rbegin() + 1, ring.rend());
    reached(1);
    QImage& slot = ring.front();
    if (slot.isNull() || slot.size() != picture.size() || slot.format() != picture.format()) {
        reached(2);
        slot = picture.copy();
        return;
    }
    reached(3);
    // Same size: copy into the slot's own pixels (detaches only when recording still holds them).
    const qsizetype rowBytes = std::min(slot.bytesPerLine(), picture.bytesPerLine());
    for (int y = 0; y < picture.height(); ++y)
        std::memcpy(slot.scanLine(y), picture.constScanLine(y), size_t(rowBytes));
}

std::vector<QImage> cCameraDriver::getPreRollImages(int32_t)
{
    return preRollBuffer;
}

QImage cCameraDriver::GetImage(double stream)
{
    if (!CurrentImage.isNull())
        return CurrentImage;
    const int32_t index = streamIndexOf(stream);
    if (adjusted(index)) {
        // What stands for the frame was decided off the event loop (its plain picture decoded there too).
        if (adjusted_ && index == 0) {
            CurrentImage = TakeAdjusted(*adjusted_, LastData, LastProfileDictionary, LastAdjusted, StreamTimestamp, lane_);
            return CurrentImage;
        }
        // A frame nobody wanted adjusted on its way: the newest adjusted picture while fresh, else none; its
        // plain picture is never decoded on the event loop.
        if (index == 0)
            CurrentImage = FreshAdjusted(LastAdjusted, LastData);
        return CurrentImage;
    }
    if (exportHoldsFrame_ && export_)
        CurrentImage = exportedPicture();
    else if (!LastData.isEmpty())
        CurrentImage = codec_.Decode(LastData, &spare_);
    return CurrentImage;
}

QImage cCameraDriver::exportedPicture()
{
    return exportHoldsFrame_ && export_ ? export_->ReadPicture(&spare_) : QImage();
}

std::optional<bool> cCameraDriver::writeIntoExport(cSharedFrameExport& out, bool recording, double arrivalTotalSeconds,
                                                   const QString& cameraName)
{
    // A frame without JPEG bytes exports the driver's current picture.
    if (LastData.isEmpty())
        return std::nullopt;
    return out.WriteJPEG(codec_, LastData, recording, arrivalTotalSeconds, cameraName)
           == cSharedFrameExport::Result::Written;
}

QByteArray cCameraDriver::GetImageData(double stream)
{
    // The picture is made first only when it brings bytes of its own: the frame's adjusted picture, or the
    // newest one while fresh; otherwise the bytes stay the frame's as received.
    if (CurrentImage.isNull() && adjusted(streamIndexOf(stream)) && (adjusted_ || Fresh(LastAdjusted)))
        GetImage(0);
    return LastData;
}

void cCameraDriver::AskImageData(double stream, QObject* receiver, std::function<void(QByteArray)> done)
{
    QByteArray data = GetImageData(stream);
    // The first frame is still on its way (a large adjusted one can take a second): its road gives the bytes.
    if (data.isEmpty() && FrameInFlight()) {
        afterNextRoad(
            [this](QObject* context, std::function<void()> fire) {
                return connect(this, &cCameraDriver::FrameProcessed, context, std::move(fire), Qt::QueuedConnection);
            },
            receiver,
            [camera = weak_from_this(), stream, asker = QPointer<QObject>(receiver), askerGiven = receiver != nullptr,
             done = std::move(done)]() mutable {
                const auto alive = camera.lock();
                if (!alive || alive->IsDeleted() || (askerGiven && !asker))
                    return;
                // Still nothing through the road at the helper's reply time-out (the helper takes longer over the
                // frame): the ask gets the time-out's answer, never nothing.
                if (alive->GetImageData(stream).isEmpty() && alive->adjusted(streamIndexOf(stream)))
                    alive->answerTimedOut(stream, alive->lane_, asker.data(), std::move(done));
                else
                    alive->answerImageData(stream, asker.data(), std::move(done));
            });
        return;
    }
    answerImageData(stream, receiver, std::move(done));
}

void cCameraDriver::answerImageData(double stream, QObject* receiver, std::function<void(QByteArray)> done)
{
    QByteArray data = GetImageData(stream);
    askStreamData(std::move(data), lastAccepted_, plainStandsIn(adjusted_, CurrentImage), 0, LastAdjusted,
                  StreamTimestamp, adjusted(streamIndexOf(stream)), &orderSettings_, receiver, std::move(done));
}

bool cCameraDriver::plainStandsIn(const std::optional<cDecodeJob::Adjusted>& adjusted, const QImage& current)
{
    return adjusted && adjusted->taken && StandInFor(adjusted->outcome) == StandIn::Plain && !current.isNull();
}

void cCameraDriver::afterNextRoad(const RoadWatch& watchRoad, QObject* receiver, std::function<void()> then)
{
    // Once, on whichever comes first: the road's signal, or the helper's reply time-out (a frame the lane
    // dropped never comes).
    struct Once
    {
        std::function<void()> then;
        QMetaObject::Connection road;
    };
    auto once = std::make_shared<Once>();
    once->then = std::move(then);
    auto fire = [once] {
        QObject::disconnect(once->road);
        if (auto then = std::exchange(once->then, nullptr))
            then();
    };
    QObject* context = receiver ? receiver : this;
    once->road = watchRoad(context, fire);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(PictureManipulation::ReplyWait());
    QTimer::singleShot(wait, context, fire);
}

void cCameraDriver::askStreamData(QByteArray data, const QByteArray& own, bool plainStandsIn, int32_t index,
                                  KeptAdjusted& kept, QDateTime arrival, bool adjustmentWanted,
                                  PictureManipulation::OrderSettings* settings, QObject* receiver,
                                  std::function<void(QByteArray)> done)
{
    // Bytes the stream's adjustment made (this frame's, the newest while fresh, the time-out picture's) are
    // served as they are, and so is the frame as it came where its plain picture is what stands in for it.
    // The frame's own bytes are never served for a server on another machine otherwise: the frame is
    // adjusted for the ask. A server on this machine reads the adjusted picture from the export.
    const bool ownBytes = !data.isEmpty() && data.constData() == own.constData();
    if (!ownBytes || plainStandsIn || !adjustmentWanted) {
        done(std::move(data));
        return;
    }
    PictureManipulation::AdjustmentOrder order = PictureManipulation::OrderFor(*this, index, false, settings);
    if (!order.reencode) {
        done(std::move(data));
        return;
    }
    adjustForAsk(std::move(order), std::move(data), QImage(), kept, std::move(arrival), receiver, std::move(done));
}

void cCameraDriver::AskImageDataOf(const CamRef& camera, double stream, QObject* receiver,
                                   std::function<void(QByteArray)> asked)
{
    // The bytes leave the program as a JPEG file or reply: a picture whose camera left out its end marker gets
    // one, as strict readers refuse it without.
    auto done = [asked = std::move(asked)](QByteArray jpeg) { asked(cJPEGExtent::Closed(std::move(jpeg))); };
    if (auto* driver = dynamic_cast<cCameraDriver*>(camera.get()))
        driver->AskImageData(stream, receiver, std::move(done));
    else if (camera)
        done(camera->GetImageData(stream));
}

void cCameraDriver::adjustOnQueue(PictureManipulation::AdjustmentOrder order, QByteArray jpeg, QImage picture,
                                  QObject* receiver, KeptAdjusted* kept, QDateTime arrival,
                                  std::function<void(PictureManipulation::AdjustedPicture)> made,
                                  std::chrono::steady_clock::time_point deadline)
{
    using PictureManipulation::AdjustOutcome;
    order.ask = true;
    if (deadline == std::chrono::steady_clock::time_point{})
        deadline = std::chrono::steady_clock::now() + PictureManipulation::kReplyTimeout;
    const int32_t index = order.index;
    PictureManipulation::AdjustOnHelperQueue(
        order, jpeg, picture, index, this,
        [camera = weak_from_this(), asker = QPointer<QObject>(receiver), askerGiven = receiver != nullptr,
         kept, arrival, deadline, order, jpeg, picture,
         made = std::move(made)](PictureManipulation::AdjustedPicture adjusted) mutable {
            // kept: the camera's own, and the camera lives while this runs.
            const auto alive = camera.lock();
            if (!alive || alive->IsDeleted() || (askerGiven && !asker))
                return;
            if (adjusted.outcome == AdjustOutcome::HeldBack && !(kept && Fresh(*kept))) {
                // A helper being restarted or replaced: the ask waits its turn, up to the reply time-out.
                if (std::chrono::steady_clock::now() < deadline) {
                    QTimer::singleShot(20, alive.get(), [camera, asker, askerGiven, kept, arrival, deadline,
                                                         order = std::move(order), jpeg = std::move(jpeg),
                                                         picture = std::move(picture), made = std::move(made)]() mutable {
                        const auto again = camera.lock();
                        if (!again || again->IsDeleted() || (askerGiven && !asker))
                            return;
                        again->adjustOnQueue(std::move(order), std::move(jpeg), std::move(picture), asker.data(),
                                             kept, arrival, std::move(made), deadline);
                    });
                    return;
                }
                adjusted.outcome = AdjustOutcome::TimedOut;
                adjusted.picture = PictureManipulation::TimeoutPicture();
                if (order.reencode)
                    adjusted.data = cJPEGCodec().Encode(adjusted.picture, order.quality);
            }
            if (adjusted.outcome == AdjustOutcome::Adjusted && kept) {
                alive->keepAdjusted(*kept, KeptAdjusted{adjusted.picture, adjusted.data, arrival});
                alive->adoptAskedPicture(order.index, adjusted, arrival);
            }
            made(std::move(adjusted));
        });
}

void cCameraDriver::adjustForAsk(PictureManipulation::AdjustmentOrder order, QByteArray jpeg, QImage picture,
                                 KeptAdjusted& kept, QDateTime arrival, QObject* receiver,
                                 std::function<void(QByteArray)> done)
{
    const int quality = order.quality;
    adjustOnQueue(std::move(order), jpeg, picture, receiver, &kept, std::move(arrival),
                  [this, jpeg, picture, quality, kept = &kept, asker = QPointer<QObject>(receiver),
                   done = std::move(done)](PictureManipulation::AdjustedPicture made) mutable {
                      // kept: the camera's own, and the camera lives while this runs.
                      const StandIn standIn = StandInFor(made.outcome);
                      if (standIn == StandIn::Made && !made.data.isEmpty())
                          done(std::move(made.data));
                      else if (standIn == StandIn::LastAdjusted)
                          askKeptBytes(kept, quality, asker.data(), std::move(done)); // fresh: it stood in
                      else if (!jpeg.isEmpty())
                          done(jpeg); // the frame as it came
                      else
                          done(picture.isNull() ? QByteArray() : cJPEGCodec().Encode(picture, quality));
                  });
}

void cCameraDriver::AskImage(double stream, QObject* receiver, std::function<void(QImage)> done)
{
    askStreamPicture(streamIndexOf(stream), lastAccepted_, adjustedPictureMade(), adjusted(streamIndexOf(stream)),
                     [this, stream] { return GetImage(stream); }, LastAdjusted, StreamTimestamp, receiver, std::move(done));
}

void cCameraDriver::AskImageOf(const CamRef& camera, double stream, QObject* receiver,
                               std::function<void(QImage)> done)
{
    if (auto* driver = dynamic_cast<cCameraDriver*>(camera.get()))
        driver->AskImage(stream, receiver, std::move(done));
    else if (camera)
        done(camera->GetImage(stream));
}

bool cCameraDriver::adjustedPictureMade() const
{
    // A skipped frame's (no picture stood in for it) is not: an ask adjusts it.
    return (adjusted_ && !(adjusted_->taken && CurrentImage.isNull())) || Fresh(LastAdjusted)
           || (!CurrentImage.isNull() && CurrentImage.cacheKey() == LastAdjusted.picture.cacheKey());
}

void cCameraDriver::askStreamPicture(int32_t index, QByteArray jpeg, bool made, bool adjustmentWanted,
                                     const std::function<QImage()>& current, KeptAdjusted& kept, QDateTime arrival,
                                     QObject* receiver, std::function<void(QImage)> done)
{
    if (!adjustmentWanted || made) {
        done(current());
        return;
    }
    QImage plain;
    if (jpeg.isEmpty()) {
        plain = current();
        if (plain.isNull()) {
            done(plain); // no frame yet
            return;
        }
    }
    // Its bytes are made too where a server on another machine wants them: the picture is kept for the
    // stream's later frames and asks.
    askAdjusted(PictureManipulation::OrderFor(*this, index, false), std::move(jpeg), std::move(plain), receiver, &kept,
                std::move(arrival),
                [done = std::move(done)](PictureManipulation::AdjustedPicture adjusted) { done(std::move(adjusted.picture)); });
}

void cCameraDriver::askAdjusted(PictureManipulation::AdjustmentOrder order, QByteArray jpeg, QImage plain,
                                QObject* receiver, KeptAdjusted* kept, QDateTime arrival,
                                std::function<void(PictureManipulation::AdjustedPicture)> done)
{
    adjustOnQueue(std::move(order), jpeg, plain, receiver, kept, std::move(arrival),
                  [camera = weak_from_this(), asker = QPointer<QObject>(receiver), askerGiven = receiver != nullptr,
                   jpeg, plain, kept, done = std::move(done)](PictureManipulation::AdjustedPicture adjusted) mutable {
                      // kept: the camera's own, and the camera lives while this runs.
                      switch (StandInFor(adjusted.outcome)) {
                      case StandIn::Made:
                          break;
                      case StandIn::LastAdjusted:
                          adjusted.picture = kept ? kept->picture : QImage();
                          break;
                      case StandIn::Plain:
                          if (plain.isNull() && !jpeg.isEmpty()) {
                              // The frame as it came, decoded where frames are decoded.
                              cDecodeLane::DecodeOnWorkers(
                                  jpeg, PlainPixels(jpeg),
                                  [camera, asker, askerGiven, adjusted = std::move(adjusted),
                                   done = std::move(done)](QImage picture) mutable {
                                      const auto alive = camera.lock();
                                      if (!alive || alive->IsDeleted() || (askerGiven && !asker))
                                          return;
                                      adjusted.picture = std::move(picture);
                                      done(std::move(adjusted));
                                  });
                              return;
                          }
                          adjusted.picture = plain;
                          break;
                      }
                      done(std::move(adjusted));
                  });
}

bool cCameraDriver::RefreshPicture(int32_t index, QByteArray jpeg, QImage picture, QObject* receiver,
                                   std::function<void(QImage, QVariantMap)> done)
{
    if (jpeg.isEmpty() && picture.isNull())
        return false;
    // The settings as they are now, statistics included, whether or not any adjustment is on. Nothing stands
    // in for a refresh caught by a helper's restart: it is asked again, as any ask is, until it gets an
    // answer or the helper's time is up; then it is skipped (no picture), as a frame is that has no fresh
    // picture to stand in, never the time-out picture.
    // JPEG bytes go as they are, even beside a picture.
    if (!jpeg.isEmpty())
        picture = QImage();
    askAdjusted(PictureManipulation::OrderFor(*this, index, true), std::move(jpeg), std::move(picture), receiver,
                nullptr, QDateTime(),
                [done = std::move(done)](PictureManipulation::AdjustedPicture made) {
                    if (made.outcome == PictureManipulation::AdjustOutcome::TimedOut)
                        made.picture = QImage();
                    done(std::move(made.picture), made.profile ? *made.profile : QVariantMap());
                });
    return true;
}

bool cCameraDriver::updateSharedMemory()
{
    if (roadsEnded_)
        return false; // quitting: the export keeps the last frame noticed
    if (regionPending_)
        return false; // the next frame is going into the export; its road writes and notices it
    if (roadSettings().adjusted && !adjustedPictureMade()) {
        exportWhenAdjusted(); // the export never holds the plain picture of an adjusted stream
        return false;
    }
    return writeExport();
}

bool cCameraDriver::writeExport()
{
    if (!export_)
        export_ = std::make_unique<cSharedFrameExport>(UniqueID);
    export_->OpenFailureSubject = ExportOpenFailureSubject();
    export_->LogSource = LogSource();
    const RoadSettings& settings = roadSettings();
    const bool recording = MovieCapture::AmIRecording(UniqueID, settings.streamName);
    const double arrival = StreamTimestamp.isValid() ? FrameClock::TotalSeconds(StreamTimestamp) : 0.0;
    const QString& name = settings.name;
    if (CurrentImage.isNull() && !exportHoldsFrame_ && !settings.adjusted) {
        // Nobody has asked for this frame's picture: it goes straight into the export, the one pass over
        // its pixels; a later GetImage of the frame copies it back out instead of making it again.
        if (const std::optional<bool> written = writeIntoExport(*export_, recording, arrival, name)) {
            exportHoldsFrame_ = *written;
            exportSize_ = QSize();
            return exportHoldsFrame_;
        }
    }
    if (CurrentImage.isNull())
        CurrentImage = GetImage(0);
    if (CurrentImage.isNull())
        return false;
    const bool written = export_->Write(CurrentImage, recording, arrival, name) == cSharedFrameExport::Result::Written;
    exportSize_ = written ? CurrentImage.size() : QSize();
    return written;
}

void cCameraDriver::exportWhenAdjusted()
{
    if (exportAsked_)
        return;
    exportAsked_ = true;
    const QDateTime arrival = StreamTimestamp;
    AskImage(0, nullptr, [this, arrival](QImage picture) {
        exportAsked_ = false;
        // A later frame has reached (or is on its way into) the export meanwhile, or the roads have ended
        // (the helper may be gone, and what came back the plain picture).
        if (roadsEnded_ || picture.isNull() || StreamTimestamp != arrival || regionPending_ || !Globals::gStreamSubscribers.count(UniqueID))
            return;
        CurrentImage = std::move(picture);
        if (writeExport())
            Globals::manageStreamSubscriptions(UniqueID, QByteArray());
    });
}

void cCameraDriver::showFirstPicture(double stream, MonitorWindow* window)
{
    AskImage(stream, window, [window = QPointer<MonitorWindow>(window)](QImage picture) {
        // A frame's road may have shown a newer picture meanwhile.
        if (window && window->CurrentImage.isNull())
            window->SetImage(picture, false);
    });
}

// --- continuous recording ---

bool cCameraDriver::manageAutoRecord(bool start, double, const QString& reason)
{
    cTargetCommand command;
    command.TargetClassType = "Unit";
    command.TargetClassID = myRecordingUnitID[0];
    const QString name = record()->GetStringValue(QStringLiteral("Name"), DefaultStreamName());
    if (start) {
        // Stored and announced only once a segment records: a switch that starts nothing is refused.
        if (!MovieCapture::AutoConstantCapture(name, 0, MyXML, reason, false))
            return false;
        command.Command = "UCon";
        MyXML->SetBooleanValue(QStringLiteral("RecordAll0"), true);
    } else {
        command.Command = "UCof";
        MyXML->SetBooleanValue(QStringLiteral("RecordAll0"), false);
        stopContinuousRecording(UniqueID, name);
    }
    TessavaneSupport::TessavaneSendCommand(command);
    return true;
}

void cCameraDriver::stopContinuousRecording(double streamID, const QString& name)
{
    auto& queue = MovieCapture::ActiveCaptures;
    for (size_t i = 0; i < queue.size(); ++i) {
        if (queue[i]->StreamID != streamID || queue[i]->StreamName.compare(name, Qt::CaseInsensitive) != 0)
            continue;
        if (const auto movie = MovieCapture::GetMovie(streamID, queue[i]->MovieName))
            movie->Close(true);
        // An entry whose movie is gone is removed all the same.
        queue.erase(queue.begin() + qsizetype(i));
        break;
    }
}

double cCameraDriver::getRecordUnitID(int32_t)
{
    return myRecordingUnitID[0];
}

cRetryTimer* cCameraDriver::newTimer(int period)
{
    auto* timer = new cRetryTimer(this);
    timer->Parent = weak_from_this();
    timer->SetPeriod(period);
    timer->SetMode(cRetryTimer::ModeSingle);
    return timer;
}

void cCameraDriver::dropTimer(QPointer<cRetryTimer>& timer)
{
    if (!timer)
        return;
    timer->SetMode(cRetryTimer::ModeOff);
    timer->Parent.reset();
    // It may be the timer whose firing runs this very call: let it go once that call has returned.
    timer->deleteLater();
    timer = nullptr;
}
