// One owning type per GStreamer object the RTSP movie source holds; each lets its reference go the one right way.
#pragma once

#include <gst/gst.h>

#include <memory>

namespace GStreamer {

// One deleter serves elements, pads and buses, since all three are GstObjects and gst_object_unref
// takes any of them; unique_ptr skips it for null.
struct ObjectUnref
{
    void operator()(gpointer object) const { gst_object_unref(object); }
};
struct SampleUnref
{
    void operator()(GstSample* sample) const { gst_sample_unref(sample); }
};
struct BufferUnref
{
    void operator()(GstBuffer* buffer) const { gst_buffer_unref(buffer); }
};
struct CapsUnref
{
    void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};
// A GError has no reference count: this frees it outright, its message included.
struct ErrorFree
{
    void operator()(GError* error) const { g_error_free(error); }
};
struct StringFree
{
    void operator()(gchar* text) const { g_free(text); }
};

using ElementPtr = std::unique_ptr<GstElement, ObjectUnref>;
using PadPtr = std::unique_ptr<GstPad, ObjectUnref>;
using BusPtr = std::unique_ptr<GstBus, ObjectUnref>;
using SamplePtr = std::unique_ptr<GstSample, SampleUnref>;
using BufferPtr = std::unique_ptr<GstBuffer, BufferUnref>;
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using StringPtr = std::unique_ptr<gchar, StringFree>;

// A buffer's bytes, readable while it lives.
class MappedBuffer
{
public:
    // The buffer is borrowed, with no reference taken, so its owner must keep it until this object
    // is gone.
    explicit MappedBuffer(GstBuffer* buffer) : buffer_(buffer) { mapped_ = gst_buffer_map(buffer_, &info_, GST_MAP_READ); }
    ~MappedBuffer()
    {
        // Only a map that succeeded may be undone.
        if (mapped_)
            gst_buffer_unmap(buffer_, &info_);
    }
    // A copy would unmap the same mapping a second time.
    MappedBuffer(const MappedBuffer&) = delete;
    MappedBuffer& operator=(const MappedBuffer&) = delete;
    bool Mapped() const { return mapped_; }
    // Meaningful only while Mapped() is true; the session's worker checks that first and skips the
    // unit otherwise.
    const guint8* Data() const { return info_.data; }
    gsize Size() const { return info_.size; }

private:
    GstBuffer* buffer_;
    GstMapInfo info_{};
    bool mapped_ = false;
};

} // namespace GStreamer
