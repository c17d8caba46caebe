// Set-up shared by the RTSP driver tests: cameras made from "RTSP" records and deleted afterwards, and a
// movie the test controls in place of the FFmpeg source.
#pragma once

#include "DriverHarness.h"

#include "drivers/rtsp/RTSPSocket.h"

// A movie whose progress the test sets; it never holds a decoded picture.
class FakeMovie : public cRTSPMovie
{
public:
    int LoadState() const override { return state; }
    bool HasFrame() const override { return frame; }
    void autoplay() override { ++autoplays; }
    void stop() override { ++stops; }
    FFmpeg::FramePtr NewestFrame() const override { return nullptr; }
    QString ErrorDescription() const override { return description; }
    void Fail(bool opening)
    {
        state = kLoadStateError;
        emit Failed(opening);
    }

    int state = kLoadStateLoading;
    bool frame = false;
    int autoplays = 0;
    int stops = 0;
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
    std::shared_ptr<RTSPSocket> loadRTSP(const CXMLRef& r, bool fakes = false)
    {
        auto camera = std::make_shared<RTSPSocket>();
        if (fakes) {
            camera->MovieFactory = [this](const QString&) {
                auto movie = std::make_shared<FakeMovie>();
                movies.push_back(movie);
                return movie;
            };
        }
        camera->LoadFromXML(r);
        rtspMade_.push_back(camera);
        return camera;
    }

    std::vector<std::shared_ptr<FakeMovie>> movies;

private:
    std::vector<std::weak_ptr<RTSPSocket>> rtspMade_;
};
