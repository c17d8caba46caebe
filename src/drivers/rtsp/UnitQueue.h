// Between GStreamer's threads and a session's worker: the units the depayloader hands on, and the session's end.
// What it keeps is bounded, since a camera may send faster than the worker decodes: a unit that finds it full is
// dropped, and the next one it takes is marked as following a loss, as after a unit the depayloader refused, and
// carries how many were dropped here: those are this computer's losses, not the camera's.
// A new source's start is told apart from a loss: the unit it starts is marked so, and the jump in sequence
// numbers the depayloader flags on it is no gap; a unit the old source left unfinished is a loss of its own.
// The first end told is the session's; after it no unit is taken. The worker waits here for whichever comes first.
#pragma once

#include "drivers/rtsp/GStreamerTypes.h"

#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

class cUnitQueue
{
public:
    struct Unit
    {
        GStreamer::BufferPtr buffer;
        bool discont = false, corrupt = false;
        bool sourceStart = false; // the first unit of a source that took over (or of the stream)
        bool whole = false; // with discont: every packet of its picture came after the loss (MarkWhole)
        size_t behind = 0; // units dropped just before it because the queue was full
    };

    // Units waiting for the worker at most: a few seconds of a stream, and never more bytes than a few of a 4K
    // camera's key pictures.
    static constexpr size_t kUnits = 60;
    static constexpr size_t kBytes = 24 * 1024 * 1024;

    // GStreamer's threads: the depayloader's unit, taken with a reference of its own unless the session is over
    // or the queue is full.
    void Offer(GstBuffer* buffer);
    // GStreamer's threads, before the unit is offered: it follows a loss, but its picture came whole.
    static void MarkWhole(GstBuffer* buffer);
    // GStreamer's threads: a unit was lost on its way; the next one follows a loss.
    void Lost();
    // GStreamer's threads, as a source's first packet goes to the depayloader: the next unit starts the source.
    // unfinished: the unit before it never ended, so the next unit is that one's remains, perhaps with the new
    // source's first picture joined to them: lost, and the source starts with the unit after.
    void SourceStarts(bool unfinished);
    // GStreamer's threads: a gap in the followed source's packets. The depayloader flags it on the unit after,
    // save on a source's first unit, where its flag is the jump between the two sources' numbers: a gap there is
    // a loss of that unit.
    void SourceGap();
    // Any thread: the session is over, for `why` (the first told stays).
    void End(const QString& why);
    // Any thread: something the worker's `done` looks at has changed.
    void Wake();

    // Worker: waits until a unit or the end comes or `done` holds (looked at under the queue's lock; whoever
    // changes what it reads calls Wake after), until `until` at the latest; false when the time passed first.
    void Wait(const std::function<bool()>& done);
    bool WaitUntil(std::chrono::steady_clock::time_point until, const std::function<bool()>& done);
    // Worker: whether the session is over, and why.
    bool Ended(QString& why) const;
    // Worker: the oldest unit, if any.
    bool Take(Unit& unit);

    // Worker, for a new pipeline: no unit, no loss and no end.
    void Restart();
    // Worker, as its pipeline ends: the units still waiting let go.
    void Empty();

private:
    bool ready() const { return ended_ || !units_.empty(); }

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Unit> units_;
    size_t bytes_ = 0;
    bool dropped_ = false; // the next unit follows a loss
    bool cutNext_ = false;   // the next unit is what the old source left unfinished
    bool startNext_ = false; // the next unit starts a source
    size_t behind_ = 0;    // of which units the queue dropped, full
    bool ended_ = false;
    QString why_;
};
