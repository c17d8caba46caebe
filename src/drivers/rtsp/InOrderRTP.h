// The RTP session's stand-in for a jitter buffer on a transport that keeps packets in order (RTSP
// interleaved on its TCP connection). A jitter buffer there has nothing to put back in order, yet its
// own thread costs a switch for every packet; this hands each packet on at once, on the thread that read
// it. A packet the camera never sent still shows: the depayloader marks a gap in the sequence numbers.
#pragma once

#include <gst/gst.h>

namespace InOrderRTP {

// A new element with an "rtp" sink and src pad, floating; null if GStreamer cannot make one.
GstElement* Make();

} // namespace InOrderRTP
