// What the RTSP camera needs of the player of its stream: a load state, whether a picture has been decoded,
// start and stop, the newest decoded frame and when it came, and a readable description of a failure. The player works on
// its own thread; every operation here may be called from the main thread at any time.
#pragma once

#include "drivers/rtsp/FFmpegTypes.h"
#include "drivers/rtsp/UnitRefusals.h"

#include <QObject>
#include <QString>

#include <chrono>

class cRTSPMovie : public QObject
{
    Q_OBJECT
public:
    // The load states the camera reads.
    static constexpr int kLoadStateError = -1;
    static constexpr int kLoadStateLoading = 1000;        // opening the URL
    static constexpr int kLoadStateLoaded = 2000;         // the video stream and its decoder are known
    static constexpr int kLoadStatePlayable = 10000;      // the first packet has arrived
    static constexpr int kLoadStatePlaythroughOK = 20000; // (a live source never reports it)
    static constexpr int kLoadStateComplete = 100000;     // a picture has been decoded

    ~cRTSPMovie() override = default;

    virtual int LoadState() const = 0;
    // True once a picture has been decoded in the current run (its size is known).
    virtual bool HasFrame() const = 0;
    // Starts receiving, or resumes a stopped movie from the start of a new session.
    virtual void autoplay() = 0;
    // Stops receiving; the movie stays usable and keeps the last picture.
    virtual void stop() = 0;
    // A reference to the newest decoded picture; null when there is none.
    virtual FFmpeg::FramePtr NewestFrame() const = 0;
    // When the decoder delivered its newest picture (steady clock); meaningful once HasFrame.
    virtual std::chrono::steady_clock::time_point NewestFrameAt() const = 0;
    // What went wrong, without any credentials; empty while nothing has.
    virtual QString ErrorDescription() const = 0;
    // Whether the player's own error lines go to the log (on at first): a camera that keeps failing
    // reports the first failure of a series only.
    virtual void SetLogErrors(bool on) { (void)on; }
    // The camera whose name the player's own lines are told under, and its log source, from the next start
    // on; until it is given they are dropped.
    virtual void SetCamera(const QString& name, const QString& logSource) { (void)name, (void)logSource; }
    // The stream was given up because nothing it sends would end its outage soon: a new session starts with a
    // key picture, so it is opened again at once rather than after the retry period.
    virtual bool ReopenAtOnce() const { return false; }
    // The units refused since the last call (their pictures were never shown), oldest first.
    virtual std::vector<cUnitRefusals::Refusal> TakeRefusals() { return {}; }

signals:
    // The URL was opened and its video stream can be decoded. Raised on the player's thread.
    void Opened();
    // The source gave up: the open failed (opening true) or the stream was lost. Raised on the player's
    // thread; receivers on the main thread get it queued.
    void Failed(bool opening);
    // Units were refused and wait for TakeRefusals. Raised on the player's thread.
    void Refused();
};
