// Set-up shared by the HNC210 driver tests: records for HNC210 cameras at the scripted camera's port, and
// drivers made from them that are deleted after each test.
#pragma once

#include "DriverHarness.h"

#include "drivers/hnc210/HNC210Socket.h"
#include "drivers/hnc210/cHNCNextFrameTimer.h"
#include "fixtures/FakeHNC210Camera.h"
#include "fixtures/FakeMJPEGCamera.h"

class HNC210Test : public DriverTest
{
protected:
    void TearDown() override
    {
        for (const auto& weak : hnc_)
            if (const auto driver = weak.lock(); driver && !driver->IsDeleted())
                driver->Delete();
        if (const auto movie = MovieCapture::GetMovieByName(QStringLiteral("auto_Unnamed HNC210")))
            movie->Close(true);
        DriverTest::TearDown();
    }

    // An HNC210 camera record at 127.0.0.1:port in the "Cameras" container; a port of 0 leaves "Port" out.
    CXMLRef hncRecord(int port, const QString& name = QStringLiteral("Porch"))
    {
        CXMLRef r = CXML::Create(QStringLiteral("Camera"));
        r->SetStringValue(QStringLiteral("Type"), QStringLiteral("HNC210"));
        if (!name.isNull())
            r->SetStringValue(QStringLiteral("Name"), name);
        r->SetStringValue(QStringLiteral("IPAddress"), QStringLiteral("127.0.0.1"));
        if (port != 0)
            r->SetIntegervalue(QStringLiteral("Port"), port);
        Globals::CamXML->InsertContainer(r);
        return r;
    }

    // A driver loaded from the record; the reconnection is shortened unless told otherwise.
    std::shared_ptr<HNC210Socket> loadHNC(const CXMLRef& r, bool shortTimers = true)
    {
        auto driver = std::make_shared<HNC210Socket>(shortTimers ? cDriverPeriods{.retry = 200} : cDriverPeriods{});
        driver->LoadFromXML(r);
        hnc_.push_back(driver);
        return driver;
    }

    // A camera serving the given pictures and a driver switched on against it, its first picture taken.
    std::shared_ptr<HNC210Socket> streaming(FakeHNC210Camera& camera, const std::vector<QByteArray>& pictures,
                                            const CXMLRef& r)
    {
        std::vector<QByteArray> replies;
        for (const QByteArray& picture : pictures)
            replies.push_back(FakeHNC210Camera::Reply(picture));
        camera.SetReplies(replies);
        auto driver = loadHNC(r);
        driver->SetEnabled(true);
        return driver;
    }

    std::vector<std::weak_ptr<HNC210Socket>> hnc_;
};
