// The driver core shared by every camera driver: the camera record and the registries, the frame road
// (arrival time, frame rate, decode-once picture, monitor window, pre-roll ring, device window, capture
// queue, shared-memory export and frame notice), the continuous-recording switch, the windows and the
// periodic snapshot timer. A driver class adds its protocol and fills the variation points below.
#pragma once

#include "app/iCamInterface.h"
#include "drivers/common/DecodeLane.h"
#include "drivers/common/ImageSanityCheck.h"
#include "drivers/common/JPEGCodec.h"
#include "drivers/common/SharedFrameExport.h"
#include "liveview/PictureManipulationClient.h"

#include <QByteArray>
#include <QDateTime>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <optional>
#include <vector>

class MonitorWindow;
class cDeviceWindow;
class cSaveTimer;
class cCamMenuitem;

class cRetryTimer;

class cCameraDriver : public QObject, public iCamInterface, public std::enable_shared_from_this<cCameraDriver>
{
    Q_OBJECT
public:
    // A larger "prerollFrameCount" is taken as this many (the key can come from the network), and the ring
    // never holds more decoded pixels than kMaxPrerollBytes, whatever the frame size.
    static constexpr int kMaxPrerollFrames = 10'000;
    static constexpr qint64 kMaxPrerollBytes = qint64(512) << 20;
    // A stream's newest adjusted picture, its re-encoded bytes (empty: none were made) and its frame's
    // arrival: what stands for a frame a helper's restart, replacement or hang caught, and what GetImage serves for a frame
    // that was not adjusted on its way. Refreshed wherever an adjusted picture of the stream is made.
    using KeptAdjusted = cKeptAdjusted;
    // How long a kept adjusted picture may stand in for a newer frame's; it is let go once older.
    static constexpr qint64 kAdjustedFreshMs = 2000;

    ~cCameraDriver() override;

    // --- iCamInterface: the parts every single-stream driver shares ---
    QImage GetImage(double stream) override;
    void LoadFromXML(const CXMLRef& record) override;
    void ShowSetupWindow() override;
    int32_t GetStreamCount() override { return 1; }
    void ShowMonitorWindow(int32_t index, bool refreshOnly) override;
    QString GetStatus() override { return LastStatus; }
    void MonitorWindowClosed(int32_t index) override;
    CXMLRef GetXML() override { return MyXML; }
    QString GetStreamName(double stream, int32_t& index) override;
    QByteArray GetImageData(double stream) override;
    bool GetStreamEnabled(double stream) override;
    void SetFPS(double fps) override;
    bool manageAutoRecord(bool start, double unitID, const QString& reason) override;
    double getRecordUnitID(int32_t index) override;
    std::vector<QImage> getPreRollImages(int32_t index) override;

    // The stream's current JPEG bytes for a reply to the server (snapshot, subscription) or the periodic
    // file, handed to `done`. Where adjusted bytes belong (a server on another machine) and the current ones
    // are the frame's as received while its plain picture is not what stands in for it, the frame is
    // adjusted on the helper's queue and `done` runs on the event loop once it is back; while the first frame
    // is still on its way, once its road has run (an adjusted stream's road not run by the helper's reply
    // time-out: answerTimedOut); otherwise at once, with GetImageData. A later `done` never runs once the
    // camera is deleted or `receiver` (when given) is gone.
    virtual void AskImageData(double stream, QObject* receiver, std::function<void(QByteArray)> done);
    // A driver's AskImageData; any other camera's GetImageData at once. Bytes that end inside a scan's data
    // (a picture whose end marker its camera left out) get one put after them.
    static void AskImageDataOf(const CamRef& camera, double stream, QObject* receiver,
                               std::function<void(QByteArray)> done);
    // The stream's current picture as its adjustments make it, handed to `done`: at once (GetImage) when it
    // needs none or the frame's adjusted picture is made or a fresh one stands in; otherwise the frame is
    // adjusted on the helper's queue and `done` runs on the event loop once it is back, with what StandInFor
    // puts in place of a frame the helper made nothing for. A later `done` never runs once the camera is
    // deleted or `receiver` (when given) is gone.
    virtual void AskImage(double stream, QObject* receiver, std::function<void(QImage)> done);
    // A driver's AskImage; any other camera's GetImage at once.
    static void AskImageOf(const CamRef& camera, double stream, QObject* receiver, std::function<void(QImage)> done);
    // The bytes of the stream's kept adjusted picture while it may still stand in for the current frame's
    // (encoded at the stream's quality when it has none); empty otherwise.
    QByteArray FreshAdjustedData(double stream);
    // The same, handed to `done` on the event loop: a kept picture without bytes is encoded off it
    // (askKeptBytes).
    void AskFreshAdjustedData(double stream, std::function<void(QByteArray)> done);
    bool RefreshPicture(int32_t index, QByteArray jpeg, QImage picture, QObject* receiver,
                        std::function<void(QImage, QVariantMap)> done) override;

    bool GetEnabled() const;
    void SetStreamEnabled(double stream, bool on);
    void SetStatus(const QString& text);
    // What this camera's log lines are limited under: its own, even beside a camera of the same name.
    QString LogSource() const;
    QString LogSource() override { return std::as_const(*this).LogSource(); }
    void SetupSaveTimer();
    // Copies a received frame's bytes into LastData for GotImage, into a block of an earlier frame when
    // nobody holds it any more.
    void KeepFrameBytes(QByteArrayView jpeg);
    // Sends the frame just put in LastData down the road; called once per received frame. A JPEG is
    // decoded on a worker thread first (as far as the frame's users need it) and its road runs on the
    // event loop afterwards; until then LastData and CurrentImage stay the previous frame's.
    void GotImage();
    // A received picture for the road. When the driver checks its pictures (ChecksPictures), one that fails
    // the picture check is dropped here and never becomes the current frame (a size that strayed is logged
    // under the stream's name). True when the picture went on to the road.
    bool TakePicture(QByteArray picture);
    // A frame has been taken and its road has not run yet.
    bool FrameInFlight() const { return lane_.Busy(); }
    // Writes the current frame into the stream's shared-memory export; true only when it was written.
    bool updateSharedMemory();
    // At quit, before the helper goes: no frame is taken from now on and those waiting for their turn are
    // dropped; the frames already on their way go on through their roads, adjusted by the helper.
    virtual void StopTakingFrames();
    // Frames still on their way through a road, or an export waiting for its adjusted picture.
    virtual bool FramesOnTheirWay() const;
    // At quit, once those are through (or the wait for them is over): the roads end, a write into the export
    // in progress waited for. Nothing is exported or noticed for the camera afterwards.
    virtual void EndFrameRoads();
    bool FrameRoadsEnded() const { return roadsEnded_; }
    // Removes the camera from the program: connection, timers, windows, menu item, registries, record;
    // then saves the preferences. Nothing acts for the camera afterwards.
    virtual void Delete();
    bool IsDeleted() const { return deleted_; }
    // The record's user name, password and its "Path"'s secrets are hidden by value from every line, status
    // and message from now on, in place of those it had: at load, and after each edit of the record.
    void RegisterSecrets();
    // The device window reports whether the connection is up.
    virtual bool IsConnected() const = 0;
    // The stream name used when the record has no "Name".
    virtual QString DefaultStreamName() const = 0;
    // The names the camera is entered under in the name index, as its record gives them now; a settings
    // sheet hands its new names in this order.
    virtual QStringList IndexNames() const { return {registryName()}; }

    // --- state; the windows and the tests read it ---
    QByteArray LastData;          // the newest frame as received (JPEG), or its re-encoded form
    QImage CurrentImage;          // the current frame's picture; null until somebody asks
    int32_t FrameCount = 0;
    int32_t FrameRate = 0;
    QString LastStatus;
    QPointer<MonitorWindow> MyMonitorWindow;
    QPointer<cDeviceWindow> MySetupWindow;
    CXMLRef MyXML;
    double UniqueID = 0;
    QDateTime LastFrameCountAt;   // start of the frame-rate window; null before the first frame
    QDateTime StreamTimestamp;    // arrival of the current frame
    std::vector<double> myRecordingUnitID{0.0};
    QImage workBuffer;
    std::optional<QVariantMap> LastProfileDictionary;
    KeptAdjusted LastAdjusted; // stream 0's newest adjusted picture
    std::vector<QImage> preRollBuffer; // newest first
    std::unique_ptr<cSaveTimer> RegularSaveTimer;
    cImageSanityCheck PictureCheck; // the picture check's state, for drivers that check their pictures

signals:
    // A frame has been through the whole road.
    void FrameProcessed();
    // Every status the driver shows, as it shows it.
    void StatusShown(const QString& text);

protected:
    // dropReportPeriod: the window of the stream's lost-frames line (cDecodeLane).
    explicit cCameraDriver(int dropReportPeriod = cDecodeLane::kDropReportMs);

    // The record, or NilObjectException when none has been loaded.
    const CXMLRef& record() const;
    // The stream's key suffix for a stream argument ("0" for this driver's stream).
    static int32_t streamIndexOf(double stream);

    // Variation points.
    virtual cDeviceWindow* createDeviceWindow() = 0;
    // LoadFromXML step: enter the camera's streams in the registries by ID and by name.
    virtual void registerStreams(const CamRef& self);
    // LoadFromXML step: open the monitor windows the record marks as open.
    virtual void reopenMonitorWindows();
    // Whether every value of the query of the record's "Path" or "URL" is hidden by value, or its credentials'
    // alone: an HTTP path's "resolution=640" would blank every "640" of every line.
    virtual bool queryValuesAreSecrets() const { return false; }
    // LoadFromXML step: take the connection settings from the record.
    virtual void applyConnectionSettings() {}
    // LoadFromXML step for an enabled camera: (re)connect.
    virtual void startIfEnabled() {}
    // LoadFromXML step for a camera switched off, its windows open: a driver without a connection to ask tells
    // its own status.
    virtual void stayOff() {}
    // Delete step: close the connection and stop every timer of the protocol.
    virtual void stopConnection() {}
    // The name the camera is entered under in the name index when it loads its record.
    virtual QString registryName() const;
    // A one-shot retry or stall timer that calls back into this camera, and its release.
    cRetryTimer* newTimer(int period);
    static void dropTimer(QPointer<cRetryTimer>& timer);
    // Received pictures pass the picture check before they may replace the current frame.
    virtual bool ChecksPictures() const { return false; }
    // With pre-roll on, a frame whose picture is nil ends there (reaches no window, recorder or export).
    virtual bool prerollNilEndsFrame() const { return false; }
    // Names the camera in the export's open-failure log line; empty: the record's "Name".
    virtual QString ExportOpenFailureSubject() { return {}; }
    // Frame road: the length of the frame-rate window in whole seconds.
    virtual int32_t FrameRateWindowSeconds() const { return 5; }
    // Frame road: the pre-roll step runs before the monitor window's instead of after it.
    virtual bool PrerollBeforeMonitor() const { return false; }
    // Frame road: hands the monitor window the frame before adjustment; false skips the window this frame.
    virtual bool prepareMonitorFrame(MonitorWindow& window);
    // Frame road: an exception left a frame's road; true when the driver has reported it, false to let it
    // rise to the application's handler.
    virtual bool frameRoadFailed(const std::exception&) { return false; }
    // Export of a frame whose picture nobody has taken yet (and that needs no adjustment): writes its pixels
    // straight into the export, the one pass over them, and says whether the export now holds the frame;
    // nothing when the driver has no such way for this frame and GetImage's picture is to be copied in.
    // The core's decodes the frame's JPEG.
    virtual std::optional<bool> writeIntoExport(cSharedFrameExport& out, bool recording, double arrivalTotalSeconds,
                                                const QString& cameraName);
    // The picture of the frame writeIntoExport put in the export, copied back out; null when the export
    // does not hold the current frame.
    QImage exportedPicture();
    // A frame that came without JPEG bytes, held as it comes for whoever wants its picture: the picture is made
    // off the event loop; null when there is none yet (the road's GetImage then says why).
    virtual std::shared_ptr<cHeldFrame> heldFrame() { return nullptr; }
    // The size rule for a frame that comes without JPEG bytes, with the same refusals (logged once per run
    // of refused frames of one kind): false when the frame is to be dropped.
    bool sizeAcceptable(int width, int height);
    // A frame that came as JPEG bytes is a picture only when the decoder shows it (cJPEGCodec; its lane judges
    // every frame, whoever looks at it); one that is none never becomes the current frame: nothing shows,
    // records, exports, notices or adjusts it, and the frame before stays. The driver hears each verdict (main
    // thread, before the frame's road), with the frame's serial (framesTaken when it was taken) and bytes.
    virtual void frameJudged(bool picture, uint64_t serial, QByteArrayView jpeg) { (void)picture, (void)serial, (void)jpeg; }
    // False for a frame refused from its header (a size not taken, no RGB form): it is dropped, told as a
    // frame that is no picture (tellRefusedPicture), and the previous frame stays current. width, height: from
    // the header.
    bool frameAcceptable(QByteArrayView jpeg, int& width, int& height);
    // Why a frame that came as JPEG bytes is no picture, for the line that tells it.
    static QString WhyNoPicture(QByteArrayView jpeg);
    // Why a picture of the size (0 x 0: not known) whose data is damaged or cut short is none, in those words.
    static QString DamagedWhy(int width, int height);
    // A JPEG of the stream `index` that is no picture, refused by its lane's verdict or before it: the first of
    // an outage is told at once (what came and why, never its bytes; a size not taken also with its size line),
    // later ones are counted in the lane's lost-frames line (cDecodeLane::Refused). Every refusal of a JPEG
    // frame is told here, on every driver.
    void tellRefusedPicture(cDecodeLane& lane, int32_t index, QByteArrayView jpeg);
    // The same for a picture of another coding (type: "H.264"), `length` bytes, that is none for `why`.
    void tellRefusedPicture(cDecodeLane& lane, int32_t index, const QByteArray& type, qint64 length, const QString& why);
    // Frames GotImage has taken so far.
    uint64_t framesTaken() const { return framesTaken_; }

    bool deleted_ = false;
    bool framesStopped_ = false; // StopTakingFrames
    bool roadsEnded_ = false;    // EndFrameRoads

    // What stands for a frame of an adjusted stream, by why the helper's answer came as it did: the picture
    // the answer made (adjusted, or the time-out picture); the stream's last adjusted picture for a frame
    // caught by a helper's restart, replacement or hang, while that picture is
    // fresh for the frame (else nothing: the frame is skipped, never shown plain); or the frame's
    // plain picture where the helper cannot serve the stream for a while or the frame cannot be adjusted,
    // decoded on the decode workers, refused when its JPEG cannot hold the size it claims.
    enum class StandIn { Made, LastAdjusted, Plain };
    static StandIn StandInFor(PictureManipulation::AdjustOutcome outcome);
    // The most pixels a frame's plain picture is decoded into: all it has, or none (refused) when its header
    // claims more than any JPEG of its length can hold.
    static uint64_t PlainPixels(const QByteArray& jpeg);

    // Has the frame taken through the helper off the event loop (and re-encoded for a remote server),
    // adjusted as order says; held: the frame to send when it has no JPEG bytes, its picture made there; kept:
    // the stream's last adjusted picture; windowOpen: whether the stream's monitor window is open by the time
    // the helper has answered (the held frame's plain picture is made for it then, whatever the order said).
    // A frame whose plain picture stands in is decoded by the workers after.
    static void planAdjustment(cDecodeJob& job, PictureManipulation::AdjustmentOrder order,
                               std::shared_ptr<cHeldFrame> held = {}, KeptAdjusted kept = {},
                               std::shared_ptr<const std::atomic<bool>> windowOpen = {});
    // The picture a lane decoded for the frame: for an adjusted frame it goes to its plain picture instead.
    static QImage TakeDecoded(cDecodeJob& job);
    // What stands for an adjusted frame (StandInFor), as its road takes it up; the first call makes its
    // re-encoded bytes (into data: its own, or the last adjusted picture's) and its statistics (into
    // profile) current, and keeps an adjusted picture as the stream's newest. A held-back frame gets the
    // last adjusted picture only while that is fresh for it, else none (the frame is skipped, the stale
    // picture let go); either way it counts with the lane's dropped frames.
    QImage TakeAdjusted(cDecodeJob::Adjusted& adjusted, QByteArray& data, std::optional<QVariantMap>& profile,
                        KeptAdjusted& kept, const QDateTime& arrival, cDecodeLane& lane);
    // Keeps a newly made adjusted picture of a stream as its newest, unless a newer one is kept already;
    // the picture is let go once it is no longer fresh, whether frames come or not.
    void keepAdjusted(KeptAdjusted& kept, KeptAdjusted made);
    // An ask made the adjusted picture of stream 0's current frame: it is that frame's picture (and bytes)
    // from now on, as if the frame had been adjusted on its way; a plain picture taken for it is dropped.
    void adoptAskedPicture(int32_t index, const PictureManipulation::AdjustedPicture& made, const QDateTime& arrival);
    // Lets go of a kept adjusted picture no longer fresh; true while it is still kept.
    static bool KeepWhileFresh(KeptAdjusted& kept);
    // A kept adjusted picture's bytes: those made with it, else it encoded at `quality`.
    static QByteArray KeptBytes(const KeptAdjusted& kept, int quality);
    // The same handed to `done` on the event loop, while the picture is fresh (else empty bytes): one kept
    // without bytes is encoded beside the helper's finishing work, never on the event loop; that later `done`
    // never runs once the camera is deleted or `receiver` (when given) is gone.
    void askKeptBytes(const KeptAdjusted* kept, int quality, QObject* receiver, std::function<void(QByteArray)> done);
    // What an ask of an adjusted stream gets when the helper's reply time-out has passed with nothing made for
    // it: for a server on this machine, the bytes of the frame on its way through the stream's lane as they
    // came; otherwise, as one caught by a hung helper does, the stream's kept adjusted picture while fresh,
    // else the time-out picture (encoded at the stream's quality).
    void answerTimedOut(double stream, const cDecodeLane& lane, QObject* receiver,
                        std::function<void(QByteArray)> done);
    // Lets go of every kept adjusted picture no longer fresh; true while one is still kept.
    virtual bool releaseStaleAdjusted();
    // The core's lane, for the frames of stream 0.
    cDecodeLane& frameLane() { return lane_; }
    // GetImage of an adjusted stream whose frame was not adjusted on its way: the helper is never waited
    // for on the event loop. The kept picture while fresh (its bytes into data when it has some), else null:
    // an ask then has the frame adjusted on the helper's queue.
    static QImage FreshAdjusted(const KeptAdjusted& kept, QByteArray& data);
    // The kept picture may still stand in for the current frame's.
    static bool Fresh(const KeptAdjusted& kept);
    // The frame (JPEG bytes, or a picture when there are none) adjusted on the helper's queue as order says
    // (an ask); `made` runs on the event loop once it is back, never
    // once the camera is deleted or `receiver` (when given) is gone. An adjusted picture it makes is kept as
    // the stream's newest (kept). Held back by a helper's restart or replacement, with no fresh kept picture
    // to stand in, it is asked again until the helper's reply time-out has passed since the first ask; then
    // the time-out picture comes back.
    // Without kept, nothing stands in for a held-back ask and nothing is kept.
    void adjustOnQueue(PictureManipulation::AdjustmentOrder order, QByteArray jpeg, QImage picture, QObject* receiver,
                       KeptAdjusted* kept, QDateTime arrival,
                       std::function<void(PictureManipulation::AdjustedPicture)> made,
                       std::chrono::steady_clock::time_point deadline = {});
    // AskImage for one stream: current() at once when the stream wants no adjusting or its frame's adjusted
    // picture is made (made); otherwise its frame (jpeg, or current()'s plain picture when it has no bytes)
    // through adjustOnQueue. kept: the stream's last adjusted picture.
    void askStreamPicture(int32_t index, QByteArray jpeg, bool made, bool adjustmentWanted,
                          const std::function<QImage()>& current, KeptAdjusted& kept, QDateTime arrival,
                          QObject* receiver, std::function<void(QImage)> done);
    // adjustOnQueue, with what stands for the frame by StandInFor in the answer's picture: the one made, the
    // kept picture (held back while it is fresh), or the plain one (plain, else jpeg decoded on the workers).
    void askAdjusted(PictureManipulation::AdjustmentOrder order, QByteArray jpeg, QImage plain, QObject* receiver,
                     KeptAdjusted* kept, QDateTime arrival, std::function<void(PictureManipulation::AdjustedPicture)> done);
    // The stream's kept adjusted picture and the quality its bytes are encoded at.
    virtual const KeptAdjusted* keptFor(double stream, int& quality);
    // Connects `fire` (in context) to the signal that a stream's frame has been through its road.
    using RoadWatch = std::function<QMetaObject::Connection(QObject* context, std::function<void()> fire)>;
    // Runs `then` once: after the next road watchRoad reports, or once the helper's reply time-out has passed.
    void afterNextRoad(const RoadWatch& watchRoad, QObject* receiver, std::function<void()> then);
    // The frame's plain picture is what stands in for it (the helper could not serve it).
    static bool plainStandsIn(const std::optional<cDecodeJob::Adjusted>& adjusted, const QImage& current);
    // The adjusted picture of the current frame of stream 0 is made, or a fresh one stands in for it.
    bool adjustedPictureMade() const;
    // Shows a monitor window just opened the stream's current picture as AskImage makes it; not once a frame
    // has shown it a newer one.
    void showFirstPicture(double stream, MonitorWindow* window);
    // AskImageData's round trip: the frame (JPEG bytes, or a picture when there are none) adjusted on the
    // helper's queue as order says (order.reencode set), its bytes to `done`; what stands in for a frame the
    // helper made nothing for follows StandInFor: the last adjusted picture's bytes (kept; askKeptBytes), or
    // the frame as it came (a picture encoded at order.quality).
    void adjustForAsk(PictureManipulation::AdjustmentOrder order, QByteArray jpeg, QImage picture,
                      KeptAdjusted& kept, QDateTime arrival, QObject* receiver, std::function<void(QByteArray)> done);
    // AskImageData for one stream whose current bytes are data: they go to `done` as they are unless they are
    // the frame's own (share own's bytes), its plain picture is not what stands in for it, the stream wants
    // adjusting and its order asks for re-encoded bytes; then they go through adjustForAsk. settings: the
    // order's kept settings, if any.
    void askStreamData(QByteArray data, const QByteArray& own, bool plainStandsIn, int32_t index, KeptAdjusted& kept,
                       QDateTime arrival, bool adjustmentWanted, PictureManipulation::OrderSettings* settings,
                       QObject* receiver, std::function<void(QByteArray)> done);
    // The current frame's adjustment, when a worker made it.
    std::optional<cDecodeJob::Adjusted> adjusted_;

    // Shared steps of the frame road for drivers that keep more than one stream.
    // Puts the picture at the front of the pre-roll ring (frames before the current one: `frames`, bounded
    // by kMaxPrerollFrames and kMaxPrerollBytes), reusing the slot that falls off the end. When step is
    // given it is set to stepBase (rotate), + 1 (compare), + 2 (new copy) or + 3 (pixel copy) as it goes.
    static void RotateIntoPreroll(std::vector<QImage>& ring, const QImage& picture, int64_t frames,
                                  int32_t* step = nullptr, int32_t stepBase = 0);
    // Ends the continuous recording of the stream: its first capture entry of that stream name.
    static void stopContinuousRecording(double streamID, const QString& streamName);

private:
    // The record's settings the frame road reads for every frame; read again once the record has changed,
    // so a change takes effect from the next frame on.
    struct RoadSettings
    {
        uint64_t revision = 0; // the record's revision they were read at
        bool adjusted = false; // stream 0's pictures go through the adjustments
        bool preroll = false;  // "DoPreroll0"
        QString name;          // "Name"
        QString streamName;    // GetStreamName of stream 0
    };
    const RoadSettings& roadSettings();
    // Whether the stream's pictures go through the adjustments.
    bool adjusted(int32_t index);
    // Somebody uses the current frame's picture (a window, the pre-roll ring, a movie); the server looks at
    // the stream's export.
    bool pictureWanted();
    bool exported() const;

    void updateFrameRate(const QDateTime& arrival);
    // Logs a refusal once per run of refused frames of one kind; true when there is none to tell.
    bool refusalTold(cJPEGCodec::Refusal refusal, int width, int height);
    // The size line of a frame refused from its header.
    void tellSizeRefused(cJPEGCodec::Refusal refusal, int width, int height);
    // Chooses what a frame is decoded into, from who will use its picture (main thread, just before).
    void planDecode(cDecodeJob& job);
    // Plans an adjusted frame of this stream; the export, when the server looks, is written by the worker.
    void planAdjustedFrame(cDecodeJob& job, bool exported);
    // The frame road, with the frame the lane decoded.
    void runRoad(cDecodeJob& job);
    // The road's export step: finishes a frame decoded straight into the export, or writes it.
    bool exportFrame();
    // Writes the current frame's picture into the export; true only when it was written.
    bool writeExport();
    // Export of an adjusted stream's frame whose adjusted picture is not made: written, and noticed to the
    // server, once the helper's queue has made it, unless a later frame has reached the export meanwhile.
    void exportWhenAdjusted();
    void recycleFrameBlock(QByteArray block);
    // A received frame's bytes into LastData for GotImage.
    void takeNewFrame(QByteArray jpeg);
    // AskImageData once the current frame is the one to answer with.
    void answerImageData(double stream, QObject* receiver, std::function<void(QByteArray)> done);
    // False when the frame has no picture to put in.
    bool addToPreroll();
    void attachMenuItem();
    void detachMenuItem();

    // MyMonitorWindow is set, for the frames on their way off the event loop: one planned before the window
    // opened is still shown in it.
    std::shared_ptr<std::atomic<bool>> windowOpen_ = std::make_shared<std::atomic<bool>>(false);
    RoadSettings roadSettings_;
    uint64_t framesTaken_ = 0;
    PictureManipulation::OrderSettings orderSettings_; // the adjustment settings of stream 0, kept likewise
    cJPEGCodec codec_;
    QPointer<QTimer> keptExpiry_; // lets go of kept adjusted pictures once they are stale
    cJPEGCodec checkCodec_; // the picture check's full decodes
    QByteArray lastAccepted_; // the current frame's bytes as received (LastData may hold its adjusted ones)
    // What LastData served for the current frame while the next frame's bytes wait there for GotImage.
    std::optional<QByteArray> servedBeforeNewFrame_;
    cJPEGCodec::Refusal loggedRefusal_ = cJPEGCodec::Refusal::None;
    QImage spare_; // the previous frame's picture, decoded into again when nobody holds it
    std::vector<QByteArray> frameBlocks_; // earlier frames' byte blocks, written into again when free
    bool exportHoldsFrame_ = false; // the current frame was decoded straight into the export
    // The next frame is being decoded (or has been) straight into the export: nothing else writes the
    // export until its road finishes it.
    bool regionPending_ = false;
    bool regionDecoded_ = false;
    bool regionAdjusted_ = false; // the pending frame is an adjusted one: its worker writes what fits
    bool exportAsked_ = false;    // the export waits for the current frame's adjusted picture
    int regionWidth_ = 0, regionHeight_ = 0;
    QSize exportSize_; // the size of the picture the export holds (empty: not known)
    std::unique_ptr<cSharedFrameExport> export_;
    QPointer<cCamMenuitem> menuItem_;
    // No census entry here: each driver class holds its own, so a camera counts once, under its class.
    // Last, so it is gone (its decode finished) before the export and the pictures it writes into.
    cDecodeLane lane_;
};
