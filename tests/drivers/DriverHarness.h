// Shared set-up of the driver tests: a settings tree with its "Cameras" container, a preferences file in
// a temporary folder, empty registries and capture queue, and MJPEG cameras made from records.
#pragma once

#include "app/Globals.h"
#include "app/Preferences.h"
#include "drivers/mjpeg/MJPEGGlobals.h"
#include "app/cRetryTimer.h"
#include "drivers/mjpeg/MJPEGSocket.h"
#include "fixtures/LinkHarness.h"
#include "fixtures/LogCapture.h"
#include "fixtures/TestWait.h"
#include "recording/MovieCapture.h"
#include "recording/cCaptureMovie.h"
#include "settings/XMLModule.h"

#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

// Counts the frames a driver has run down its road.
class FrameCounter
{
public:
    explicit FrameCounter(cCameraDriver* driver)
    {
        QObject::connect(driver, &cCameraDriver::FrameProcessed, &context_, [this] { ++count_; });
    }
    int count() const { return count_; }

private:
    QObject context_;
    int count_ = 0;
};

// Runs the event loop until the frames the driver has taken have been through their road.
inline bool WaitForRoad(const cCameraDriver& driver)
{
    return WaitUntil([&] { return !driver.FrameInFlight(); });
}

// The connection log of an enabled camera connected to its fake camera (`connections` counts the fake's
// connections): cut by the camera (`cut`) and retried against a port that refuses, it logs one line when
// lost and one when back, naming the camera and its address but no credentials; switched off, nothing.
// `picture`, when given, has the camera send one: a camera that speaks HTTP counts as there only with one.
inline void expectConnectionLossLoggedOnce(cTcpCameraDriver& driver, const std::function<void()>& cut,
                                           const std::function<int()>& connections,
                                           const std::function<void()>& picture = {})
{
    FrameCounter frames(&driver);
    const auto pictureCame = [&] {
        if (!picture)
            return true;
        const int before = frames.count();
        picture();
        return WaitUntil([&] { return frames.count() > before; });
    };
    const CXMLRef r = driver.GetXML();
    const int port = r->GetIntegerValue(QStringLiteral("Port"));
    const QString name = r->GetStringValue(QStringLiteral("Name"));
    const auto connectionLines = [&](const Fixtures::LogCapture& log) {
        QStringList lines;
        for (const QString& line : log.Lines())
            if (line.contains(QLatin1String(": connection to ")))
                lines << line;
        return lines;
    };
    ASSERT_TRUE(WaitUntil([&] { return driver.IsConnected(); }));
    ASSERT_TRUE(pictureCame());
    int refusing = 0;
    {
        QTcpServer closed; // a port nobody listens on any more
        ASSERT_TRUE(closed.listen(QHostAddress(QHostAddress::LocalHost), 0));
        refusing = closed.serverPort();
    }
    Fixtures::LogCapture log;
    r->SetIntegervalue(QStringLiteral("Port"), refusing);
    cut();
    ASSERT_TRUE(WaitUntil([&] { return driver.MyRetryTimer; }));
    RunEventsFor(4 * driver.RetryPeriod); // several refused attempts
    r->SetIntegervalue(QStringLiteral("Port"), port);
    const int before = connections();
    // The next attempt is up to a retry period away.
    ASSERT_TRUE(
        WaitUntil([&] { return connections() > before && driver.IsConnected(); }, AfterTimer(driver.RetryPeriod)));
    ASSERT_TRUE(pictureCame());
    RunEventsFor(100);
    const QStringList lines = connectionLines(log);
    ASSERT_EQ(lines.size(), 2) << lines.join(QLatin1Char('\n')).toStdString();
    const QString connection = name + QStringLiteral(": connection to 127.0.0.1:") + QString::number(port);
    EXPECT_TRUE(lines[0].endsWith(connection + QStringLiteral(" lost"))) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith(connection + QStringLiteral(" restored"))) << lines[1].toStdString();
    const QString password = r->GetStringValue(QStringLiteral("Password"));
    for (const QString& line : lines) {
        EXPECT_FALSE(!password.isEmpty() && line.contains(password)) << line.toStdString();
    }

    // Switched off while connected: no loss.
    driver.SetEnabled(false);
    RunEventsFor(100);
    EXPECT_EQ(connectionLines(log).size(), 2);
}

class DriverTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        link_ = std::make_unique<LinkHarness>();
        resetRecording();
        ASSERT_TRUE(temp_.isValid());
        Globals::AutoCaptureRootFolder = (temp_.path() + QStringLiteral("/movies")).toStdString(); // recordings go here
        Globals::gPreferencesFolderitem = (temp_.path() + QStringLiteral("/prefs.bxml")).toStdString();
        Globals::CamXML = CXML::Create(QStringLiteral("Cameras"));
        XMLModule::XMLRoot->InsertContainer(Globals::CamXML);
    }
    void TearDown() override
    {
        for (const auto& weak : made_)
            if (const auto driver = weak.lock(); driver && !driver->IsDeleted())
                driver->Delete();
        resetRecording();
        link_.reset();
        DrainDeferredDeletes();
    }

    static void resetRecording()
    {
        while (!MovieCapture::ActiveCaptures.empty())
            MovieCapture::ActiveCaptures.pop_back();
        for (const QString& name : {QStringLiteral("auto_Porch"), QStringLiteral("auto_Unnamed MJPEG Stream")})
            if (const auto movie = MovieCapture::GetMovieByName(name))
                movie->Close(true);
        cCaptureMovie::CompleteFinishing(); // nothing left finishing into the next test
    }

    // A record in the "Cameras" container: an MJPEG camera at 127.0.0.1:port.
    CXMLRef record(int port, const QString& name = QStringLiteral("Porch"))
    {
        CXMLRef r = CXML::Create(QStringLiteral("Camera"));
        r->SetStringValue(QStringLiteral("Type"), QStringLiteral("MJPEG"));
        if (!name.isNull())
            r->SetStringValue(QStringLiteral("Name"), name);
        r->SetStringValue(QStringLiteral("IPAddress"), QStringLiteral("127.0.0.1"));
        r->SetIntegervalue(QStringLiteral("Port"), port);
        r->SetStringValue(QStringLiteral("Path"), QStringLiteral("/cam.mjpg"));
        Globals::CamXML->InsertContainer(r);
        return r;
    }

    // A driver loaded from the record (a short reconnection unless told otherwise; the protocol's own timers are
    // tested once).
    std::shared_ptr<MJPEGSocket> load(const CXMLRef& r, bool shortTimers = true,
                                      int noPicturePeriod = MJPEGSocket::kNoPictureMs)
    {
        return load(r, noPicturePeriod, shortTimers ? cDriverPeriods{.retry = 200} : cDriverPeriods{});
    }
    // The same with the timers' periods given.
    std::shared_ptr<MJPEGSocket> load(const CXMLRef& r, int noPicturePeriod, cDriverPeriods periods)
    {
        auto driver = std::make_shared<MJPEGSocket>(noPicturePeriod, periods);
        driver->LoadFromXML(r);
        made_.push_back(driver);
        return driver;
    }

    FakeTessavaneServer& server() { return link_->server; }
    LinkHarness& link() { return *link_; }

    QTemporaryDir temp_;
    std::unique_ptr<LinkHarness> link_;
    std::vector<std::weak_ptr<MJPEGSocket>> made_;
};
