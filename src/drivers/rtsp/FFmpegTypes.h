// One owning type per FFmpeg object the RTSP movie source uses; each frees its object the one right way.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <memory>

namespace FFmpeg {

struct FormatContextFree
{
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecContextFree
{
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree
{
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree
{
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct ParserFree
{
    void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
};
struct ScaleContextFree
{
    void operator()(SwsContext* c) const { sws_freeContext(c); }
};

using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatContextFree>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using ParserPtr = std::unique_ptr<AVCodecParserContext, ParserFree>;
using ScaleContextPtr = std::unique_ptr<SwsContext, ScaleContextFree>;

// An option dictionary; av_dict_set takes its address.
class Dictionary
{
public:
    Dictionary() = default;
    ~Dictionary() { av_dict_free(&dict_); }
    Dictionary(const Dictionary&) = delete;
    Dictionary& operator=(const Dictionary&) = delete;
    void Set(const char* key, const char* value) { av_dict_set(&dict_, key, value, 0); }
    AVDictionary** Address() { return &dict_; }

private:
    AVDictionary* dict_ = nullptr;
};

} // namespace FFmpeg
