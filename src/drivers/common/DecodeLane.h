// JPEG frames decoded on a few worker threads (at most one per core) shared by every camera, so the main
// thread keeps only the cheap steps of a frame. Each camera has a lane: one of its frames decodes at a
// time and its frames reach the road in the order they came; a frame that arrives while the previous
// one decodes waits, and a newer one replaces it (only the latest frame matters to a live picture).
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QImage>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QObject;

// One frame on its way through a lane.
struct cDecodeJob
{
    enum class Target { None, Picture, Region };

    QByteArray jpeg;
    QDateTime arrival;
    int width = 0, height = 0; // from the JPEG header, read when the frame came

    // Set by the lane's planner on the main thread just before the frame is decoded.
    Target target = Target::None;
    QImage picture;                  // Picture: decoded into; its pixels are reused when nobody shares them
    unsigned char* region = nullptr; // Region: packed RGB rows the frame is decoded straight into
    int pitch = 0;
    // Runs on the worker after the decode (or alone, with no target): a step too slow for the main thread.
    std::function<void(cDecodeJob&)> afterDecode;

    bool decoded = false; // the worker's result
};

class cDecodeLane
{
public:
    // planner: chooses the frame's target just before it is decoded (main thread). road: takes the frame
    // once decoded (main thread, queued to owner; never called after owner is gone or the lane stopped).
    // keepAlive: holds the owner (and so the lane) while a frame is handed over, for a road that lets the
    // owner go.
    using Step = std::function<void(cDecodeJob&)>;
    using KeepAlive = std::function<std::shared_ptr<void>()>;
    cDecodeLane(QObject* owner, Step planner, Step road, KeepAlive keepAlive = {});
    // Waits for a decode in progress: it may be writing into memory its owner frees next.
    ~cDecodeLane();
    cDecodeLane(const cDecodeLane&) = delete;
    cDecodeLane& operator=(const cDecodeLane&) = delete;

    // Main thread. A frame with nothing to do on a worker goes down the road at once when the lane is idle.
    void Submit(cDecodeJob job);
    // Drops the waiting frame and any frame not yet through the road; waits for a decode in progress.
    void Stop();
    // A frame is planned and not yet through its road.
    bool Busy() const { return busy_; }
    // Frames replaced while they waited.
    int64_t Replaced() const { return replaced_; }
    // Names the lane's camera in the log: while frames are replaced, one line a minute says how many.
    void ReportDropsAs(std::function<QString()> name);
    // The length of a reporting window (a minute; shorter in tests).
    static void SetDropReportPeriod(int milliseconds);

    // The worker threads' count (the machine's core count).
    static int WorkerCount();

private:
    struct Shared;
    struct Drops;
    void start(cDecodeJob job);
    void dropped();
    void finished(cDecodeJob& job);

    QObject* owner_;
    Step planner_, road_;
    KeepAlive keepAlive_;
    std::shared_ptr<Shared> shared_;
    std::optional<cDecodeJob> waiting_;
    bool busy_ = false;
    int64_t replaced_ = 0;
    std::shared_ptr<Drops> drops_;
};
