// The IP9100 video server: four video inputs delivered over one connection as one multipart stream. One
// object serves the four inputs as four streams (IDs UniqueID + 0..3), each with its own frame, picture,
// monitor window, pre-roll ring, recording unit and frame export, on the shared driver core.
#pragma once

#include "drivers/common/TcpCameraDriver.h"
#include "drivers/ip9100/IP9100Control.h"
#include "drivers/ip9100/IP9100StreamParser.h"

#include <QPointer>

#include <array>
#include <functional>
#include <memory>
#include <optional>

class IP9100Window;

class IP9100Socket : public cTcpCameraDriver
{
    Q_OBJECT
public:
    static constexpr int kInputs = 4;
    // Frames of an input switched off less than this many microseconds ago are dropped.
    static constexpr double kIgnoreWindow = 5'000'000;
    static constexpr const char* kRequest = "GET /GetData.cgi?Status=0\r\n\r\n";

    explicit IP9100Socket(cDriverPeriods periods = {});
    ~IP9100Socket() override;

    // --- iCamInterface, per input ---
    void SetEnabled(bool on) override;
    QImage GetImage(double stream) override;
    int32_t GetStreamCount() override { return kInputs; }
    void ShowMonitorWindow(int32_t index, bool refreshOnly) override;
    QString GetStatus() override { return QString(); }
    void MonitorWindowClosed(int32_t index) override;
    QString GetStreamName(double stream, int32_t& index) override;
    QByteArray GetImageData(double stream) override;
    // The core's AskImageData per input.
    void AskImageData(double stream, QObject* receiver, std::function<void(QByteArray)> done) override;
    // The core's AskImage per input.
    void AskImage(double stream, QObject* receiver, std::function<void(QImage)> done) override;
    void RetryTimerCallback() override;
    bool GetStreamEnabled(double stream) override;
    bool manageAutoRecord(bool start, double unit, const QString& reason) override;
    double getRecordUnitID(int32_t index) override;
    std::vector<QImage> getPreRollImages(int32_t index) override;
    QString DefaultStreamName() const override;
    // The four input names, then the device's "Name".
    QStringList IndexNames() const override;
    void Delete() override;
    void StopTakingFrames() override;
    bool FramesOnTheirWay() const override;
    void EndFrameRoads() override;

    // --- connection ---
    void BeginStream() override;

    // --- input control (asynchronous HTTP requests to the device) ---
    void SetActiveChannels(bool on0, bool on1, bool on2, bool on3);
    void SetResolution(int32_t code);
    // The selection as the device reports it, handed to done once the answer is in (0 when none came).
    void GetActiveChannels(std::function<void(int32_t)> done);
    static int32_t ChannelMask(bool on0, bool on1, bool on2, bool on3);

    // --- per input ---
    // Runs the input's new frame (in RawJPEGData) down the road.
    void GotImage(int32_t input);
    // Switches one input at the device (the server's unit switch); nothing is sent to the server.
    void SetStreamEnabled(double stream, bool enabled);
    // Writes the input's current picture into its shared-memory export.
    void updateSharedMemory(int32_t index);
    // The input a stream argument names: above 3 a stream ID (minus UniqueID), else the index itself;
    // -1 when that is no whole number in Int32.
    int32_t InputOf(double stream) const;
    // The device keeps no status text.
    void SetStatus(const QString&) {}

    IP9100Window* Window() const;
    cIP9100Control& Control() { return control_; }
    const cIP9100StreamParser& Parser() const { return parser_; }
    const cDecodeLane& Lane(int32_t input) const { return *lanes_[size_t(input)]; }

    // --- state ---
    std::array<QByteArray, kInputs> RawJPEGData;   // each input's last frame; empty: the input counts as off
    std::array<QImage, kInputs> Image;              // decoded (and adjusted) picture of that frame, or null
    std::array<QDateTime, kInputs> StreamTimestamp; // arrival of each input's last frame
    std::array<QPointer<MonitorWindow>, kInputs> MonitorWindows;
    std::array<double, kInputs> ignoreFramesAfterStreamClose{}; // microsecond counter at switch-off; 0: never
    std::array<std::vector<QImage>, kInputs> preRollBuffers;     // newest first
    // Inputs asked for (by the server or the window) and not switched off since; they stay in the
    // channel mask even before their first frame.
    std::array<bool, kInputs> Requested{};
    std::array<std::unique_ptr<cSharedFrameExport>, kInputs> sharedMemory;
    bool sharedMemoryErrorLogged = false;

    // The microsecond counter of the ignore window (tests replace it).
    std::function<double()> Microseconds;

signals:
    // A frame of the input has been through the whole road (or was stopped on it).
    void InputFrameProcessed(int input);

protected:
    cDeviceWindow* createDeviceWindow() override;
    bool BackWithPicture() const override { return true; }
    void registerStreams(const CamRef& self) override;
    void reopenMonitorWindows() override;

private:
    void Event_Connected() override;
    void Event_DataAvailable() override;
    void Event_Error(QAbstractSocket::SocketError error) override;
    void ProcessBuffer();
    void handlePart(const cIP9100StreamParser::Part& part);
    // Whether anybody will look at the input's next picture: it is decoded on a worker only then.
    bool pictureWanted(int32_t input);
    // An input's frame back from its lane: it becomes the input's current frame and goes down the road.
    void decodedFrame(int32_t input, cDecodeJob& job);
    // Drops the input's frames still on their way (switched off: none of them may turn it on again).
    void dropFramesOnTheirWay(size_t input);
    bool inIgnoreWindow(int input) const;
    // Arms a reconnection in RetryPeriod and stops the watchdog.
    void retryLater();
    // True for 0..3; otherwise logs the operation and the value and gives false.
    bool validInput(int32_t input, const char* operation) const;
    bool releaseStaleAdjusted() override;
    const KeptAdjusted* keptFor(double stream, int& quality) override;
    // AskImageData once the input's current frame is the one to answer with.
    void answerImageData(int32_t input, double stream, QObject* receiver, std::function<void(QByteArray)> done);
    // The input's frame was adjusted on its way and nothing stood in for it: it is skipped.
    bool skipped(size_t input) const { return adjustedInputs_[input] && adjustedInputs_[input]->taken && Image[input].isNull(); }
    QString inputNameKey(int32_t input) const;
    void sendControl(const QString& pathAndQuery, std::function<void(const QByteArray&)> done = {});

    cIP9100StreamParser parser_;
    cIP9100Control control_;
    cJPEGCodec decoder_;
    std::optional<QByteArray> loggedStatus_; // the status part last logged
    std::array<std::optional<cDecodeJob::Adjusted>, kInputs> adjustedInputs_; // made off the event loop
    std::array<KeptAdjusted, kInputs> keptInputs_; // each input's newest adjusted picture
    // Each input's current frame as received (RawJPEGData may hold its adjusted bytes), and the arrival of
    // the frame its lane hands to GotImage.
    std::array<QByteArray, kInputs> receivedData_;
    std::array<QDateTime, kInputs> arrivalOnItsWay_;
    int asksPending_ = 0; // exports waiting for an input's adjusted picture
    cCensusEntry census_{"IP9100Socket"};
    // One lane per input; last, so a decode in progress has finished before the pictures go.
    std::array<std::unique_ptr<cDecodeLane>, kInputs> lanes_;
};
