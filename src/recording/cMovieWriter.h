// The movie writer: H.264 (libx264) in a fragmented MPEG-4 file (libavformat), fed from pictures through
// libswscale. Encoding runs on one worker thread per movie (kept for later movies once made) behind a queue
// bounded in bytes; the caller's thread only hands pictures over and never waits: a picture that finds the
// queue full is dropped (counted).
// The caller's thread carries every camera's frames, so one movie's slow encoder must not hold the others.
#pragma once

#include <QImage>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

// The encoder itself, used by the writer's worker (and the benchmark); not thread-safe, one thread at a time.
// The file is created by Open, so nothing exists on disk before the first picture.
class cMovieEncoder
{
public:
    struct Options
    {
        int width = 0;          // the movie's size: the first picture's, padded to even by the encoder
        int height = 0;
        int fps = 8;            // playback rate; presentation times are in units of 1/600 s
        int64_t bitRate = 0;    // average bit rate in bits per second
        const char* preset = kPreset;
        int threads = 0;        // encoder threads; 0: the encoder's own choice
    };
    static constexpr const char* kPreset = "veryfast";
    static constexpr const char* kTune = "zerolatency";
    static constexpr int kTimeScale = 600;
    // The widest and tallest frame the encoder takes.
    static constexpr int kLargestSide = 16384;

    // What failed when Open answers false.
    enum class Failure { None, Container, Encoder, Stream, Converter, Start, Picture };

    cMovieEncoder();
    ~cMovieEncoder();
    cMovieEncoder(const cMovieEncoder&) = delete;
    cMovieEncoder& operator=(const cMovieEncoder&) = delete;

    // Makes the MPEG-4 muxer (no file yet); false when libavformat cannot. errorText says why.
    bool Prepare(QString* errorText = nullptr);
    // Builds the encoder and converter and creates the file; on failure nothing is left on disk.
    bool Open(const std::filesystem::path& file, const Options& options);
    Failure LastFailure() const { return failure_; }
    bool IsOpen() const;

    // Encodes one picture at the time `pts` (1/600 s), lasting `duration` units. A picture of another
    // size is scaled to the movie's frame, whole. The picture is let go of once its pixels are converted,
    // before the encoder works on them; `converted` is called then.
    bool Encode(QImage picture, int64_t pts, int64_t duration, const std::function<void()>& converted = {});
    // Drains the encoder and writes the end of the file; true when all of it was written. After a failed
    // write the file is cut back to its last whole fragment (removed when it holds none) and false returned.
    bool Finish();
    // Drains the encoder into the file, writes out the fragment being filled and lets the encoder's pictures
    // go, the file staying open: the next Encode starts a new encoder of the same settings with a key frame.
    // For a movie whose pictures stopped coming. False when a write failed.
    bool Rest();
    // An encoder is built and holds its pictures (false while resting).
    bool Encoding() const;

    // The first write to the file that failed (an AVERROR code; 0: none). Nothing is written after it.
    int WriteError() const;
    // Whole fragments in the file so far.
    int64_t Fragments() const;
    // Encoder threads for a movie written while `movies` are being written on `cores` cores: the machine's
    // share of each, at least one.
    static int ThreadsFor(int movies, int cores);

    // Time of frame n (counted from 1) at rate fps, and the end of a timeline of n frames.
    static int64_t FrameTime(int64_t n, int fps);
    static int64_t EndTime(int64_t frames, int fps);

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
    Failure failure_ = Failure::None;
};

class cMovieWriter
{
public:
    // How long without a picture before the encoder rests.
    static constexpr int kRestAfterMs = 10000;

    // Makes the place the file goes into (its folders) on the writer's thread, before the file: an empty
    // answer when it stands, else why it cannot.
    using Place = std::function<QString()>;
    // name: the stream's name for log lines; temp: the file to write.
    cMovieWriter(QString name, std::filesystem::path temp, int restAfterMs = kRestAfterMs, Place place = {});
    ~cMovieWriter(); // finishes as Finish does

    // False (with the reason) when the container cannot be made at all.
    bool Prepare(QString* errorText);

    // The first picture fixes the size and the bit rate. Hands the picture to the worker without waiting;
    // false when the queue had no room and the picture was dropped (counted).
    bool Append(const QImage& picture, int64_t pts, int64_t duration, int fps, int64_t bitRate);
    // Waits until every queued picture is encoded and the file complete; true when the file is whole.
    // False also when no picture ever got into the file.
    bool Finish();
    // Ends the movie without waiting: its thread encodes what is queued, completes the file and then calls
    // `done` on that thread (at once on this one when there is no thread). Finish then only collects the result.
    void FinishLater(std::function<void()> done);
    // True once a picture has been written into the file (the temporary file exists).
    bool Started() const;

    // The file cannot be written (it could not be made, or a write failed): later pictures are dropped.
    // The reason for the log; empty while the writer is sound. Any thread.
    bool Broken() const { return broken_.load(); }
    QString BrokenReason() const;
    // Broken because the place for the file could not be made (the reason says why).
    bool PlaceRefused() const { return placeRefused_.load(); }
    // Whole fragments in the file so far (any thread).
    int64_t Fragments() const { return fragments_.load(); }
    // Pictures dropped because the queue had no room.
    int64_t Dropped() const { return dropped_; }
    // Pictures waiting in the queue for the worker (any thread).
    int Queued() const;
    // How long each picture that waited more than kLongWaitMs in the queue waited, in milliseconds, since the
    // last call (any thread).
    std::vector<int> TakeLongWaits();
    static constexpr int kLongWaitMs = 100;
    // The encoder is resting: pictures stopped coming and its buffers went back (any thread).
    bool Resting() const { return resting_.load(); }

    // Bytes of pictures the writer holds before it drops one: the queue and the picture being converted.
    // Whatever its size, one picture always finds room in an empty queue.
    static constexpr qint64 kQueueBudget = qint64(64) << 20;
    static constexpr int kMaxQueued = 64;
    // Pictures of that size the queue holds beside the one being converted: enough for a pre-roll burst,
    // bounded by bytes, at least one.
    static int QueueDepthFor(const QImage& picture);

    // Paths of the movie files being written right now, for anyone who must not touch them.
    static std::set<std::filesystem::path> FilesBeingWritten();

private:
    struct Job
    {
        QImage picture;
        int64_t pts = 0;
        int64_t duration = 0;
        int fps = 8;
        int64_t bitRate = 0;
        std::chrono::steady_clock::time_point queued;
    };
    void work();
    void wakeWorker();
    static void trimMemory();
    static int filesBeingWrittenCount();

    QString name_;
    std::filesystem::path temp_;
    const int restAfterMs_;
    const Place place_;
    cMovieEncoder encoder_;
    bool working_ = false;          // the work is given to a writers' thread (caller's thread only)
    mutable std::mutex mutex_;
    std::condition_variable wake_;  // the worker: a job or the end
    bool wakeSent_ = false;         // under mutex_: woken since the worker last went to sleep
    std::condition_variable over_;  // Finish: the work is over
    bool workOver_ = false;         // under mutex_
    std::deque<Job> queue_;
    qint64 heldBytes_ = 0;       // under mutex_: pictures queued and the one being converted
    std::vector<int> longWaits_; // under mutex_
    std::function<void()> done_; // under mutex_: called by the worker once the file is complete
    bool ending_ = false;
    bool finished_ = false;
    bool started_ = false; // a picture reached the file
    bool failed_ = false;  // the file could not be started: later pictures are dropped
    bool whole_ = false;
    std::atomic<bool> broken_{false};
    std::atomic<bool> placeRefused_{false};
    QString brokenReason_; // under mutex_
    std::atomic<int64_t> fragments_{0};
    std::atomic<bool> resting_{false};
    int64_t dropped_ = 0;
};
