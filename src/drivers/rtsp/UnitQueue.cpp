#include "drivers/rtsp/UnitQueue.h"

namespace {

// Kept with the buffer object itself: a copy made on the way loses it, and the unit is then taken as cut.
GQuark wholeMark()
{
    static const GQuark mark = g_quark_from_static_string("orlamere-whole-after-loss");
    return mark;
}

} // namespace

void cUnitQueue::MarkWhole(GstBuffer* buffer)
{
    gst_mini_object_set_qdata(GST_MINI_OBJECT(buffer), wholeMark(), GINT_TO_POINTER(1), nullptr);
}

void cUnitQueue::Offer(GstBuffer* buffer)
{
    std::lock_guard lock(mutex_);
    if (ended_)
        return;
    // The old source's remains are lost whatever comes of them; the mark of a source's start stays for the unit
    // taken next, whose references are then the new source's alone.
    const bool cut = cutNext_;
    const bool starts = !cut && startNext_;
    cutNext_ = false;
    const size_t size = gst_buffer_get_size(buffer);
    if (units_.size() >= kUnits || bytes_ + size > kBytes) {
        dropped_ = true;
        ++behind_;
        return;
    }
    Unit unit;
    unit.buffer.reset(gst_buffer_ref(buffer));
    // The depayloader flags the jump between two sources' sequence numbers: no gap, at a source's start.
    const bool jumped = GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT) && !starts;
    unit.discont = jumped || dropped_ || cut;
    unit.sourceStart = starts;
    if (starts)
        startNext_ = false;
    unit.corrupt = GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_CORRUPTED);
    // Units this queue dropped just before are no packets the pipeline saw lost: such a unit is taken as cut.
    unit.whole = unit.discont && !dropped_ && !unit.corrupt
                 && gst_mini_object_get_qdata(GST_MINI_OBJECT(buffer), wholeMark()) != nullptr;
    unit.behind = behind_;
    dropped_ = false;
    behind_ = 0;
    bytes_ += size;
    try {
        units_.push_back(std::move(unit));
    } catch (...) {
        bytes_ -= size;
        dropped_ = true;
        behind_ = unit.behind + 1;
        startNext_ = startNext_ || starts;
        return;
    }
    wake_.notify_all();
}

void cUnitQueue::Lost()
{
    std::lock_guard lock(mutex_);
    dropped_ = true;
}

void cUnitQueue::SourceGap()
{
    std::lock_guard lock(mutex_);
    if (startNext_)
        dropped_ = true;
}

void cUnitQueue::SourceStarts(bool unfinished)
{
    std::lock_guard lock(mutex_);
    cutNext_ = unfinished;
    startNext_ = true;
}

void cUnitQueue::End(const QString& why)
{
    std::lock_guard lock(mutex_);
    if (ended_)
        return;
    ended_ = true;
    why_ = why;
    wake_.notify_all();
}

void cUnitQueue::Wake()
{
    std::lock_guard lock(mutex_);
    wake_.notify_all();
}

void cUnitQueue::Wait(const std::function<bool()>& done)
{
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return ready() || done(); });
}

bool cUnitQueue::WaitUntil(std::chrono::steady_clock::time_point until, const std::function<bool()>& done)
{
    std::unique_lock lock(mutex_);
    return wake_.wait_until(lock, until, [&] { return ready() || done(); });
}

bool cUnitQueue::Ended(QString& why) const
{
    std::lock_guard lock(mutex_);
    if (ended_)
        why = why_;
    return ended_;
}

bool cUnitQueue::Take(Unit& unit)
{
    std::lock_guard lock(mutex_);
    if (units_.empty())
        return false;
    unit = std::move(units_.front());
    units_.pop_front();
    bytes_ -= gst_buffer_get_size(unit.buffer.get());
    return true;
}

void cUnitQueue::Restart()
{
    std::lock_guard lock(mutex_);
    ended_ = false;
    why_.clear();
    units_.clear();
    bytes_ = 0;
    dropped_ = false;
    cutNext_ = false;
    startNext_ = false;
    behind_ = 0;
}

void cUnitQueue::Empty()
{
    std::lock_guard lock(mutex_);
    units_.clear();
    bytes_ = 0;
}
