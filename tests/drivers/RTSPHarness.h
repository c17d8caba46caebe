// Set-up shared by the RTSP driver tests: cameras made from "RTSP" records and deleted afterwards, and a
// movie the test controls in place of the GStreamer source.
#pragma once

#include "DriverHarness.h"

#include "drivers/rtsp/GstMovie.h"
#include "drivers/rtsp/RTSPSocket.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

// A decoded picture of the format and size with varied bytes in every plane.
inline FFmpeg::FramePtr MakeDecodedPicture(AVPixelFormat format, int width, int height)
{
    FFmpeg::FramePtr frame(av_frame_alloc());
    frame->format = format;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 0) < 0)
        return nullptr;
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    uint32_t seed = 12345;
    for (int plane = 0; plane < 4 && frame->data[plane]; ++plane) {
        const int rows = (plane == 1 || plane == 2) ? AV_CEIL_RSHIFT(height, d->log2_chroma_h) : height;
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < frame->linesize[plane]; ++x) {
                seed = seed * 1103515245u + 12345u;
                frame->data[plane][y * frame->linesize[plane] + x] = uint8_t((x * 7 + y * 3) ^ (seed >> 24));
            }
    }
    return frame;
}

// A movie whose progress the test sets; it holds the decoded picture the test gives it, if any.
class FakeMovie : public cRTSPMovie
{
public:
    int LoadState() const override { return state; }
    bool HasFrame() const override { return frame; }
    void autoplay() override { ++autoplays; }
    void stop() override { ++stops; }
    FFmpeg::FramePtr NewestFrame() const override
    {
        return FFmpeg::FramePtr(picture ? av_frame_clone(picture.get()) : nullptr);
    }
    // A picture is new at every tick unless the test says when the newest came.
    std::chrono::steady_clock::time_point NewestFrameAt() const override
    {
        return newestAt.value_or(std::chrono::steady_clock::now());
    }
    QString ErrorDescription() const override { return description; }
    void SetLogErrors(bool on) override { logErrors = on; }
    std::vector<cUnitRefusals::Refusal> TakeRefusals() override { return std::exchange(refusals, {}); }
    bool ReopenAtOnce() const override { return reopenAtOnce; }
    // Units refused as a session keeps them, for the camera to take.
    void Refuse(std::vector<cUnitRefusals::Refusal> refused)
    {
        refusals = std::move(refused);
        emit Refused();
    }
    void Open()
    {
        state = kLoadStateLoaded;
        emit Opened();
    }
    void Fail(bool opening)
    {
        state = kLoadStateError;
        emit Failed(opening);
    }

    int state = kLoadStateLoading;
    bool frame = false;
    int autoplays = 0;
    int stops = 0;
    bool logErrors = true;
    bool reopenAtOnce = false;
    QString url;
    FFmpeg::FramePtr picture;
    std::optional<std::chrono::steady_clock::time_point> newestAt;
    std::vector<cUnitRefusals::Refusal> refusals;
    QString description = QStringLiteral("rtsp://127.0.0.1:9/x: Connection refused");
};

class RTSPTest : public DriverTest
{
protected:
    void TearDown() override
    {
        for (const auto& weak : rtspMade_)
            if (const auto camera = weak.lock(); camera && !camera->IsDeleted())
                camera->Delete();
        // Stopped sessions end on their own; none outlives its test.
        EXPECT_TRUE(cGstMovie::WaitForWorkers(std::chrono::seconds(20)));
        DriverTest::TearDown();
    }

    CXMLRef rtspRecord(const QString& path, const QString& name = QStringLiteral("Porch"))
    {
        CXMLRef r = CXML::Create(QStringLiteral("Camera"));
        r->SetStringValue(QStringLiteral("Type"), QStringLiteral("RTSP"));
        if (!name.isNull())
            r->SetStringValue(QStringLiteral("Name"), name);
        r->SetStringValue(QStringLiteral("Path"), path);
        Globals::CamXML->InsertContainer(r);
        return r;
    }

    // A camera on the record; with fakes set, its movies are FakeMovies kept in movies.
    std::shared_ptr<RTSPSocket> loadRTSP(const CXMLRef& r, bool fakes = false,
                                         std::chrono::milliseconds retry = RTSPSocket::kRetryPeriod)
    {
        auto camera = std::make_shared<RTSPSocket>(retry);
        if (fakes) {
            camera->MovieFactory = [this](const QString& url) {
                auto movie = std::make_shared<FakeMovie>();
                movie->url = url;
                movies.push_back(movie);
                return movie;
            };
        }
        camera->LoadFromXML(r);
        rtspMade_.push_back(camera);
        return camera;
    }

    // A camera on the record whose movies the factory makes.
    std::shared_ptr<RTSPSocket> loadRTSP(const CXMLRef& r,
                                         std::function<std::shared_ptr<cRTSPMovie>(const QString& url)> factory,
                                         std::chrono::milliseconds retry = RTSPSocket::kRetryPeriod)
    {
        auto camera = std::make_shared<RTSPSocket>(retry);
        camera->MovieFactory = std::move(factory);
        camera->LoadFromXML(r);
        rtspMade_.push_back(camera);
        return camera;
    }

    // The camera's newest movie, open and holding a 64 x 48 frame for the next tick.
    FakeMovie& playingMovie()
    {
        FakeMovie& movie = *movies.back();
        movie.picture = MakeDecodedPicture(AV_PIX_FMT_YUV420P, 64, 48);
        movie.state = cRTSPMovie::kLoadStateComplete;
        movie.frame = true;
        return movie;
    }

    std::vector<std::shared_ptr<FakeMovie>> movies;

private:
    std::vector<std::weak_ptr<RTSPSocket>> rtspMade_;
};
