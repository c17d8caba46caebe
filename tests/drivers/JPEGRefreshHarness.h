// Set-up of the JPEG-refresh driver tests: the driver harness with JPEG-refresh records and drivers, and a
// still camera served over HTTP on 127.0.0.1.
#pragma once

#include "DriverHarness.h"

#include "drivers/jpegrefresh/JPEGRefreshSocket.h"
#include "fixtures/FakeHttpCamera.h"
#include "fixtures/FakeMJPEGCamera.h"

class JPEGRefreshTest : public DriverTest
{
protected:
    void TearDown() override
    {
        for (const auto& weak : refreshMade_)
            if (const auto driver = weak.lock(); driver && !driver->IsDeleted())
                driver->Delete();
        if (const auto movie = MovieCapture::GetMovieByName(QStringLiteral("auto_Unnamed JPEGRefresh")))
            movie->Close(true);
        DriverTest::TearDown();
    }

    static QString urlOf(const FakeHttpCamera& camera, const QString& path = QStringLiteral("/snap.jpg"))
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(camera.Port()).arg(path);
    }

    // A JPEG-refresh record in the "Cameras" container (no "Name" when name is null).
    CXMLRef refreshRecord(const QString& url, const QString& name = QStringLiteral("Porch"))
    {
        CXMLRef r = CXML::Create(QStringLiteral("Camera"));
        r->SetStringValue(QStringLiteral("Type"), QStringLiteral("JPEGRefresh"));
        if (!name.isNull())
            r->SetStringValue(QStringLiteral("Name"), name);
        r->SetStringValue(QStringLiteral("URL"), url);
        Globals::CamXML->InsertContainer(r);
        return r;
    }

    std::shared_ptr<JPEGRefreshSocket> loadRefresh(const CXMLRef& r)
    {
        auto driver = std::make_shared<JPEGRefreshSocket>();
        driver->LoadFromXML(r);
        refreshMade_.push_back(driver);
        return driver;
    }

    // A driver for url asking ten times a second, with "admin" and "pw" in its record.
    std::shared_ptr<JPEGRefreshSocket> loadAdminAtTenPerSecond(const QString& url)
    {
        const CXMLRef r = refreshRecord(url);
        r->SetStringValue(QStringLiteral("UserID"), QStringLiteral("admin"));
        r->SetStringValue(QStringLiteral("Password"), QStringLiteral("pw"));
        r->SetDoubleValue(QStringLiteral("FPS"), 10);
        return loadRefresh(r);
    }

    std::vector<std::weak_ptr<JPEGRefreshSocket>> refreshMade_;
};
