// The JPEG-refresh client against a still camera over HTTP: pacing, credentials (the preset Basic header,
// Basic and Digest challenges), status pages, redirects, errors, the stall watchdog, the picture check,
// switching off, deleting, and frames reaching the export exactly as served.
#include "JPEGRefreshHarness.h"
#include "ServedSnapshots.h"
#include "StatusesShown.h"

#include "base/Exceptions.h"
#include "base/LogLimiter.h"
#include "drivers/common/DeviceWindow.h"
#include "drivers/common/JPEGCodec.h"
#include "drivers/common/SharedFrameExport.h"
#include "drivers/jpegrefresh/JPEGRefreshSocketGlobals.h"
#include "drivers/jpegrefresh/cJPEGRefreshNextFrameTimer.h"
#include "fixtures/FloodingHttpPeer.h"
#include "fixtures/LogCapture.h"
#include "fixtures/ServerView.h"
#include "fixtures/StrictJPEGReader.h"
#include "liveview/MonitorWindow.h"
#include "motion/MotionSensingSupport.h"
#include "recording/cSaveTimer.h"

#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QMutex>
#include <QNetworkReply>
#include <QRandomGenerator>

#include <cstring>
#include <limits>
#include <optional>

namespace {

// A JPEG padded after its end marker to exactly `size` bytes (decoders stop at the marker).
QByteArray jpegOfSize(int size, int seed = 1)
{
    QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(64, 48, seed);
    EXPECT_LE(jpeg.size(), size);
    jpeg.append(QByteArray(size - jpeg.size(), '\0'));
    return jpeg;
}

// Statuses with each run of one text told once ("Connected." comes again with every request).
QStringList collapsed(const QStringList& statuses)
{
    QStringList runs;
    for (const QString& status : statuses)
        if (runs.isEmpty() || runs.last() != status)
            runs << status;
    return runs;
}

QString logged(const QString& line)
{
    return QStringLiteral("tlBl: ") + line;
}

// Collects the Qt warnings raised while it lives, on any thread (the client's too), and passes them on.
class QtWarnings
{
public:
    QtWarnings()
    {
        QMutexLocker lock(&mutex());
        lines().clear();
        previous() = qInstallMessageHandler(&take);
    }
    ~QtWarnings() { qInstallMessageHandler(previous()); }
    QStringList Lines() const
    {
        QMutexLocker lock(&mutex());
        return lines();
    }

private:
    static void take(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        QtMessageHandler next;
        {
            QMutexLocker lock(&mutex());
            if (type == QtWarningMsg || type == QtCriticalMsg)
                lines() << text;
            next = previous();
        }
        if (next)
            next(type, context, text);
    }
    static QMutex& mutex()
    {
        static QMutex m;
        return m;
    }
    static QStringList& lines()
    {
        static QStringList l;
        return l;
    }
    static QtMessageHandler& previous()
    {
        static QtMessageHandler p = nullptr;
        return p;
    }
};

struct ExportUnlinker
{
    double id;
    ~ExportUnlinker() { shm_unlink(("/" + cSharedFrameExport::NameFor(id).toUtf8()).constData()); }
};

} // namespace

TEST(JPEGRefreshPacing, PeriodFollowsTheRateAndItsClamps)
{
    const qint64 ms = 1000;
    const struct
    {
        double fps;
        std::optional<qint64> sinceRequest;
        double period;
    } cases[] = {
        {2, 300 * ms, 200},                   // the rest of the period since the last request
        {2, 700 * ms, 2},                     // already due: at once
        {2, 299'999, 200.001},                // to the microsecond
        {3, 0, 1000.0 / 3},                   // fractional, kept as it is
        {0.05, 0, 1000},                      // above 10,000 ms: 1,000, not 10,000
        {0.05, 400 * ms, 600},
        {0.1, 0, 10'000},                     // 10,000 itself stands
        {0, 0, 1000},                         // infinite quotient
        {-5, 0, 2},                           // negative rates: at once
        {1, 5000 * ms, 2},                    // back after a pause
        {1, qint64(40) * 60 * 1000 * ms, 2},  // beyond a 32-bit microsecond count: no wrap
        {0.25, std::nullopt, 2},              // nothing asked yet: at once
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(JPEGRefreshSocket::PacedPeriod(c.fps, c.sinceRequest), c.period)
            << c.fps << " after " << c.sinceRequest.value_or(-1);
}

TEST(JPEGRefreshURL, PortsOutsideTheRangeAreUnusable)
{
    const struct
    {
        const char* url;
        bool unusable;
    } cases[] = {
        {"http://", false},
        {"http://cam/snap.jpg", false},
        {"http://cam:1/x", false},
        {"http://cam:65535/x", false},
        {"http://cam:/x", false},
        {"http://user:pw@cam/x", false},
        {"http://[::1]:8080/x", false},
        {"http://cam:0/x", true},
        {"http://cam:65536/x", true},
        {"http://cam:70000", true},
        {"http://cam:80x/", true},
        {"http://user:pw@cam:99999/x", true},
        {"http://[::1]:65536/", true},
        {"http://cam:-1/", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JPEGRefreshSocket::HasUnusablePort(QString::fromLatin1(c.url)), c.unusable) << c.url;
}

TEST_F(JPEGRefreshTest, AsFastAsPossiblePollsBackToBackWithThePresetHeader)
{
    FakeHttpCamera camera(FakeHttpCamera::Auth::Basic, QStringLiteral("admin"), QStringLiteral("s3cret"));
    ASSERT_TRUE(camera.Listen());
    camera.ContentType = "image/jpeg";
    camera.Body = FakeMJPEGCamera::MakeJPEG(320, 240, 3);
    const CXMLRef r = refreshRecord(urlOf(camera));
    r->SetStringValue(QStringLiteral("UserID"), QStringLiteral("admin"));
    r->SetStringValue(QStringLiteral("Password"), QStringLiteral("s3cret"));
    const auto driver = loadRefresh(r);
    FrameCounter frames(driver.get());
    driver->SetEnabled(true);
    EXPECT_EQ(driver->GetStatus(), QStringLiteral("Connecting..."));
    ASSERT_TRUE(WaitUntil([&] { return frames.count() >= 5; }));
    EXPECT_EQ(driver->GetStatus(), QStringLiteral("Connected."));
    EXPECT_EQ(camera.Challenges, 0);
    EXPECT_EQ(camera.Authorizations[0], "Basic " + QByteArray("admin:s3cret").toBase64());
    EXPECT_EQ(camera.Authorizations.last(), camera.Authorizations[0]);
    EXPECT_FALSE(driver->MyFPSTimer); // no frame timer at "as fast as possible"
    EXPECT_EQ(driver->GetImageData(0), camera.Body);
    EXPECT_EQ(driver->GetImage(0).size(), QSize(320, 240));
    EXPECT_GT(driver->LAstFrameMS, 0);
    driver->SetEnabled(false);
}

TEST_F(JPEGRefreshTest, AuthorizationHeaderFromTheRecord)
{
    const QString longUser(40, QLatin1Char('u')), longPassword(30, QLatin1Char('p'));
    const struct
    {
        const char* what;
        std::optional<QString> user, password;
        QByteArray header;
    } cases[] = {
        {"none", std::nullopt, std::nullopt, QByteArray()},
        {"user and password", QStringLiteral("admin"), QStringLiteral("pw"), "Basic " + QByteArray("admin:pw").toBase64()},
        {"user without password", QStringLiteral("admin"), std::nullopt, "Basic " + QByteArray("admin:").toBase64()},
        {"empty user", QString(""), QStringLiteral("pw"), "Basic " + QByteArray(":pw").toBase64()},
        {"password without user", std::nullopt, QStringLiteral("pw"), QByteArray()},
        {"long, on one line", longUser, longPassword, "Basic " + (longUser + ":" + longPassword).toUtf8().toBase64()},
    };
    for (const auto& c : cases) {
        FakeHttpCamera camera;
        ASSERT_TRUE(camera.Listen());
        camera.AnswerLimit = 0;
        const CXMLRef r = refreshRecord(urlOf(camera));
        if (c.user)
            r->SetStringValue(QStringLiteral("UserID"), *c.user);
        if (c.password)
            r->SetStringValue(QStringLiteral("Password"), *c.password);
        const auto driver = loadRefresh(r);
        driver->SetEnabled(true);
        ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() == 1; })) << c.what;
        EXPECT_EQ(camera.Authorizations[0], c.header) << c.what;
        EXPECT_TRUE(driver->AuthSet) << c.what;
        // Made once per driver: a later change of the record does not reach the header.
        r->SetStringValue(QStringLiteral("UserID"), QStringLiteral("other"));
        driver->RetryTimerCallback();
        ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() == 2; })) << c.what;
        EXPECT_EQ(camera.Authorizations[1], c.header) << c.what;
        driver->Delete();
    }
}

TEST_F(JPEGRefreshTest, EveryPollWithTheRightPasswordEndsInAFrame)
{
    // Cameras keep their connections open; a kept connection must not cost every other poll its picture.
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(160, 120, 6);
    const struct
    {
        const char* what;
        FakeHttpCamera::Auth auth;
        bool closeEachTime;
    } cases[] = {
        {"basic, kept alive", FakeHttpCamera::Auth::Basic, false},
        {"basic, closed", FakeHttpCamera::Auth::Basic, true},
        {"digest, kept alive", FakeHttpCamera::Auth::Digest, false},
        {"digest, closed", FakeHttpCamera::Auth::Digest, true},
    };
    constexpr double kFps = 4;
    constexpr int kPictures = 10;
    for (const auto& c : cases) {
        FakeHttpCamera camera(c.auth, QStringLiteral("admin"), QStringLiteral("pw"));
        ASSERT_TRUE(camera.Listen());
        camera.CloseEachTime = c.closeEachTime;
        camera.Body = jpeg;
        const CXMLRef r = refreshRecord(urlOf(camera));
        r->SetStringValue(QStringLiteral("UserID"), QStringLiteral("admin"));
        r->SetStringValue(QStringLiteral("Password"), QStringLiteral("pw"));
        r->SetDoubleValue(QStringLiteral("FPS"), kFps);
        const auto driver = loadRefresh(r);
        FrameCounter frames(driver.get());
        Fixtures::LogCapture log;
        driver->SetEnabled(true);
        // The polls come at the set pace; a loaded machine only stretches them.
        EXPECT_TRUE(WaitUntil([&] { return frames.count() >= kPictures; }, AfterTimer(int(kPictures * 1000 / kFps))))
            << c.what;
        driver->SetEnabled(false);
        WaitForRoad(*driver);
        EXPECT_TRUE(log.Lines().filter(QStringLiteral("http status code")).isEmpty())
            << c.what << ": " << log.Lines().join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(camera.Authorised, frames.count()) << c.what;
        // Every poll ended in a picture: no request beyond the pictures, their challenges and one in flight.
        EXPECT_LE(camera.Requests.size(), frames.count() + camera.Challenges + 1) << c.what;
        // Basic needs no challenge at all; Digest at most one per connection.
        if (c.auth == FakeHttpCamera::Auth::Basic) {
            EXPECT_EQ(camera.Challenges, 0) << c.what;
        } else {
            EXPECT_LE(camera.Challenges, camera.Connections) << c.what;
        }
        driver->Delete();
    }
}

TEST_F(JPEGRefreshTest, ChallengesAreAnsweredFromTheRecordOrRefused)
{
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(160, 120, 4);
    const struct
    {
        const char* what;
        FakeHttpCamera::Auth auth;
        const char* user; // null: no "UserID"
        const char* password;
        bool endlessRealms;
        bool frames;
        const char* status;
        bool refused; // "User/Password required by server." shown
    } cases[] = {
        {"digest", FakeHttpCamera::Auth::Digest, "admin", "pw", false, true, "in authentication required", false},
        {"basic, no preset header", FakeHttpCamera::Auth::Basic, "admin", "pw", false, true, "in authentication required", false},
        {"digest, wrong password", FakeHttpCamera::Auth::Digest, "admin", "wrong", false, false, "in authentication required", true},
        {"digest, no user", FakeHttpCamera::Auth::Digest, nullptr, nullptr, false, false, "User/Password required by server.", true},
        {"digest, empty user", FakeHttpCamera::Auth::Digest, "", "pw", false, false, "User/Password required by server.", true},
        // A second challenge for the same request is a failed login, however new its realm.
        {"basic, a new realm every time", FakeHttpCamera::Auth::Basic, "admin", "pw", true, false, "in authentication required", true},
        {"digest, a new realm every time", FakeHttpCamera::Auth::Digest, "admin", "pw", true, false, "in authentication required", true},
    };
    for (const auto& c : cases) {
        FakeHttpCamera camera(c.auth, QStringLiteral("admin"), QStringLiteral("pw"));
        ASSERT_TRUE(camera.Listen());
        camera.EndlessRealms = c.endlessRealms;
        camera.Body = jpeg;
        const CXMLRef r = refreshRecord(urlOf(camera));
        if (c.user) {
            r->SetStringValue(QStringLiteral("UserID"), QString::fromLatin1(c.user));
            r->SetStringValue(QStringLiteral("Password"), QString::fromLatin1(c.password));
        }
        r->SetDoubleValue(QStringLiteral("FPS"), 4);
        const auto driver = loadRefresh(r);
        if (std::strcmp(c.what, "basic, no preset header") == 0)
            driver->AuthSet = true; // the preset header is left out: the challenge must bring the credentials
        FrameCounter frames(driver.get());
        StatusesShown statuses(driver.get());
        LogSink::ForgetRepeats(); // the same 401 line as the cases before
        Fixtures::LogCapture log;
        driver->SetEnabled(true);
        if (c.frames) {
            ASSERT_TRUE(WaitUntil([&] { return frames.count() >= 2; })) << c.what;
            EXPECT_GE(camera.Challenges, 1) << c.what;
            EXPECT_EQ(driver->GetImageData(0), jpeg) << c.what;
        } else {
            // The refused challenge's answer arrives as a page and is logged; polling goes on, a second
            // after each refusal.
            ASSERT_TRUE(log.WaitFor(logged(QStringLiteral("Porch http status code: 401 message: unauthorised")))) << c.what;
            ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() >= 3; },
                                  AfterTimer(2 * JPEGRefreshSocket::kErrorAnswerPauseMs))) << c.what;
            EXPECT_EQ(frames.count(), 0) << c.what;
            EXPECT_EQ(camera.Authorised, 0) << c.what;
            // The refusal is what shows, not the page's status; the page is logged once.
            EXPECT_TRUE(WaitUntil([&] { return driver->GetStatus() == QLatin1String("User/Password required by server."); }))
                << c.what;
            EXPECT_FALSE(statuses.list.contains(QStringLiteral("HTTP error 401"))) << c.what;
            EXPECT_EQ(log.Lines().count(logged(QStringLiteral("Porch http status code: 401 message: unauthorised"))), 1)
                << c.what;
        }
        EXPECT_TRUE(statuses.list.contains(QString::fromLatin1(c.status))) << c.what << ": " << statuses.list.join(", ").toStdString();
        EXPECT_EQ(statuses.list.contains(QStringLiteral("User/Password required by server.")), c.refused) << c.what;
        driver->Delete();
    }
}

TEST_F(JPEGRefreshTest, URLCredentialsGoAheadToABasicCamera)
{
    // Like the record's, the URL's credentials go with every request: one request a picture, and the
    // status never passes through the challenge.
    FakeHttpCamera camera(FakeHttpCamera::Auth::Basic, QStringLiteral("admin"), QStringLiteral("p@ss"));
    ASSERT_TRUE(camera.Listen());
    camera.Body = FakeMJPEGCamera::MakeJPEG(160, 120, 5);
    const CXMLRef r = refreshRecord(QStringLiteral("http://admin:p%40ss@127.0.0.1:%1/snap.jpg").arg(camera.Port()));
    const auto driver = loadRefresh(r);
    FrameCounter frames(driver.get());
    StatusesShown statuses(driver.get());
    driver->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return frames.count() >= 10; }));
    driver->SetEnabled(false);
    EXPECT_EQ(camera.Challenges, 0);
    EXPECT_EQ(camera.Requests.size(), camera.Authorised);
    for (const QByteArray& sent : camera.Authorizations)
        EXPECT_EQ(sent, "Basic " + QByteArray("admin:p@ss").toBase64());
    EXPECT_FALSE(statuses.list.contains(QStringLiteral("in authentication required"))) << statuses.list.join(", ").toStdString();
}

TEST_F(JPEGRefreshTest, DigestIsChosenOverBasicInAnyOrderAndForm)
{
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(160, 120, 7);
    const struct
    {
        const char* what;
        bool basicFirst;
        bool joined; // one header, the challenges comma-joined
    } cases[] = {
        {"basic then digest, two headers", true, false},
        {"basic then digest, one header", true, true},
        {"digest then basic, two headers", false, false},
        {"digest then basic, one header", false, true},
    };
    for (const auto& c : cases) {
        // A camera that offers both but takes only a digest: Basic would have sent the password in clear.
        FakeHttpCamera camera(FakeHttpCamera::Auth::Digest, QStringLiteral("admin"), QStringLiteral("pw"));
        ASSERT_TRUE(camera.Listen());
        camera.Body = jpeg;
        QList<QByteArray> offered{camera.DigestChallenge(), FakeHttpCamera::BasicChallenge()};
        if (c.basicFirst)
            std::swap(offered[0], offered[1]);
        camera.ChallengeHeaders = c.joined ? QList<QByteArray>{offered.join(", ")} : offered;
        const auto driver = loadAdminAtTenPerSecond(urlOf(camera));
        FrameCounter frames(driver.get());
        driver->SetEnabled(true);
        ASSERT_TRUE(WaitUntil([&] { return frames.count() >= 3; })) << c.what;
        driver->SetEnabled(false);
        // The first request carries the record's preset header; every answer after it is a digest.
        for (const QByteArray& sent : camera.Authorizations.mid(1))
            EXPECT_TRUE(sent.startsWith("Digest ")) << c.what << ": " << sent.toStdString();
        driver->Delete();
    }
}

TEST_F(JPEGRefreshTest, DigestAnswersEachAlgorithmAndNamesTheTargetAsSent)
{
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(160, 120, 8);
    // The camera takes the uri named only when it is the target of the request line byte for byte; Qt's
    // client takes dot segments out of it, and writes "/" for an empty path.
    const struct
    {
        const char* algorithm;
        const char* path; // as written in the URL
    } cases[] = {
        {"MD5", "/snap.jpg"},
        {"MD5-sess", "/snap.jpg"},
        {"SHA-256", "/snap.jpg?size=2"},
        {"SHA-256-sess", "/snap.jpg"},
        {"MD5", "/cgi/./still/../snap.jpg?size=2"},
        {"MD5-sess", "/a/b/../../snap.jpg"},
        {"MD5", "?size=2"},
    };
    for (const auto& c : cases) {
        const std::string what = std::string(c.algorithm) + " " + c.path;
        FakeHttpCamera camera(FakeHttpCamera::Auth::Digest, QStringLiteral("admin"), QStringLiteral("pw"));
        ASSERT_TRUE(camera.Listen());
        camera.DigestAlgorithm = c.algorithm;
        camera.Body = jpeg;
        const auto driver = loadAdminAtTenPerSecond(urlOf(camera, QString::fromLatin1(c.path)));
        FrameCounter frames(driver.get());
        driver->SetEnabled(true);
        // The second picture on is asked for with the answer ahead, each with the nonce counted on.
        const bool pictures = WaitUntil([&] { return frames.count() >= 3; });
        driver->SetEnabled(false);
        EXPECT_TRUE(pictures) << what;
        EXPECT_LE(camera.Challenges, camera.Connections) << what;
        driver->Delete();
    }
}

TEST_F(JPEGRefreshTest, ChallengesWithControlBytesAreRefused)
{
    const struct
    {
        const char* what;
        char byte;
    } cases[] = {{"NUL", '\0'}, {"ESC", '\x1b'}, {"VT", '\x0b'}, {"DEL", '\x7f'}};
    for (const auto& c : cases) {
        for (const char* field : {"realm", "opaque"}) {
            const std::string what = std::string(c.what) + " in " + field;
            FakeHttpCamera camera(FakeHttpCamera::Auth::Digest, QStringLiteral("admin"), QStringLiteral("pw"));
            ASSERT_TRUE(camera.Listen());
            QByteArray challenge = camera.DigestChallenge();
            const QByteArray at = QByteArray(field) + "=\"";
            challenge.insert(challenge.indexOf(at) + at.size() + 1, c.byte);
            camera.ChallengeHeaders = {challenge};
            const auto driver = loadAdminAtTenPerSecond(urlOf(camera));
            StatusesShown statuses(driver.get());
            driver->SetEnabled(true);
            // The poll after the refusal, a second later, is the one an answer would go with.
            ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() >= 2; },
                                  AfterTimer(JPEGRefreshSocket::kErrorAnswerPauseMs))) << what;
            driver->SetEnabled(false);
            // A failed login: never answered, so the byte never goes back.
            EXPECT_TRUE(statuses.list.contains(QStringLiteral("User/Password required by server."))) << what;
            EXPECT_FALSE(statuses.list.contains(QStringLiteral("in authentication required"))) << what;
            for (const QByteArray& sent : camera.Authorizations)
                EXPECT_FALSE(sent.startsWith("Digest ")) << what << ": " << sent.toStdString();
            driver->Delete();
        }
    }
}

TEST_F(JPEGRefreshTest, OtherStatusesAreLoggedOncePerRunAndRedirectsAreNotFollowed)
{
    FakeHttpCamera elsewhere;
    ASSERT_TRUE(elsewhere.Listen());
    FakeHttpCamera camera(FakeHttpCamera::Auth::Basic, QStringLiteral("admin"), QStringLiteral("pw"));
    ASSERT_TRUE(camera.Listen());
    const CXMLRef r = refreshRecord(urlOf(camera));
    r->SetStringValue(QStringLiteral("UserID"), QStringLiteral("admin"));
    r->SetStringValue(QStringLiteral("Password"), QStringLiteral("pw"));
    const auto driver = loadRefresh(r);
    FrameCounter frames(driver.get());

    camera.Status = 404;
    camera.Body = "no picture here";
    Fixtures::LogCapture log;
    driver->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() >= 3; }, AfterTimer(2 * JPEGRefreshSocket::kErrorAnswerPauseMs)));
    driver->SetEnabled(false);
    const int answered = camera.Requests.size();
    EXPECT_EQ(log.Lines().count(logged(QStringLiteral("Porch http status code: 404 message: no picture here"))), 1);

    camera.Status = 302;
    camera.Body = "moved";
    camera.Location = urlOf(elsewhere).toUtf8();
    driver->SetEnabled(true);
    ASSERT_TRUE(log.WaitFor(logged(QStringLiteral("Porch http status code: 302 message: moved"))));
    ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() >= answered + 3; },
                          AfterTimer(2 * JPEGRefreshSocket::kErrorAnswerPauseMs)));
    driver->SetEnabled(false);
    RunEventsFor(100);
    EXPECT_EQ(log.Lines().count(logged(QStringLiteral("Porch http status code: 302 message: moved"))), 1);
    EXPECT_TRUE(elsewhere.Requests.isEmpty()); // neither the request nor the credentials went there
    EXPECT_EQ(frames.count(), 0);
}

TEST_F(JPEGRefreshTest, AnHTTPErrorShowsWhileItLastsAndIsLoggedOncePerRun)
{
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(64, 48, 2);
    const struct
    {
        const char* what;
        bool closeEachTime;
    } cases[] = {
        {"kept alive", false},
        {"closed after each answer", true},
    };
    for (const auto& c : cases) {
        FakeHttpCamera camera;
        ASSERT_TRUE(camera.Listen());
        camera.CloseEachTime = c.closeEachTime;
        camera.Status = 404;
        camera.Body = "no picture here";
        const CXMLRef r = refreshRecord(urlOf(camera));
        r->SetDoubleValue(QStringLiteral("FPS"), 10);
        const auto driver = loadRefresh(r);
        FrameCounter frames(driver.get());
        StatusesShown recorder(driver.get());
        QStringList& statuses = recorder.list;
        const QString error = QStringLiteral("HTTP error 404");
        const QString line = logged(QStringLiteral("Porch http status code: 404 message: no picture here"));
        const QString connection = logged(QStringLiteral("Porch: connection to 127.0.0.1:%1").arg(camera.Port()));
        LogSink::ForgetRepeats();
        Fixtures::LogCapture log;
        driver->SetEnabled(true);
        ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() >= 3; }, AfterTimer(2 * JPEGRefreshSocket::kErrorAnswerPauseMs)))
            << c.what;
        EXPECT_EQ(log.Lines().count(line), 1) << c.what;
        // Shown from the first error on, and nothing claims a connection while it lasts.
        const qsizetype shown = statuses.indexOf(error);
        ASSERT_GE(shown, 0) << c.what << ": " << statuses.join(", ").toStdString();
        EXPECT_EQ(statuses.mid(shown), QStringList{error}) << c.what << ": " << statuses.join(", ").toStdString();

        // A page with status 200 that holds no picture is no return: it says so instead, while it lasts.
        const QString noPicture = QStringLiteral("Camera sends no picture.");
        camera.Status = 200;
        camera.Body = "<html>not a picture</html>";
        int requests = camera.Requests.size();
        // The first of them after the last error's pause, each after a pause of its own.
        ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() >= requests + 3; },
                              AfterTimer(3 * JPEGRefreshSocket::kErrorAnswerPauseMs))) << c.what;
        EXPECT_EQ(statuses.mid(shown), (QStringList{error, noPicture})) << c.what << ": " << statuses.join(", ").toStdString();
        EXPECT_TRUE(log.Lines().filter(connection).isEmpty()) << c.what;
        EXPECT_EQ(log.Lines().count(logged(QStringLiteral("Porch no picture (text/plain, 26 bytes): "
                                                          "<html>not a picture</html>"))),
                  1)
            << c.what;

        // The first picture brings the status; the connection was never lost, so nothing says it is restored.
        camera.Body = jpeg;
        ASSERT_TRUE(WaitUntil([&] { return frames.count() >= 1; })) << c.what;
        ASSERT_TRUE(WaitUntil([&] { return driver->GetStatus() == QLatin1String("Connected."); })) << c.what;
        EXPECT_TRUE(log.Lines().filter(connection).isEmpty()) << c.what;
        EXPECT_EQ(statuses.mid(shown), (QStringList{error, noPicture, QStringLiteral("Connected.")})) << c.what;

        // The error again: a new run, named again.
        camera.Status = 404;
        camera.Body = "no picture here";
        ASSERT_TRUE(log.WaitFor(line)) << c.what;
        requests = camera.Requests.size();
        ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() >= requests + 2; },
                              AfterTimer(2 * JPEGRefreshSocket::kErrorAnswerPauseMs))) << c.what;
        EXPECT_EQ(log.Lines().count(line), 2) << c.what;
        EXPECT_EQ(driver->GetStatus(), error) << c.what;
        driver->Delete();
    }
}

// The likeliest first mistake: the URL of the camera's web page. Its pages come with status 200 and hold no
// picture; the camera is not shown as connected while they come, before its first picture as after one.
TEST_F(JPEGRefreshTest, AWebPageShowsThatTheCameraSendsNoPictureWhileItLasts)
{
    const QString noPicture = QStringLiteral("Camera sends no picture.");
    const QString connected = QStringLiteral("Connected.");
    FakeHttpCamera camera;
    ASSERT_TRUE(camera.Listen());
    camera.ContentType = "text/html";
    camera.Body = "<html><body>Camera home</body></html>";
    const CXMLRef r = refreshRecord(urlOf(camera));
    r->SetDoubleValue(QStringLiteral("FPS"), 4);
    const auto driver = loadRefresh(r);
    driver->ShowSetupWindow();
    const QPointer<cDeviceWindow> window = driver->MySetupWindow.data();
    ASSERT_TRUE(window);
    FrameCounter frames(driver.get());
    StatusesShown recorder(driver.get());
    const QStringList& statuses = recorder.list;
    const auto pagesAnswered = [&](int pages) {
        const int requests = camera.Requests.size();
        return WaitUntil([&] { return camera.Requests.size() >= requests + pages; },
                         AfterTimer(pages * JPEGRefreshSocket::kErrorAnswerPauseMs));
    };
    driver->SetEnabled(true);

    // A new camera: from its first page on, and for as long as the pages come.
    ASSERT_TRUE(pagesAnswered(3));
    qsizetype shown = statuses.indexOf(noPicture);
    ASSERT_GE(shown, 0) << statuses.join(", ").toStdString();
    EXPECT_EQ(statuses.mid(shown), QStringList{noPicture}) << statuses.join(", ").toStdString();
    EXPECT_EQ(window->StatusText->text(), noPicture);
    EXPECT_FALSE(driver->IsConnected());
    EXPECT_EQ(frames.count(), 0);

    // Pictures bring the usual status back.
    camera.ContentType = "image/jpeg";
    camera.Body = FakeMJPEGCamera::MakeJPEG(64, 48, 1);
    ASSERT_TRUE(WaitUntil([&] { return frames.count() >= 2; }, AfterTimer(JPEGRefreshSocket::kErrorAnswerPauseMs)));
    EXPECT_EQ(collapsed(statuses.mid(shown)), (QStringList{noPicture, connected})) << statuses.join(", ").toStdString();
    EXPECT_EQ(window->StatusText->text(), connected);

    // A camera that sent pictures: its last one stays, and the status says none come.
    camera.ContentType = "text/html";
    camera.Body = "<html><body>Camera home</body></html>";
    ASSERT_TRUE(WaitUntil([&] { return driver->GetStatus() == noPicture; }));
    shown = statuses.lastIndexOf(noPicture);
    const int pictures = frames.count();
    ASSERT_TRUE(pagesAnswered(3));
    EXPECT_EQ(statuses.mid(shown), QStringList{noPicture}) << statuses.join(", ").toStdString();
    EXPECT_EQ(window->StatusText->text(), noPicture);
    EXPECT_EQ(frames.count(), pictures);
}

TEST_F(JPEGRefreshTest, ErrorPagesAreLoggedShortAndEscapedAndNotReadToTheEnd)
{
    const QByteArray big(4 << 20, 'b');
    const struct
    {
        const char* what;
        QByteArray body;
        QString message;
    } cases[] = {
        {"plain", "no picture here", QStringLiteral("no picture here")},
        {"control characters", "bad\r\nline\x01\tend\x7f", QStringLiteral("bad\\r\\nline\\x01\\tend\\x7f")},
        {"80 characters", QByteArray(80, 'e'), QString(80, QLatin1Char('e'))},
        {"81 characters", QByteArray(81, 'e'), QString(80, QLatin1Char('e')) + QStringLiteral("... (81 bytes)")},
        {"4 MB", "404 " + big, QStringLiteral("404 ") + QString(76, QLatin1Char('b')) + QStringLiteral("... (4194308 bytes)")},
    };
    FakeHttpCamera camera;
    ASSERT_TRUE(camera.Listen());
    camera.Status = 404;
    const CXMLRef r = refreshRecord(urlOf(camera));
    r->SetDoubleValue(QStringLiteral("FPS"), 0.2); // one page per case
    const auto driver = loadRefresh(r);
    for (const auto& c : cases) {
        camera.Body = c.body;
        Fixtures::LogCapture log;
        driver->SetEnabled(true);
        EXPECT_TRUE(log.WaitFor(logged(QStringLiteral("Porch http status code: 404 message: ") + c.message)))
            << c.what << ": " << camera.Requests.size() << " requests, " << camera.Authorised << " answered: "
            << log.Lines().join(QLatin1Char('\n')).left(2000).toStdString();
        driver->SetEnabled(false);
    }

    // A body that never ends is not read to its end: the page is logged once the client has its start.
    FloodingHttpPeer peer(FloodingHttpPeer::Body::EndlessChunked, qint64(512) << 20, 404);
    ASSERT_NE(peer.Port(), 0);
    const auto endless = loadRefresh(refreshRecord(QStringLiteral("http://127.0.0.1:%1/snap.jpg").arg(peer.Port()), QStringLiteral("Endless")));
    Fixtures::LogCapture log;
    endless->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return peer.Closed >= 1; }, 30000));
    // The reply's read buffer and both sockets' kernel buffers, far short of the peer's 512 MiB.
    EXPECT_LE(peer.MostSent.load(), JPEGRefreshSocket::kReadBufferBytes + (qint64(24) << 20));
    ASSERT_TRUE(WaitUntil([&] { return !log.Lines().filter(QStringLiteral("Endless http status code: 404 message: ")).isEmpty(); }));
    const QString line = log.Lines().filter(QStringLiteral("Endless http status code: 404")).first();
    EXPECT_LE(line.size(), 160) << line.toStdString();
    endless->Delete();
}

TEST_F(JPEGRefreshTest, AnswersEndedOrDroppedEarlyRaiseNoQtWarning)
{
    QtWarnings warnings;
    // A 404 whose page is longer than is read of it, a whole short 404, a refused login, and a picture whose
    // connection closes mid-body, all asked as fast as the cameras answer.
    FakeHttpCamera longPage, shortPage, refused(FakeHttpCamera::Auth::Basic, QStringLiteral("admin"), QStringLiteral("pw")),
        cutShort, switched;
    for (FakeHttpCamera* camera : {&longPage, &shortPage, &refused, &cutShort, &switched}) {
        ASSERT_TRUE(camera->Listen());
        camera->Status = 404;
    }
    longPage.Body = QByteArray(2 * JPEGRefreshFetcher::kErrorBodyBytes, 'p');
    cutShort.CutShort = true;
    std::vector<std::shared_ptr<JPEGRefreshSocket>> drivers;
    for (FakeHttpCamera* camera : {&longPage, &shortPage, &refused, &cutShort}) {
        const CXMLRef r = refreshRecord(urlOf(*camera));
        if (camera == &refused) {
            r->SetStringValue(QStringLiteral("UserID"), QStringLiteral("admin"));
            r->SetStringValue(QStringLiteral("Password"), QStringLiteral("wrong"));
        }
        drivers.push_back(loadRefresh(r));
        drivers.back()->SetEnabled(true);
    }

    // Meanwhile a camera is switched off and on again as each error answer is on its way, so that the
    // request is dropped while its end is under way.
    const auto toggled = loadRefresh(refreshRecord(urlOf(switched)));
    toggled->SetEnabled(true);
    for (int i = 1; i <= 20; ++i) {
        ASSERT_TRUE(WaitUntil([&] { return switched.Requests.size() >= i; })) << i;
        toggled->SetEnabled(false);
        toggled->SetEnabled(true);
    }
    ASSERT_TRUE(WaitUntil([&] {
        return longPage.Requests.size() >= 3 && shortPage.Requests.size() >= 3 && refused.Requests.size() >= 3
               && drivers[3]->lastReportedErrorCode != 0;
    }, AfterTimer(2 * JPEGRefreshSocket::kErrorAnswerPauseMs)));
    for (const auto& driver : drivers)
        driver->SetEnabled(false);
    toggled->SetEnabled(false);
    RunEventsFor(300); // what was on its way when they were switched off
    EXPECT_TRUE(warnings.Lines().isEmpty()) << warnings.Lines().join(QLatin1Char('\n')).toStdString();
}

TEST_F(JPEGRefreshTest, SocketErrorsAreLoggedAndShownOncePerRun)
{
    FakeHttpCamera camera;
    ASSERT_TRUE(camera.Listen());
    const quint16 port = camera.Port();
    camera.Body = FakeMJPEGCamera::MakeJPEG(64, 48, 1);
    const CXMLRef r = refreshRecord(QStringLiteral("http://admin:pw@127.0.0.1:%1/snap.jpg").arg(port));
    constexpr double kFps = 4;
    constexpr int pollMs = int(1000 / kFps);
    r->SetDoubleValue(QStringLiteral("FPS"), kFps);
    const auto driver = loadRefresh(r);
    FrameCounter frames(driver.get());
    StatusesShown statuses(driver.get());
    Fixtures::LogCapture log;
    const QString refused = logged(QStringLiteral("Socket error from Porch (1)"));
    const QString down = QStringLiteral("Disconnected (1) will retry connection in 5");
    const QString connection = logged(QStringLiteral("Porch: connection to 127.0.0.1:%1").arg(port));
    driver->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return frames.count() >= 1; }));
    EXPECT_EQ(driver->GetStatus(), QStringLiteral("Connected."));

    camera.Stop(); // every request now ends in a refused connection
    ASSERT_TRUE(log.WaitFor(refused, AfterTimer(pollMs)));
    const qsizetype lost = statuses.list.size();
    RunEventsFor(JPEGRefreshSocket::kRetryPeriodMs + 300); // the retry, the same error again
    EXPECT_EQ(log.Lines().count(refused), 1);
    // The loss shows while it lasts, once; nothing claims a connection.
    EXPECT_EQ(driver->GetStatus(), down);
    EXPECT_EQ(statuses.list.count(down), 1) << statuses.list.join(", ").toStdString();
    EXPECT_FALSE(statuses.list.mid(lost).contains(QStringLiteral("Connected."))) << statuses.list.join(", ").toStdString();
    EXPECT_EQ(log.Lines().count(connection + QStringLiteral(" lost")), 1);

    ASSERT_TRUE(camera.Listen(port)); // a page in between clears the memory
    const int before = frames.count();
    // The retry's request, then the next one a period later.
    ASSERT_TRUE(WaitUntil([&] { return frames.count() > before + 1; },
                          AfterTimer(JPEGRefreshSocket::kRetryPeriodMs + pollMs)));
    EXPECT_EQ(driver->GetStatus(), QStringLiteral("Connected."));
    EXPECT_EQ(log.Lines().count(connection + QStringLiteral(" restored")), 1);
    camera.Stop();
    ASSERT_TRUE(WaitUntil([&] { return log.Lines().count(refused) == 2; }, AfterTimer(pollMs)));
    EXPECT_EQ(driver->GetStatus(), down);
    EXPECT_EQ(statuses.list.count(down), 2);
    EXPECT_EQ(log.Lines().count(connection + QStringLiteral(" lost")), 2);
    for (const QString& line : log.Lines()) {
        EXPECT_FALSE(line.contains(QStringLiteral("admin:pw"))) << line.toStdString();
    }

    // Switched off while the camera is gone: no loss, no status of one.
    driver->SetEnabled(false);
    RunEventsFor(300);
    EXPECT_EQ(driver->GetStatus(), QStringLiteral("Disconnected"));
}

TEST_F(JPEGRefreshTest, ABodyBeyondTheCapIsDroppedAsAnError)
{
    FakeHttpCamera camera;
    ASSERT_TRUE(camera.Listen());
    camera.Body = FakeMJPEGCamera::MakeJPEG(64, 48, 1);
    camera.Body.append(QByteArray(JPEGRefreshSocket::kMaxBodyBytes + 1 - camera.Body.size(), '\0'));
    camera.AnswerLimit = 1;
    const auto driver = loadRefresh(refreshRecord(urlOf(camera)));
    FrameCounter frames(driver.get());
    Fixtures::LogCapture log;
    driver->SetEnabled(true);
    ASSERT_TRUE(log.WaitFor(logged(QStringLiteral("Socket error from Porch (%1)").arg(int(QNetworkReply::OperationCanceledError)))));
    EXPECT_EQ(frames.count(), 0);
    EXPECT_TRUE(driver->LastData.isEmpty());
}

TEST_F(JPEGRefreshTest, ABodyThatNeverEndsIsRefusedWithinBoundedMemory)
{
    // What the peer gets rid of besides the capped body: the reply's read buffer and both sockets' kernel
    // buffers (a few MiB on loopback). Unbounded, the peer's limit of 512 MiB is reached within seconds.
    constexpr qint64 kSocketBuffers = qint64(24) << 20;
    const struct
    {
        const char* what;
        FloodingHttpPeer::Body body;
        qint64 most; // body bytes the peer may get rid of before the client refuses the page
    } cases[] = {
        {"endless chunked body", FloodingHttpPeer::Body::EndlessChunked,
         JPEGRefreshSocket::kMaxBodyBytes + JPEGRefreshSocket::kReadBufferBytes + kSocketBuffers},
        {"Content-Length beyond the cap", FloodingHttpPeer::Body::HugeContentLength,
         JPEGRefreshSocket::kReadBufferBytes + kSocketBuffers},
    };
    for (const auto& c : cases) {
        FloodingHttpPeer peer(c.body, qint64(512) << 20);
        ASSERT_NE(peer.Port(), 0);
        const auto driver = loadRefresh(refreshRecord(QStringLiteral("http://127.0.0.1:%1/snap.jpg").arg(peer.Port())));
        FrameCounter frames(driver.get());
        Fixtures::LogCapture log;
        driver->SetEnabled(true);
        ASSERT_TRUE(WaitUntil([&] { return peer.Closed >= 1; }, 30000)) << c.what;
        EXPECT_LE(peer.MostSent.load(), c.most) << c.what;
        EXPECT_TRUE(log.WaitFor(logged(QStringLiteral("Socket error from Porch (%1)").arg(int(QNetworkReply::OperationCanceledError)))))
            << c.what;
        EXPECT_EQ(frames.count(), 0) << c.what;
        driver->Delete();
    }
}

TEST_F(JPEGRefreshTest, AnUnusablePortNeverReachesTheNetwork)
{
    FakeHttpCamera camera;
    ASSERT_TRUE(camera.Listen());
    Fixtures::LogCapture log;
    for (const QString& url : {QStringLiteral("http://127.0.0.1:%1/x").arg(camera.Port() + 65536),
                               QStringLiteral("http://127.0.0.1:0/x"), QStringLiteral("ftp://127.0.0.1/x")}) {
        const auto driver = loadRefresh(refreshRecord(url));
        driver->SetEnabled(true);
        RunEventsFor(100);
        EXPECT_FALSE(driver->RequestOutstanding()) << url.toStdString();
        driver->Delete();
    }
    EXPECT_TRUE(camera.Requests.isEmpty());
    EXPECT_EQ(log.Lines().count(logged(QStringLiteral("Socket error from Porch (301)"))), 3);
}

TEST_F(JPEGRefreshTest, PacedRequestsKeepTheRate)
{
    FakeHttpCamera camera;
    ASSERT_TRUE(camera.Listen());
    camera.Body = FakeMJPEGCamera::MakeJPEG(64, 48, 1);
    const CXMLRef r = refreshRecord(urlOf(camera));
    r->SetDoubleValue(QStringLiteral("FPS"), 1);
    const auto driver = loadRefresh(r);
    driver->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() >= 6; }, AfterTimer(5 * 1000))); // five periods at 1 fps
    driver->SetEnabled(false);
    ASSERT_TRUE(driver->MyFPSTimer);
    EXPECT_EQ(driver->MyFPSTimer->Mode(), cTimer::ModeOff);
    // About one request a second (the steps themselves: RequestsNeverFollowSoonerThanTheSetPeriod...); not
    // slower is the wait's bound above.
    const QList<qint64>& t = camera.RequestTimes;
    EXPECT_GE(t[5] - t[1], 3900);
    const qsizetype sent = camera.Requests.size();
    RunEventsFor(600);
    EXPECT_EQ(camera.Requests.size(), sent); // off: nothing more, whatever "FPS" says
}

TEST_F(JPEGRefreshTest, RequestsNeverFollowSoonerThanTheSetPeriodWhateverTheAnswer)
{
    enum class Answer { NotFound, Unauthorised, WrongPassword, EndlessRealms, EndlessRealmsURL, Redirect, RejectedBody,
                        HTMLPage, EmptyBody, RandomBody, ShortLength, Picture, CutShort };
    const struct
    {
        const char* what;
        Answer answer;
        double fps; // -1: as fast as the camera answers
        bool closeEachTime = false;
    } cases[] = {
        {"404", Answer::NotFound, 1},        {"404", Answer::NotFound, 4},     {"404", Answer::NotFound, -1},
        {"401", Answer::Unauthorised, 1},    {"401", Answer::Unauthorised, 4},
        {"401, wrong password", Answer::WrongPassword, 4}, {"401, wrong password", Answer::WrongPassword, -1},
        {"401, a new realm each time", Answer::EndlessRealms, 1}, // credentials in the record
        {"401, a new realm each time, credentials in the URL", Answer::EndlessRealmsURL, 1},
        {"302", Answer::Redirect, 1},        {"302", Answer::Redirect, 4},
        {"rejected body", Answer::RejectedBody, 1}, {"rejected body", Answer::RejectedBody, 4},
        {"rejected body", Answer::RejectedBody, -1},
        // A 200 that is no picture, on a kept connection and on one closed after each answer.
        {"200 HTML page", Answer::HTMLPage, 4},  {"200 HTML page", Answer::HTMLPage, -1},
        {"200 HTML page, closed", Answer::HTMLPage, -1, true},
        {"200 empty", Answer::EmptyBody, -1},    {"200 empty, closed", Answer::EmptyBody, -1, true},
        {"200 random bytes", Answer::RandomBody, -1}, {"200 random bytes, closed", Answer::RandomBody, -1, true},
        {"200 Content-Length short", Answer::ShortLength, -1},
        {"200 Content-Length short, closed", Answer::ShortLength, -1, true},
        {"picture", Answer::Picture, 1},     {"picture", Answer::Picture, 4},
        {"page cut short", Answer::CutShort, 4}, // the 5 s retry, whatever the rate
    };
    constexpr int kWindowMs = 5600;
    std::vector<std::unique_ptr<FakeHttpCamera>> cameras;
    std::vector<std::shared_ptr<JPEGRefreshSocket>> drivers;
    const auto nameOf = [](size_t i) { return QStringLiteral("Camera %1").arg(i); };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const bool basic = c.answer == Answer::Unauthorised || c.answer == Answer::WrongPassword;
        auto camera = std::make_unique<FakeHttpCamera>(basic ? FakeHttpCamera::Auth::Basic : FakeHttpCamera::Auth::None,
                                                       QStringLiteral("admin"), QStringLiteral("pw"));
        ASSERT_TRUE(camera->Listen());
        camera->CloseEachTime = c.closeEachTime;
        const CXMLRef r = refreshRecord(urlOf(*camera), nameOf(i));
        switch (c.answer) {
        case Answer::NotFound:
            camera->Status = 404;
            break;
        case Answer::Redirect:
            camera->Status = 302;
            camera->Location = "http://127.0.0.1:1/elsewhere.jpg";
            break;
        case Answer::RejectedBody:
            camera->Body = QByteArray(5000, 'x');
            break;
        case Answer::HTMLPage:
            camera->ContentType = "text/html";
            camera->Body = "<html><body>Login</body></html>";
            break;
        case Answer::EmptyBody:
            camera->ContentType = "image/jpeg";
            camera->Body.clear();
            break;
        case Answer::RandomBody:
            camera->ContentType = "image/jpeg";
            camera->Body.resize(5000);
            QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(camera->Body.data()), 5000 / 4);
            break;
        case Answer::ShortLength:
            // The picture's start comes as the page, its rest as garbage ahead of the next answer.
            camera->ContentType = "image/jpeg";
            camera->Body = FakeMJPEGCamera::MakeJPEG(64, 48, 1);
            camera->ShortLength = camera->Body.size() / 2;
            break;
        case Answer::Picture:
            camera->Body = FakeMJPEGCamera::MakeJPEG(64, 48, 1);
            break;
        case Answer::CutShort:
            camera->CutShort = true;
            break;
        case Answer::Unauthorised:
            break; // the record holds no credentials: every challenge is refused
        case Answer::WrongPassword:
            // Sent with every request as the preset header, and refused every time.
            r->SetStringValue(QStringLiteral("UserID"), QStringLiteral("admin"));
            r->SetStringValue(QStringLiteral("Password"), QStringLiteral("wrong"));
            break;
        case Answer::EndlessRealms:
            camera->EndlessRealms = true;
            r->SetStringValue(QStringLiteral("UserID"), QStringLiteral("admin"));
            r->SetStringValue(QStringLiteral("Password"), QStringLiteral("pw"));
            break;
        case Answer::EndlessRealmsURL: {
            camera->EndlessRealms = true;
            QUrl url(urlOf(*camera));
            url.setUserName(QStringLiteral("admin"));
            url.setPassword(QStringLiteral("pw"));
            r->SetStringValue(QStringLiteral("URL"), url.toString());
            break;
        }
        }
        r->SetDoubleValue(QStringLiteral("FPS"), c.fps);
        drivers.push_back(loadRefresh(r));
        cameras.push_back(std::move(camera));
    }
    Fixtures::LogCapture log;
    // The window as it was: a loaded machine stretches it.
    QElapsedTimer window;
    window.start();
    for (const auto& driver : drivers)
        driver->SetEnabled(true);
    RunEventsFor(kWindowMs);
    // A first request that went out late on a loaded machine puts its retry beyond the window: the window
    // stretches until the retry has come (the counts below hold for the window as it was).
    WaitUntil([&] {
        for (size_t i = 0; i < std::size(cases); ++i)
            if (cases[i].answer == Answer::CutShort && cameras[i]->Requests.size() < 2)
                return false;
        return true;
    });
    for (const auto& driver : drivers)
        driver->SetEnabled(false);
    const qint64 windowMs = window.elapsed();

    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // Without a preset header each poll is the request and the answer to its one challenge: the pace
        // is the polls'.
        const int perPoll = c.answer == Answer::EndlessRealmsURL ? 2 : 1;
        QList<qint64> t;
        for (qsizetype k = 0; k < cameras[i]->RequestTimes.size(); k += perPoll)
            t.append(cameras[i]->RequestTimes[k]);
        const bool retry = c.answer == Answer::CutShort;
        // An answer that is no picture is asked again a second later at the soonest, whatever the rate.
        const bool errorAnswer = c.answer != Answer::Picture && !retry;
        const double period = retry         ? JPEGRefreshSocket::kRetryPeriodMs
                               : errorAnswer ? std::max<double>(JPEGRefreshSocket::kErrorAnswerPauseMs, 1000 / c.fps)
                                             : 1000 / c.fps;
        const auto label = [&] {
            std::string text = std::string(c.what) + " at FPS " + std::to_string(int(c.fps)) + ", requests at ms";
            for (const qint64 at : t.mid(0, 40))
                text += " " + std::to_string(at);
            return text;
        };
        ASSERT_GE(t.size(), retry ? 2 : 3) << label(); // polling goes on
        if (c.answer == Answer::RejectedBody || c.answer == Answer::HTMLPage || c.answer == Answer::EmptyBody
            || c.answer == Answer::RandomBody || c.answer == Answer::ShortLength) {
            // Said once what came, without the camera's URL.
            const QStringList lines = log.Lines().filter(nameOf(i) + QStringLiteral(" no picture ("));
            EXPECT_EQ(lines.size(), 1) << label() << "\n" << log.Lines().filter(nameOf(i)).join(QLatin1Char('\n')).left(2000).toStdString();
            EXPECT_TRUE(lines.filter(QStringLiteral("127.0.0.1")).isEmpty()) << label();
        }
        EXPECT_LE(t.size(), 1 + int(double(windowMs) / period)) << label();
        if (errorAnswer) {
            // The camera answers each request as it comes, so the pause after its answer lies between two
            // arrivals, however late either comes (clock readings in whole milliseconds).
            qint64 shortest = std::numeric_limits<qint64>::max();
            for (qsizetype k = 1; k < t.size(); ++k)
                shortest = std::min(shortest, t[k] - t[k - 1]);
            EXPECT_GE(shortest, JPEGRefreshSocket::kErrorAnswerPauseMs - 1) << label();
        }
        // Arrival times at the camera also carry the client's network thread's own delays: on a busy
        // machine a request may arrive seconds late, which makes the steps after it look short. Requests go
        // out at least a period apart, so however late each arrives, the k-th after the second comes no
        // sooner than k periods after the second went out, less the second's lateness (the loaded machine's
        // margin). The fault gave steps of 10-40 ms throughout, seconds ahead of the pace within the window,
        // and pictures in pairs 10 ms apart, which the count above tells. The counts hold to the request.
        if (retry) {
            EXPECT_GE(t[1] - t[0], 0.75 * period) << label();
            continue;
        }
        double shortfall = 0; // the first request also waits for the client's thread to start
        for (qsizetype k = 2; k < t.size(); ++k)
            shortfall = std::max(shortfall, double(k - 1) * period - double(t[k] - t[1]));
        EXPECT_LT(shortfall, kLoadedMachineMarginMs) << label() << ": ms a request came ahead of the pace";
    }
}

TEST_F(JPEGRefreshTest, ASilentCameraIsAskedAgainByTheWatchdogAfterTwentySeconds)
{
    FakeHttpCamera camera;
    ASSERT_TRUE(camera.Listen());
    camera.Body = FakeMJPEGCamera::MakeJPEG(64, 48, 1);
    camera.AnswerLimit = 1; // one picture, then silence
    const CXMLRef r = refreshRecord(urlOf(camera));
    r->SetDoubleValue(QStringLiteral("FPS"), 1);
    const auto driver = loadRefresh(r);
    ASSERT_EQ(driver->StallPeriod, 20000);
    Fixtures::LogCapture log;
    driver->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() == 2; }));
    EXPECT_TRUE(driver->RequestOutstanding());
    // Ticks while the request is out send nothing and ask again every 100 ms.
    ASSERT_TRUE(WaitUntil([&] { return driver->MyFPSTimer && driver->MyFPSTimer->Period() == 100; }, AfterTimer(1000)));
    RunEventsFor(500);
    EXPECT_EQ(camera.Requests.size(), 2);
    EXPECT_EQ(driver->GetStatus(), QStringLiteral("Connected."));
    const QString stall = logged(QStringLiteral("Orlamere in stall timer callback for stream Porch"));
    ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() == 3; }, AfterTimer(driver->StallPeriod)));
    EXPECT_GE(camera.RequestTimes[2] - camera.RequestTimes[1], 19000); // a coarse timer may fire 5 % early
    EXPECT_EQ(log.Lines().count(stall), 1);
}

TEST_F(JPEGRefreshTest, ThePictureCheckKeepsBadBodiesOffTheRoad)
{
    const CXMLRef r = refreshRecord(QStringLiteral("http://127.0.0.1:1/x"), QString()); // unnamed
    const auto driver = loadRefresh(r);
    FrameCounter frames(driver.get());
    Fixtures::LogCapture log;
    const QByteArray sane = jpegOfSize(10'000, 1);
    const QString prefix = QStringLiteral("Unnamed JPEGRefresh") + QStringLiteral("Sane image size validation rejects image of size: ");
    const struct
    {
        const char* what;
        QByteArray body;
        bool accepted;
        int rejectedSize; // 0: nothing logged
    } steps[] = {
        {"no picture, first", QByteArray(10'000, 'x'), false, 0},
        {"picture, full check", sane, true, 0},
        {"10 % over, no decode", jpegOfSize(11'000, 5), true, 0},
        {"10 % under", jpegOfSize(9'000, 2), true, 0},
        {"over by more", jpegOfSize(11'001, 3), false, 11'001},
        {"under by more", jpegOfSize(8'999, 4), false, 8'999},
    };
    QByteArray current;
    for (const auto& s : steps) {
        const int before = frames.count();
        const double stamp = driver->LAstFrameMS;
        const QDateTime arrival = driver->StreamTimestamp;
        driver->GotImage(s.body);
        ASSERT_TRUE(WaitForRoad(*driver)); // a frame nobody looks at is judged off the event loop first
        EXPECT_EQ(frames.count(), before + (s.accepted ? 1 : 0)) << s.what;
        if (s.accepted) {
            current = s.body;
        } else {
            EXPECT_EQ(driver->LAstFrameMS, stamp) << s.what;
            EXPECT_EQ(driver->StreamTimestamp, arrival) << s.what;
        }
        // A rejected body never becomes the camera's data.
        EXPECT_EQ(driver->GetImageData(0), current) << s.what;
        if (s.rejectedSize) {
            EXPECT_TRUE(log.Lines().contains(logged(prefix + QString::number(s.rejectedSize)
                                                    + QStringLiteral(" last image check size was: 10000"))))
                << s.what;
        }
    }
    EXPECT_EQ(log.Lines().filter(QStringLiteral("Sane image size")).size(), 2);
    EXPECT_EQ(driver->PictureCheck.lastSaneImageSize, 10'000);

    // More than 30 s after the full check, any size gets a full check instead.
    driver->PictureCheck.lastImageSanityCheck = QDateTime::currentDateTime().addSecs(-31);
    const QByteArray big = jpegOfSize(20'000, 5);
    driver->GotImage(big);
    ASSERT_TRUE(WaitForRoad(*driver));
    EXPECT_EQ(driver->GetImageData(0), big);
    EXPECT_EQ(driver->PictureCheck.lastSaneImageSize, 20'000);
    driver->PictureCheck.lastImageSanityCheck = QDateTime::currentDateTime().addSecs(-31);
    driver->GotImage(QByteArray(20'000, 'z')); // fails its full check: dropped silently, next page checked fully
    ASSERT_TRUE(WaitForRoad(*driver));
    EXPECT_FALSE(driver->PictureCheck.lastImageSanityCheck.isValid());
    EXPECT_EQ(driver->GetImageData(0), big);
    EXPECT_EQ(log.Lines().filter(QStringLiteral("Sane image size")).size(), 2);
}

// A light coming on makes the picture much larger at once: until the next full check such pictures are
// dropped, each with its own line, and the camera still counts as sending pictures: no loss and no return
// logged, no change of status, and polling at the set rate.
TEST_F(JPEGRefreshTest, APictureRefusedForItsSizeIsNoOutage)
{
    FakeHttpCamera camera;
    ASSERT_TRUE(camera.Listen());
    camera.ContentType = "image/jpeg";
    camera.Body = jpegOfSize(10'000, 1);
    const CXMLRef r = refreshRecord(urlOf(camera));
    r->SetDoubleValue(QStringLiteral("FPS"), 10);
    const auto driver = loadRefresh(r);
    FrameCounter frames(driver.get());
    StatusesShown recorder(driver.get());
    LogSink::ForgetRepeats();
    Fixtures::LogCapture log;
    driver->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return frames.count() >= 1 && driver->GetStatus() == QLatin1String("Connected."); }));
    ASSERT_EQ(collapsed(recorder.list), (QStringList{"Connecting...", "Connected."}));

    camera.Body = jpegOfSize(12'000, 2);
    const QString refused = logged(QStringLiteral("PorchSane image size validation rejects image of size: 12000 "
                                                  "last image check size was: 10000"));
    ASSERT_TRUE(log.WaitFor(refused));
    ASSERT_TRUE(WaitForRoad(*driver));
    const int pictures = frames.count();
    // Ten more pages at ten a second: a second's pause after each would take ten seconds.
    const int requests = camera.Requests.size();
    EXPECT_TRUE(WaitUntil([&] { return camera.Requests.size() >= requests + 10; }))
        << camera.Requests.size() - requests << " requests";
    EXPECT_EQ(frames.count(), pictures);
    EXPECT_GE(log.Lines().count(refused), 3); // one a page, as far as the log's burst lets them through

    // Pictures of the usual size go on as before.
    camera.Body = jpegOfSize(10'500, 3);
    ASSERT_TRUE(WaitUntil([&] { return frames.count() > pictures; }, AfterTimer(JPEGRefreshSocket::kErrorAnswerPauseMs)));
    const QStringList lines = log.Lines();
    EXPECT_TRUE(lines.filter(QStringLiteral(" http status code: ")).isEmpty()) << lines.join(QLatin1Char('\n')).left(2000).toStdString();
    EXPECT_TRUE(lines.filter(QStringLiteral(" restored")).isEmpty()) << lines.join(QLatin1Char('\n')).left(2000).toStdString();
    EXPECT_TRUE(lines.filter(QStringLiteral(" lost")).isEmpty());
    EXPECT_EQ(collapsed(recorder.list), (QStringList{"Connecting...", "Connected."})) << recorder.list.join(", ").toStdString();
}

TEST_F(JPEGRefreshTest, AFailingFrameIsReportedAndEndsOnlyThatFrame)
{
    const auto driver = loadRefresh(refreshRecord(QStringLiteral("http://127.0.0.1:1/x")));
    bool fail = true;
    QObject context;
    QObject::connect(driver.get(), &cCameraDriver::FrameProcessed, &context, [&] {
        if (fail)
            throw IOException(QStringLiteral("disk gone"));
    });
    Fixtures::LogCapture log;
    driver->GotImage(FakeMJPEGCamera::MakeJPEG(64, 48, 1));
    WaitForRoad(*driver);
    EXPECT_EQ(log.Lines().mid(log.Lines().size() - 2),
              (QStringList{logged(QStringLiteral("caught exception IOException in Porch GotImage")),
                           logged(QStringLiteral("  current image is nil at error"))}));
    driver->ShowSetupWindow(); // the device window asks for the picture during the frame
    driver->GotImage(FakeMJPEGCamera::MakeJPEG(64, 48, 2));
    WaitForRoad(*driver);
    EXPECT_EQ(log.Lines().last(), logged(QStringLiteral("  current image appears valid at error")));
    fail = false;
    FrameCounter frames(driver.get());
    driver->GotImage(FakeMJPEGCamera::MakeJPEG(64, 48, 3));
    WaitForRoad(*driver);
    EXPECT_EQ(frames.count(), 1);
}

TEST_F(JPEGRefreshTest, SwitchingFollowsTheWindowAndTheServer)
{
    ASSERT_TRUE(link().ConnectWithSession());
    FakeHttpCamera camera;
    ASSERT_TRUE(camera.Listen());
    camera.Body = FakeMJPEGCamera::MakeJPEG(64, 48, 1);
    camera.AnswerLimit = 1;
    const CXMLRef r = refreshRecord(urlOf(camera));
    r->SetBooleanValue(QStringLiteral("DoPreroll0"), true);
    const auto driver = loadRefresh(r);
    driver->ShowSetupWindow();
    cDeviceWindow* window = driver->MySetupWindow;
    const int streamUpdates = server().CountOf("SVls");
    const size_t from = server().Packets.size();

    // The server switches the camera on: the box follows and nothing is sent back.
    cTargetCommand on;
    on.TargetClassType = "Unit";
    on.Command = "UCon";
    on.TargetClassID = driver->UniqueID;
    server().Send(on);
    ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() == 2; })); // a picture, then one left unanswered
    EXPECT_TRUE(window->EnabledCheckbox->isChecked());
    EXPECT_TRUE(r->GetBooleanValue(QStringLiteral("Enabled")));
    EXPECT_TRUE(driver->StallTimer);
    ASSERT_TRUE(server().WaitForCommand("SVls", streamUpdates + 1));

    // Unticked by the user: off, the request in flight dropped, the ring cut to one empty slot.
    window->EnabledCheckbox->setChecked(false);
    EXPECT_EQ(driver->GetStatus(), QStringLiteral("Disconnected"));
    EXPECT_EQ(r->GetStringValue(QStringLiteral("Enabled")), QStringLiteral("False"));
    EXPECT_FALSE(driver->StallTimer);
    EXPECT_FALSE(driver->IsConnected());
    const auto ring = driver->getPreRollImages(0);
    ASSERT_EQ(ring.size(), 1u);
    EXPECT_TRUE(ring[0].isNull());
    ASSERT_TRUE(server().WaitForCommand("UCof"));
    ASSERT_TRUE(server().WaitForCommand("SVls", streamUpdates + 2));
    int switchedOn = 0;
    for (const cTargetCommand& command : server().Commands(from))
        switchedOn += command.Command == "UCon" ? 1 : 0;
    EXPECT_EQ(switchedOn, 1) << "the link's one answer; the box that followed sent none of its own";
    camera.AnswerLimit = -1;
    RunEventsFor(300);
    EXPECT_EQ(camera.Requests.size(), 2);
}

TEST_F(JPEGRefreshTest, DeletingStopsEveryTimerAndTheRequest)
{
    FakeHttpCamera camera;
    ASSERT_TRUE(camera.Listen());
    camera.Body = FakeMJPEGCamera::MakeJPEG(64, 48, 1);
    camera.AnswerLimit = 1;
    const CXMLRef r = refreshRecord(urlOf(camera), QString());
    r->SetDoubleValue(QStringLiteral("FPS"), 2);
    r->SetBooleanValue(QStringLiteral("Enabled"), true);
    r->SetBooleanValue(QStringLiteral("SetupWindowVisible"), true);
    r->SetBooleanValue(QStringLiteral("ViewWindow1Visible"), true);
    CXMLRef settings = CXML::Create(QStringLiteral("RegularSave"));
    settings->SetBooleanValue(QStringLiteral("Enabled"), true);
    settings->SetStringValue(QStringLiteral("Path"), cSaveTimer::StorePath(QDir(temp_.path()).filePath("s.jpg")));
    r->InsertContainer(settings);
    auto driver = std::static_pointer_cast<JPEGRefreshSocket>(JPEGRefreshSocketGlobals::CreateJPEGRefreshFromXML(r));
    refreshMade_.push_back(driver);
    QPointer<cDeviceWindow> deviceWindow = driver->MySetupWindow.data();
    QPointer<MonitorWindow> monitorWindow = driver->MyMonitorWindow.data();
    ASSERT_TRUE(deviceWindow && monitorWindow);
    EXPECT_EQ(monitorWindow->windowTitle(), QStringLiteral("Monitor: Unnamed"));
    // Polling started while loading; the picture is in, a request is out, both timers run.
    ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() == 2 && driver->RequestOutstanding(); }));
    ASSERT_TRUE(driver->MyFPSTimer && driver->StallTimer && driver->RegularSaveTimer);
    QPointer<cJPEGRefreshNextFrameTimer> frameTimer = driver->MyFPSTimer.data();
    const double id = driver->UniqueID, unit = driver->getRecordUnitID(0);
    EXPECT_EQ(Globals::CamIndexByName.Value(QStringLiteral("Unnamed JPEGRefresh")).get(), driver.get());

    driver->Delete();
    DrainDeferredDeletes();
    EXPECT_FALSE(deviceWindow);
    EXPECT_FALSE(monitorWindow);
    EXPECT_FALSE(driver->StallTimer);
    EXPECT_FALSE(driver->RegularSaveTimer);
    EXPECT_FALSE(driver->IsConnected());
    ASSERT_TRUE(frameTimer);
    EXPECT_EQ(frameTimer->Mode(), cTimer::ModeOff);
    EXPECT_FALSE(Globals::CamIndexByID.count(id));
    EXPECT_FALSE(Globals::CamIndexByName.HasKey(QStringLiteral("Unnamed JPEGRefresh")));
    EXPECT_EQ(Globals::CamIndexByName.Count(), 0);
    EXPECT_FALSE(MovieCapture::recordingUnitIndex.count(unit));
    EXPECT_EQ(Globals::CamXML->GetContainerCount(QStringLiteral("Camera")), 0);

    // Nothing asks the camera again, whatever calls into the deleted driver.
    camera.AnswerLimit = -1;
    driver->RetryTimerCallback();
    driver->RequestNextFrame();
    driver->SetEnabled(true);
    RunEventsFor(1200);
    EXPECT_EQ(camera.Requests.size(), 2);
    const std::weak_ptr<JPEGRefreshSocket> weak = driver;
    driver.reset();
    DrainDeferredDeletes();
    EXPECT_TRUE(weak.expired());
}

TEST_F(JPEGRefreshTest, LoadedAtStartUnnamedAndFoundByNameAndAddress)
{
    const CXMLRef r = refreshRecord(QStringLiteral("http://admin:pw@127.0.0.1:8089/snap.jpg"), QString());
    r->SetStringValue(QStringLiteral("Type"), QStringLiteral("jpegrefresh"));
    Globals::LoadCameras();
    int32_t index = 5;
    const auto camera = Globals::getCamByStreamName(QStringLiteral("unnamed jpegrefresh"), index);
    const auto driver = std::dynamic_pointer_cast<JPEGRefreshSocket>(camera);
    ASSERT_TRUE(driver);
    refreshMade_.push_back(driver);
    EXPECT_EQ(index, 0);
    QString host;
    int32_t port = 80;
    MotionSensingSupport::getFoscamPortAndAddressFromCam(camera, host, port);
    EXPECT_EQ(host, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(port, 8089);

    // Recording and its lookups use the same name.
    driver->manageAutoRecord(true, 0, QStringLiteral("manual"));
    ASSERT_TRUE(MovieCapture::GetMovieByName(QStringLiteral("auto_Unnamed JPEGRefresh")));
    EXPECT_TRUE(MovieCapture::AmIRecording(QStringLiteral("Unnamed JPEGRefresh")));
    driver->manageAutoRecord(false, 0, QStringLiteral("manual"));
    EXPECT_FALSE(MovieCapture::AmIRecording(QStringLiteral("Unnamed JPEGRefresh")));
}

TEST_F(JPEGRefreshTest, FramesReachTheExportExactlyAsServed)
{
    ASSERT_TRUE(link().ConnectWithSession());
    FakeHttpCamera camera;
    ASSERT_TRUE(camera.Listen());
    camera.ContentType = "image/jpeg";
    // Four pictures, padded to chosen sizes within the check's tolerance of the first.
    QList<QByteArray> served;
    qsizetype largest = 0;
    for (int i = 0; i < 4; ++i) {
        served << FakeMJPEGCamera::MakeJPEG(320, 240, 10 + i, 90);
        largest = std::max(largest, served.last().size());
    }
    const qsizetype sizes[] = {largest, largest + largest / 20, largest + largest / 50, largest + largest / 10};
    for (int i = 0; i < 4; ++i)
        served[i].append(QByteArray(sizes[i] - served[i].size(), '\0'));
    camera.Bodies = served;
    camera.AnswerLimit = int(served.size());
    const CXMLRef r = refreshRecord(urlOf(camera));
    const auto driver = loadRefresh(r);
    const ExportUnlinker cleanup{driver->UniqueID};
    Globals::gStreamSubscribers.insert(driver->UniqueID);
    const int noticesBefore = server().CountOf("SFrm");
    FrameCounter frames(driver.get());
    driver->SetEnabled(true);
    // At "Max" a page that comes while the one before is still decoding may take its place: wait for the
    // last page's road, then one notice per frame that went through.
    ASSERT_TRUE(WaitUntil([&] { return camera.Authorised == int(served.size()) && driver->LastData == served.last(); }));
    ASSERT_TRUE(WaitForRoad(*driver));
    ASSERT_GE(frames.count(), 1);
    ASSERT_TRUE(server().WaitForCommand("SFrm", noticesBefore + frames.count()));
    for (const cTargetCommand& command : server().Commands())
        if (command.Command == "SFrm") {
            EXPECT_EQ(command.TargetClassID, driver->UniqueID);
        }
    EXPECT_EQ(driver->GetImageData(0), served.last());

    cJPEGCodec codec;
    const QImage expected = codec.Decode(served.last());
    ServerView reader(cSharedFrameExport::NameFor(driver->UniqueID));
    ASSERT_NE(reader.fd, -1);
    EXPECT_EQ(reader.u32(3), 320u);
    EXPECT_EQ(reader.u32(7), 240u);
    for (int y = 0; y < expected.height(); ++y)
        ASSERT_EQ(std::memcmp(reader.data + 35 + size_t(y) * 320 * 3, expected.constScanLine(y), 320 * 3), 0) << y;
}

// Pages whose JPEG's scan data is whole but whose end marker is missing, as cheap cameras serve them: pictures,
// served as snapshots with their end marker put back.
TEST_F(JPEGRefreshTest, APictureWithoutItsEndMarkerIsShown)
{
    FakeHttpCamera camera;
    ASSERT_TRUE(camera.Listen());
    camera.ContentType = "image/jpeg";
    QList<QByteArray> served;
    for (int i = 0; i < 3; ++i)
        served << FakeMJPEGCamera::MakeJPEG(320, 240, 20 + i, 90).chopped(2);
    camera.Bodies = served;
    camera.AnswerLimit = int(served.size());
    const auto driver = loadRefresh(refreshRecord(urlOf(camera)));
    FrameCounter frames(driver.get());
    driver->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return camera.Authorised == int(served.size()) && driver->LastData == served.last(); }));
    ASSERT_TRUE(WaitForRoad(*driver));
    EXPECT_GE(frames.count(), 1);
    EXPECT_EQ(driver->GetImageData(0), served.last());
    EXPECT_EQ(driver->GetImage(0).size(), QSize(320, 240));
    // The snapshot reply and the periodic file: the picture with its end marker put back, whole to every reader.
    const ServedSnapshots snapshots = SnapshotsOf(driver);
    EXPECT_EQ(snapshots.reply, served.last() + "\xFF\xD9");
    EXPECT_EQ(snapshots.file, snapshots.reply);
    QString said;
    if (Fixtures::HasStrictJPEGReader())
        EXPECT_TRUE(Fixtures::StrictReaderTakes(snapshots.file, &said)) << said.toStdString();
}
