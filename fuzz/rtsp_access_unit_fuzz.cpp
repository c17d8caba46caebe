// Feeds access units of any bytes, marked as a depayloader may mark them (a gap before, damaged), to the RTSP
// source's decoder for each codec it takes: what a camera's packets carry into libavcodec, the program's own
// reading of their NAL units for where decoding may start, and the decoder's refusals and fresh starts along
// the way. (The RTSP session, RTP and depayloading are GStreamer's.)
// Input: a codec byte, then units of [flags byte][size, 2 bytes big-endian][bytes].
// Run: build/fuzz/fuzz/fuzz_rtsp_access_unit -close_fd_mask=2 fuzz/corpus/rtsp_access_unit
#include "drivers/rtsp/AccessUnitDecoder.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)quiet;
    if (size < 1)
        return 0;
    static const AVCodecID kCodecs[] = {AV_CODEC_ID_H264, AV_CODEC_ID_HEVC, AV_CODEC_ID_MJPEG};
    int speaker = 0;
    cAccessUnitDecoder decoder(kCodecs[data[0] % 3], &speaker);
    size_t at = 1;
    int pictures = 0;
    while (at + 3 <= size) {
        const uint8_t flags = data[at];
        const size_t length = size_t(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        const size_t take = length < size - at ? length : size - at;
        cAccessUnitDecoder::Unit unit;
        unit.data = data + at;
        unit.size = take;
        unit.discont = flags & 1;
        unit.corrupt = flags & 4;
        decoder.Decode(unit, [&](AVFrame* picture) {
            // A picture let out is whole: its planes are there for its size.
            if (picture->width <= 0 || picture->height <= 0 || !picture->data[0])
                __builtin_trap();
            ++pictures;
        });
        at += take;
    }
    return 0;
}
