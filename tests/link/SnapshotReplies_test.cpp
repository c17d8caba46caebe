// The server's snapshot replies against real cameras over the link: they keep the order of the asks, yet
// none is held back by an RTSP stream still opening, none waits behind another longer than the helper's
// reply time-out, and each goes only on the connection it was asked on.
#include "app/Globals.h"
#include "app/Preferences.h"
#include "drivers/common/JPEGCodec.h"
#include "drivers/mjpeg/MJPEGSocket.h"
#include "drivers/rtsp/GstMovie.h"
#include "drivers/rtsp/RTSPSocket.h"
#include "fixtures/FakeMJPEGCamera.h"
#include "fixtures/LinkHarness.h"
#include "fixtures/PrismelFixture.h"
#include "fixtures/TestWait.h"
#include "link/TessavaneTargetModule.h"
#include "link/LinkPeriods.h"
#include "link/cTessavaneSocket.h"
#include "liveview/PictureManipulation.h"
#include "settings/XMLModule.h"

#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using TessavaneTargetModule::TessavaneSocket;

namespace {

QByteArray ask(double stream, double requester)
{
    return FakeTessavaneServer::Command("Sysm", "ASnp", stream, requester).MakeRawCommandString();
}

// A request of the helper's queue is waiting on the helper.
bool requestWaits()
{
    if (!PictureManipulation::CICriticalSection->tryLock())
        return true;
    PictureManipulation::CICriticalSection->unlock();
    return false;
}

QSize pictureSize(const FakeTessavaneServer::Packet& reply)
{
    return cJPEGCodec().Decode(reply.command.TheData.value_or(QByteArray())).size();
}

} // namespace

class SnapshotReplies : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(temp_.isValid());
        Globals::gPreferencesFolderitem = (temp_.path() + QStringLiteral("/prefs.bxml")).toStdString();
        Globals::CamXML = CXML::Create(QStringLiteral("Cameras"));
        XMLModule::XMLRoot->InsertContainer(Globals::CamXML);
        ASSERT_TRUE(link_.Connect(kPeriods));
    }
    void TearDown() override
    {
        for (const auto& camera : cameras_)
            if (!camera->IsDeleted())
                camera->Delete();
        cameras_.clear();
        EXPECT_TRUE(cGstMovie::WaitForWorkers(std::chrono::seconds(20)));
    }

    // A dropped link comes back soon.
    static constexpr LinkPeriods kPeriods{15000, 200, 30000};

    CXMLRef record(const char* type, const QString& name)
    {
        CXMLRef r = CXML::Create(QStringLiteral("Camera"));
        r->SetStringValue(QStringLiteral("Type"), QString::fromLatin1(type));
        r->SetStringValue(QStringLiteral("Name"), name);
        r->SetStringValue(QStringLiteral("IPAddress"), QStringLiteral("127.0.0.1"));
        r->SetStringValue(QStringLiteral("Path"), QStringLiteral("/cam.mjpg"));
        r->SetBooleanValue(QStringLiteral("Enabled"), true);
        Globals::CamXML->InsertContainer(r);
        return r;
    }

    // An MJPEG camera against its fake, its first frame through the road; adjusted: turned and captioned.
    std::shared_ptr<MJPEGSocket> mjpeg(FakeMJPEGCamera& peer, const QString& name, const QByteArray& frame,
                                       bool adjusted = false)
    {
        const CXMLRef r = record("MJPEG", name);
        r->SetIntegervalue(QStringLiteral("Port"), peer.Port());
        if (adjusted) {
            r->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("small"));
            r->SetBooleanValue(QStringLiteral("VFlip0"), true);
        }
        auto camera = std::make_shared<MJPEGSocket>();
        camera->LoadFromXML(r);
        cameras_.push_back(camera);
        if (!WaitUntil([&] { return peer.Requests.size() == 1; }))
            return nullptr;
        int frames = 0;
        const QObject counting;
        QObject::connect(camera.get(), &cCameraDriver::FrameProcessed, &counting, [&frames] { ++frames; });
        // A part ends where the next begins.
        peer.SendFrame(frame);
        peer.SendFrame(frame);
        return WaitUntil([&] { return frames >= 1; }, 30000) ? camera : nullptr;
    }

    // The snapshot replies that came on a connection (1 = the first), in arrival order.
    std::vector<FakeTessavaneServer::Packet> replies(int connection = 1) const
    {
        std::vector<FakeTessavaneServer::Packet> found;
        for (const auto& packet : link_.server.Packets)
            if (packet.connection == connection && packet.command.TargetClassType == "Queu")
                found.push_back(packet);
        return found;
    }

    QTemporaryDir temp_;
    LinkHarness link_;
    std::vector<std::shared_ptr<cCameraDriver>> cameras_;
};

// An RTSP camera whose server takes the connection and never answers is still opening: asked first, its
// reply is empty and leaves at once, and the healthy camera's reply asked after it comes while that open
// is still blocked.
TEST_F(SnapshotReplies, AnRTSPStreamStillOpeningAnswersEmptyAtOnceAndHoldsNoReplyBack)
{
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    FakeMJPEGCamera peer;
    const auto healthy = mjpeg(peer, QStringLiteral("Gate"), FakeMJPEGCamera::MakeJPEG(64, 48, 1));
    ASSERT_TRUE(healthy);

    const CXMLRef r = record("RTSP", QStringLiteral("Porch"));
    r->SetStringValue(QStringLiteral("Path"), QStringLiteral("rtsp://127.0.0.1:%1/x").arg(silent.serverPort()));
    auto opening = std::make_shared<RTSPSocket>();
    opening->LoadFromXML(r);
    cameras_.push_back(opening);
    ASSERT_TRUE(WaitUntil([&] { return silent.hasPendingConnections(); })) << "the stream's open has begun";

    link_.server.SendRaw(ask(opening->UniqueID, 31) + ask(healthy->UniqueID, 32));
    ASSERT_TRUE(WaitUntil([&] { return replies().size() == 2; })) << "the replies waited on the open";
    ASSERT_TRUE(opening->MyMovie);
    EXPECT_EQ(opening->MyMovie->LoadState(), cRTSPMovie::kLoadStateLoading) << "the open is still blocked";
    const auto sent = replies();
    EXPECT_EQ(sent[0].command.TargetClassID, 31);
    EXPECT_EQ(sent[0].command.DataType, QByteArray("jpeg"));
    EXPECT_TRUE(sent[0].command.TheData.value_or(QByteArray()).isEmpty()) << "no frame yet: an empty payload";
    EXPECT_EQ(sent[1].command.TargetClassID, 32);
    EXPECT_EQ(pictureSize(sent[1]), QSize(64, 48));
    opening->Delete(); // before its server goes
}

// An adjusted camera's first large frame on a helper that never answers is waited for its whole allowance;
// a reply asked after it waits no longer than the helper's reply time-out: then both go, in the order of the
// asks, the first with the time-out picture, while the helper still has the request. Its late end sends
// nothing more.
TEST_F(SnapshotReplies, NoReplyWaitsBehindAnotherLongerThanTheHelpersReplyTimeOut)
{
    const Fixtures::HelperSession helper;
    const Fixtures::FirstLargeFrame large;
    ASSERT_GT(large.allowanceMs, AfterTimer(Fixtures::HelperReplyTimeoutMs()));
    TessavaneTargetModule::TessavaneIsLocalConnection = false; // the fake server listens on loopback
    FakeMJPEGCamera largePeer, plainPeer;
    const auto adjusted = mjpeg(largePeer, QStringLiteral("Drive"), large.jpeg, true);
    ASSERT_TRUE(adjusted);
    const auto plain = mjpeg(plainPeer, QStringLiteral("Gate"), FakeMJPEGCamera::MakeJPEG(64, 48, 1));
    ASSERT_TRUE(plain);
    const QTemporaryDir scripts;
    ASSERT_NE(Fixtures::HangTheHelper(scripts), 0);

    link_.server.SendRaw(ask(adjusted->UniqueID, 41) + ask(plain->UniqueID, 42));
    ASSERT_TRUE(WaitUntil(requestWaits)) << "the large frame waits on the helper";
    ASSERT_TRUE(WaitUntil([&] { return replies().size() == 2; }, AfterTimer(Fixtures::HelperReplyTimeoutMs())))
        << "the second reply waited out the first's allowance";
    EXPECT_TRUE(requestWaits()) << "the replies waited for the helper's answer";
    const auto sent = replies();
    EXPECT_EQ(sent[0].command.TargetClassID, 41);
    EXPECT_EQ(pictureSize(sent[0]), QSize(240, 240)) << "the time-out picture";
    EXPECT_EQ(sent[1].command.TargetClassID, 42);
    EXPECT_EQ(pictureSize(sent[1]), QSize(64, 48));

    ASSERT_TRUE(WaitUntil([] { return !requestWaits(); }, int(AfterTimer(int(large.allowanceMs)))));
    RunEventsFor(300);
    EXPECT_EQ(replies().size(), 2u) << "the helper's late end sends nothing";
}

// Replies asked on a connection that drops go with it: the next connection gets its own replies at once
// and none of the lost one's, even while a reply asked on the lost one is still being made.
TEST_F(SnapshotReplies, AReplyGoesOnlyOnTheConnectionItWasAskedOn)
{
    const Fixtures::HelperSession helper;
    const Fixtures::FirstLargeFrame large;
    ASSERT_GT(large.allowanceMs, 2 * kLoadedMachineMarginMs);
    TessavaneTargetModule::TessavaneIsLocalConnection = false;
    FakeMJPEGCamera largePeer, plainPeer;
    const auto adjusted = mjpeg(largePeer, QStringLiteral("Drive"), large.jpeg, true);
    ASSERT_TRUE(adjusted);
    const auto plain = mjpeg(plainPeer, QStringLiteral("Gate"), FakeMJPEGCamera::MakeJPEG(64, 48, 1));
    ASSERT_TRUE(plain);
    const QTemporaryDir scripts;
    ASSERT_NE(Fixtures::HangTheHelper(scripts), 0);

    const int64_t handled = TessavaneSocket->InCount;
    link_.server.SendRaw(ask(adjusted->UniqueID, 51) + ask(plain->UniqueID, 52));
    ASSERT_TRUE(WaitUntil([&] { return TessavaneSocket->InCount == handled + 2 && requestWaits(); }));
    link_.server.DropClient();
    ASSERT_TRUE(link_.server.WaitForGreeting(2, AfterTimer(kPeriods.reconnectMs)));
    ASSERT_TRUE(WaitUntil([] { return TessavaneSocket && TessavaneSocket->IsConnected(); }));
    ASSERT_TRUE(requestWaits()) << "the first connection's large frame is still being made";

    link_.server.SendRaw(ask(plain->UniqueID, 53));
    ASSERT_TRUE(WaitUntil([&] { return !replies(2).empty(); })) << "held back behind the lost connection's reply";
    ASSERT_TRUE(WaitUntil([] { return !requestWaits(); }, int(AfterTimer(int(large.allowanceMs)))));
    RunEventsFor(300);
    const auto sent = replies(2);
    ASSERT_EQ(sent.size(), 1u) << "the lost connection's replies came on the new one";
    EXPECT_EQ(sent[0].command.TargetClassID, 53);
    EXPECT_EQ(pictureSize(sent[0]), QSize(64, 48));
}
