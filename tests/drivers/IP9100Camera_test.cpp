// The IP9100 device object: one object, four streams. Registration and deletion, the stream-ID rule,
// per-input pictures, pre-roll rings, recording switches and frame exports, and a failing frame.
#include "IP9100Harness.h"

#include "base/Exceptions.h"
#include "drivers/common/JPEGCodec.h"
#include "drivers/ip9100/IP9100Globals.h"
#include "fixtures/LogCapture.h"
#include "fixtures/PrismelFixture.h"
#include "fixtures/ServerView.h"
#include "fixtures/StrictJPEGReader.h"
#include "link/TessavaneTargetModule.h"
#include "link/cTargetCommand.h"
#include "liveview/MonitorWindow.h"
#include "liveview/PictureManipulation.h"
#include "liveview/cPrismelShell.h"

#include <QDir>
#include <QElapsedTimer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/mman.h>

namespace {

struct ExportUnlinker
{
    double id;
    ~ExportUnlinker() { shm_unlink(("/" + cSharedFrameExport::NameFor(id).toUtf8()).constData()); }
};

// Stores a frame for the input as the parser does and runs it down the road.
void deliver(IP9100Socket& device, int input, const QByteArray& jpeg)
{
    device.RawJPEGData[size_t(input)] = jpeg;
    device.Image[size_t(input)] = QImage();
    device.GotImage(input);
}

int linesContaining(const Fixtures::LogCapture& log, const QString& text)
{
    int n = 0;
    for (const QString& line : log.Lines())
        if (line.contains(text))
            ++n;
    return n;
}

} // namespace

class IP9100CameraTest : public IP9100Test
{
};

TEST_F(IP9100CameraTest, RegistersFourStreamsAndDeletesOnlyItsOwnEntries)
{
    // Two devices with the default input names: the one loaded last owns those names.
    const CXMLRef first = deviceRecord(1, false);
    first->SetStringValue(QStringLiteral("Input2Name"), QStringLiteral("Drive"));
    first->SetDoubleValue(QStringLiteral("recUnitID2"), 0);
    const CXMLRef second = deviceRecord(1, false);
    second->SetStringValue(QStringLiteral("Name"), QStringLiteral("Shed"));
    Globals::resavePreferencesAfterLoad = false;
    const auto a = std::dynamic_pointer_cast<IP9100Socket>(IP9100Globals::CreateIP9100FromXML(first));
    const auto b = loadDevice(second);
    devices_.push_back(a);
    ASSERT_TRUE(a);
    EXPECT_TRUE(Globals::resavePreferencesAfterLoad);
    EXPECT_TRUE(first->ObjectExists(QStringLiteral("UniqueID")));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Globals::CamIndexByID[a->UniqueID + i].get(), a.get()) << i;
        EXPECT_NE(first->GetDoubleValue(QStringLiteral("recUnitID%1").arg(i)), 0.0) << i;
        EXPECT_EQ(MovieCapture::recordingUnitIndex[a->getRecordUnitID(i)].get(), a.get()) << i;
    }
    EXPECT_EQ(Globals::CamIndexByName.Value(QStringLiteral("Gate")).get(), a.get());
    EXPECT_EQ(Globals::CamIndexByName.Value(QStringLiteral("Drive")).get(), a.get());
    EXPECT_EQ(Globals::CamIndexByName.Value(QStringLiteral("unnamed ip9100 1")).get(), b.get());
    EXPECT_EQ(Globals::CamIndexByName.Value(QStringLiteral("unnamed ip9100 3")).get(), b.get());

    int32_t index = -1;
    EXPECT_EQ(a->GetStreamName(a->UniqueID + 1, index), QStringLiteral("Drive"));
    EXPECT_EQ(index, 1);
    EXPECT_EQ(a->GetStreamName(2, index), QStringLiteral("Unnamed Stream"));
    EXPECT_EQ(index, 2);
    EXPECT_EQ(a->GetStreamCount(), 4);
    EXPECT_EQ(a->GetStatus(), QString());

    a->Delete();
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(Globals::CamIndexByID.count(a->UniqueID + i), 0u) << i;
    EXPECT_FALSE(Globals::CamIndexByName.HasKey(QStringLiteral("Gate")));
    EXPECT_FALSE(Globals::CamIndexByName.HasKey(QStringLiteral("Drive")));
    // The other device's entries under the shared default names stay.
    EXPECT_EQ(Globals::CamIndexByName.Value(QStringLiteral("unnamed ip9100 1")).get(), b.get());
    EXPECT_EQ(Globals::CamIndexByName.Value(QStringLiteral("Shed")).get(), b.get());
    EXPECT_EQ(Globals::CamXML->GetContainerCount(QStringLiteral("Camera")), 1);
}

TEST_F(IP9100CameraTest, OperationsOnAnInputOutsideTheDeviceAreIgnoredAndLogged)
{
    const auto device = loadDevice(deviceRecord(1));
    const double outside[] = {-1, 7, device->UniqueID + 4, device->UniqueID - 1};
    for (double stream : outside) {
        Fixtures::LogCapture log;
        EXPECT_TRUE(device->GetImage(stream).isNull()) << stream;
        EXPECT_TRUE(device->GetImageData(stream).isEmpty()) << stream;
        EXPECT_FALSE(device->GetStreamEnabled(stream)) << stream;
        int32_t index = 0;
        EXPECT_EQ(device->GetStreamName(stream, index), QStringLiteral("Unnamed Stream")) << stream;
        device->SetStreamEnabled(stream, true); // the device is asked nothing
        EXPECT_EQ(device->Control().Busy(), 0) << stream;
        EXPECT_EQ(linesContaining(log, QStringLiteral("on this device, ignored")), 5) << stream;
    }
    Fixtures::LogCapture log;
    device->ShowMonitorWindow(4, false);
    device->MonitorWindowClosed(-1);
    EXPECT_EQ(device->getRecordUnitID(9), 0.0);
    EXPECT_TRUE(device->getPreRollImages(4).empty());
    device->GotImage(5);
    device->updateSharedMemory(-2);
    EXPECT_EQ(linesContaining(log, QStringLiteral("on this device, ignored")), 6);
    for (const auto& window : device->MonitorWindows)
        EXPECT_FALSE(window);
}

TEST_F(IP9100CameraTest, EachInputKeepsItsOwnPictureAndPrerollRing)
{
    const CXMLRef r = deviceRecord(1);
    r->SetBooleanValue(QStringLiteral("DoPreroll2"), true);
    r->SetIntegervalue(QStringLiteral("prerollFrameCount2"), 10);
    r->SetBooleanValue(QStringLiteral("DoPreroll1"), true); // no count: one frame before the current
    const auto device = loadDevice(r);
    for (int n = 0; n < 12; ++n)
        deliver(*device, 2, FakeIP9100::MakePicture(2, 64, 48, n));
    deliver(*device, 0, FakeIP9100::MakePicture(0, 32, 24));
    deliver(*device, 1, FakeIP9100::MakePicture(1, 32, 24));
    deliver(*device, 1, FakeIP9100::MakePicture(1, 32, 24, 1));
    deliver(*device, 1, FakeIP9100::MakePicture(1, 32, 24, 2));
    EXPECT_EQ(device->getPreRollImages(2).size(), 11u);
    EXPECT_EQ(device->getPreRollImages(2).front(), device->GetImage(2)); // newest first
    EXPECT_EQ(device->getPreRollImages(1).size(), 2u);
    EXPECT_TRUE(device->getPreRollImages(0).empty());
    EXPECT_EQ(device->GetImage(0).size(), QSize(32, 24));
    EXPECT_EQ(device->GetImage(device->UniqueID + 2).size(), QSize(64, 48));
    EXPECT_TRUE(device->StreamTimestamp[2].isValid());
    EXPECT_FALSE(device->StreamTimestamp[3].isValid());

    // A lower count cuts the ring at the next frame; a new size gets a new front picture.
    r->SetIntegervalue(QStringLiteral("prerollFrameCount2"), 5);
    deliver(*device, 2, FakeIP9100::MakePicture(2, 128, 96));
    const auto ring = device->getPreRollImages(2);
    ASSERT_EQ(ring.size(), 6u);
    EXPECT_EQ(ring[0].size(), QSize(128, 96));
    EXPECT_EQ(ring[1].size(), QSize(64, 48));

    // A frame that does not decode ends the handling with pre-roll on: nothing reaches the recorder.
    const size_t before = device->getPreRollImages(2).size();
    deliver(*device, 2, "not a picture at all, but long enough");
    EXPECT_EQ(device->getPreRollImages(2).size(), before);
}

TEST_F(IP9100CameraTest, EachInputHasItsOwnExportAndRecordingSwitch)
{
    ASSERT_TRUE(link().ConnectWithSession());
    const auto device = loadDevice(deviceRecord(1));
    const ExportUnlinker unlink1{device->UniqueID + 1};
    Globals::gStreamSubscribers.insert(device->UniqueID + 1);
    const size_t from = server().Packets.size();
    deliver(*device, 1, FakeIP9100::MakePicture(1, 640, 480));
    deliver(*device, 3, FakeIP9100::MakePicture(3, 64, 48)); // not subscribed: no export
    ASSERT_TRUE(device->sharedMemory[1]);
    EXPECT_FALSE(device->sharedMemory[3]);
    EXPECT_EQ(device->sharedMemory[1]->Name(), cSharedFrameExport::NameFor(device->UniqueID + 1));
    EXPECT_EQ(device->sharedMemory[1]->MappedSize(), 931'600u);
    {
        const ServerView view(device->sharedMemory[1]->Name());
        ASSERT_TRUE(view.data);
        EXPECT_EQ(view.u32(3), 640u);
        EXPECT_EQ(view.u32(31), 921'600u);
    }
    deliver(*device, 1, FakeIP9100::MakePicture(1, 352, 288));
    EXPECT_EQ(device->sharedMemory[1]->MappedSize(), 314'128u);
    ASSERT_TRUE(server().WaitForCommand("SFrm", 2));
    for (const cTargetCommand& c : server().Commands(from))
        if (c.Command == "SFrm") {
            EXPECT_EQ(c.TargetClassID, device->UniqueID + 1);
        }

    // Recording switches per input: by index, by recording-unit ID, and an unknown ID.
    Fixtures::LogCapture log;
    const double unit2 = device->getRecordUnitID(2);
    device->manageAutoRecord(false, 2, QStringLiteral("manual"));
    EXPECT_FALSE(device->GetXML()->GetBooleanValue(QStringLiteral("RecordAll2")));
    ASSERT_TRUE(server().WaitForCommand("UCof"));
    EXPECT_EQ(server().Commands(from).back().TargetClassID, unit2);
    const size_t before = server().Packets.size();
    device->manageAutoRecord(true, 12345678.0, QStringLiteral("manual"));
    EXPECT_EQ(linesContaining(log, QStringLiteral("the ID passed to manageAutoRecord was not found among this units ID's")), 1);
    RunEventsFor(50);
    EXPECT_EQ(server().Commands(before).size(), 0u);
    EXPECT_FALSE(device->GetXML()->ObjectExists(QStringLiteral("RecordAll0")));
}

TEST_F(IP9100CameraTest, EachInputsFramesReachItsOwnMovie)
{
    const auto device = loadDevice(deviceRecord(1));
    device->manageAutoRecord(true, 2, QStringLiteral("manual"));
    device->manageAutoRecord(true, device->getRecordUnitID(0), QStringLiteral("manual"));
    const auto porch = MovieCapture::GetMovieByName(QStringLiteral("auto_Porch"));
    const auto yard = MovieCapture::GetMovieByName(QStringLiteral("auto_Yard"));
    ASSERT_TRUE(porch);
    ASSERT_TRUE(yard);
    EXPECT_TRUE(MovieCapture::AmIRecording(QStringLiteral("porch")));
    EXPECT_FALSE(MovieCapture::AmIRecording(QStringLiteral("Drive")));
    for (int n = 0; n < 3; ++n)
        deliver(*device, 2, FakeIP9100::MakePicture(2, 64, 48, n));
    deliver(*device, 0, FakeIP9100::MakePicture(0, 32, 24));
    deliver(*device, 1, FakeIP9100::MakePicture(1, 32, 24)); // not recorded
    deliver(*device, 3, FakeIP9100::MakePicture(3, 32, 24));
    EXPECT_EQ(porch->FrameCount, 3);
    EXPECT_EQ(yard->FrameCount, 1);

    // Off for one input: its movie closes, the other input's goes on.
    device->manageAutoRecord(false, 2, QString());
    EXPECT_TRUE(porch->IsClosed());
    deliver(*device, 2, FakeIP9100::MakePicture(2, 64, 48, 9));
    deliver(*device, 0, FakeIP9100::MakePicture(0, 32, 24, 1));
    EXPECT_EQ(porch->FrameCount, 3);
    EXPECT_EQ(yard->FrameCount, 2);
    device->manageAutoRecord(false, 0, QString());
    EXPECT_TRUE(yard->IsClosed());
}

TEST_F(IP9100CameraTest, AFailingFrameIsReportedWithItsStepAndWrittenNowhere)
{
    const auto device = loadDevice(deviceRecord(1));
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    const QStringList before = QDir(desktop).entryList(QDir::Files);
    Fixtures::LogCapture log;
    const CXMLRef record = device->MyXML;
    device->MyXML = nullptr; // the road's first look at the record fails
    device->RawJPEGData[1] = FakeIP9100::MakePicture(1, 32, 24);
    device->GotImage(1);
    device->MyXML = record;
    EXPECT_EQ(linesContaining(log, QStringLiteral("NilObjectException: IP9100.gotImage dbi=2 stream index=1")), 1);
    EXPECT_EQ(linesContaining(log, QStringLiteral("workPic is nil at error")), 1);
    EXPECT_EQ(QDir(desktop).entryList(QDir::Files), before);

}

TEST_F(IP9100CameraTest, MonitorWindowsArePerInput)
{
    const CXMLRef r = deviceRecord(1);
    r->SetBooleanValue(QStringLiteral("ViewWindow2Visible"), true);
    r->removeObject(QStringLiteral("Input3Name"));
    const auto device = loadDevice(r);
    ASSERT_TRUE(device->MonitorWindows[2]);
    EXPECT_EQ(device->MonitorWindows[2]->windowTitle(), QStringLiteral("Monitor: "));
    EXPECT_EQ(device->MonitorWindows[2]->StreamIndex, 2);
    device->ShowMonitorWindow(1, true); // refresh only: opens nothing
    EXPECT_FALSE(device->MonitorWindows[1]);
    device->ShowMonitorWindow(1, false);
    ASSERT_TRUE(device->MonitorWindows[1]);
    EXPECT_EQ(device->MonitorWindows[1]->windowTitle(), QStringLiteral("Monitor: Drive"));
    EXPECT_TRUE(r->GetBooleanValue(QStringLiteral("ViewWindow1Visible")));
    deliver(*device, 1, FakeIP9100::MakePicture(1, 64, 48));
    EXPECT_EQ(device->MonitorWindows[1]->CurrentImage.size(), QSize(64, 48));
    EXPECT_EQ(device->MonitorWindows[1]->unprocessedData, device->RawJPEGData[1]);
    device->MonitorWindows[1]->close();
    DrainDeferredDeletes();
    EXPECT_FALSE(device->MonitorWindows[1]);
    EXPECT_FALSE(r->GetBooleanValue(QStringLiteral("ViewWindow1Visible")));
    EXPECT_TRUE(device->MonitorWindows[2]);
}

TEST_F(IP9100CameraTest, AnUndecodableFrameStopsBeforeTheExportOnlyWithPrerollOn)
{
    ASSERT_TRUE(link().ConnectWithSession());
    const CXMLRef r = deviceRecord(1);
    const auto device = loadDevice(r);
    Globals::gStreamSubscribers.insert(device->UniqueID + 2);
    const QByteArray junk = "no picture here, but longer than fifteen bytes";
    r->SetBooleanValue(QStringLiteral("DoPreroll2"), true);
    const int before = server().CountOf("SFrm");
    deliver(*device, 2, junk);
    RunEventsFor(100);
    EXPECT_EQ(server().CountOf("SFrm"), before);
    r->SetBooleanValue(QStringLiteral("DoPreroll2"), false);
    deliver(*device, 2, junk); // reaches the notice; there is no picture to export
    ASSERT_TRUE(server().WaitForCommand("SFrm", before + 1));
    EXPECT_FALSE(device->sharedMemory[2]);
}

// The server's subscription (its first export) and snapshot of an adjusted input come between frames, when
// nobody wanted the frame adjusted on its way: they never wait on the helper, a hung one here, on the event
// loop; the snapshot bytes are the frame as received, the export waits for the helper's queue.
TEST_F(IP9100CameraTest, AnAdjustedInputsExportBetweenFramesNeverWaitsOnTheHelper)
{
    const Fixtures::HelperSession helper;
    const QTemporaryDir scripts;
    ASSERT_NE(Fixtures::HangTheHelper(scripts), 0);
    const CXMLRef r = deviceRecord(1);
    r->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("small"));
    const auto device = loadDevice(r);
    const double stream = device->UniqueID + 1;
    const ExportUnlinker unlink{stream};
    const QByteArray jpeg = FakeIP9100::MakePicture(1, 176, 144);
    deliver(*device, 1, jpeg);

    cTargetCommand subscribe;
    subscribe.TargetClassType = "Vide";
    subscribe.TargetClassID = stream;
    QElapsedTimer held;
    held.start();
    Globals::subscribeToStream(subscribe);
    EXPECT_EQ(device->GetImageData(stream), jpeg);
    EXPECT_LT(held.elapsed(), Fixtures::HelperReplyTimeoutMs()) << "nothing waits for the helper";
    // The export never takes the plain picture meanwhile: it is written, and noticed, with what the
    // helper's queue gives for the frame once it answers.
    EXPECT_FALSE(device->sharedMemory[1]);
    ASSERT_TRUE(WaitUntil([&] { return device->sharedMemory[1] != nullptr; }, AfterTimer(Fixtures::HelperReplyTimeoutMs())));
    {
        const ServerView view(cSharedFrameExport::NameFor(stream));
        ASSERT_TRUE(view.data);
        EXPECT_EQ(qint64(view.u32(31)), qint64(view.u32(3)) * view.u32(7) * 3);
    }
    Globals::gStreamSubscribers.erase(stream);
}

// The server's snapshot of an adjusted input nobody watches (server on another machine): the reply, still
// addressed to the requester, carries the picture adjusted on the helper's queue. Beside a hung helper the
// request holds the event loop no longer and the reply follows the helper's time-out; no reply goes out for
// an input whose device was deleted meanwhile.
TEST_F(IP9100CameraTest, TheServersSnapshotOfAnUnwatchedAdjustedInputIsAdjustedOffTheEventLoop)
{
    const Fixtures::HelperSession helper;
    ASSERT_TRUE(link_->Connect());
    TessavaneTargetModule::TessavaneIsLocalConnection = false; // the fake server listens on loopback
    const CXMLRef r = deviceRecord(1);
    r->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("small"));
    const auto device = loadDevice(r);
    const double stream = device->UniqueID + 2;
    deliver(*device, 2, FakeIP9100::MakePicture(2, 176, 144));
    cTargetCommand snap;
    snap.TargetClassType = "Sysm";
    snap.Command = "ASnp";
    snap.TargetClassID = stream;
    snap.SenderClassID = 77;
    FakeTessavaneServer& server = link_->server;
    const auto replyPicture = [&] {
        const cTargetCommand reply = server.Commands().back();
        EXPECT_EQ(reply.TargetClassType, QByteArray("Queu"));
        EXPECT_EQ(reply.TargetClassID, 77);
        EXPECT_EQ(reply.DataType, QByteArray("jpeg"));
        return cJPEGCodec().Decode(reply.TheData.value_or(QByteArray()));
    };

    server.Send(snap);
    ASSERT_TRUE(server.WaitForCommand("    "));
    EXPECT_EQ(replyPicture().size(), QSize(176, 144 + 18)) << "the caption band";

    // Until the snapshot's adjusted picture is too old to stand in, a snapshot gets it at once.
    ASSERT_FALSE(device->FreshAdjustedData(stream).isEmpty());
    ASSERT_TRUE(WaitUntil([&] { return device->FreshAdjustedData(stream).isEmpty(); },
                          AfterTimer(int(cCameraDriver::kAdjustedFreshMs))));
    const QTemporaryDir scripts;
    const qint64 hung = Fixtures::HangTheHelper(scripts);
    ASSERT_NE(hung, 0);
    const auto requestWaits = [] {
        if (!PictureManipulation::CICriticalSection->tryLock())
            return true;
        PictureManipulation::CICriticalSection->unlock();
        return false;
    };
    QElapsedTimer held;
    qint64 longest = 0;
    QTimer beat;
    beat.setInterval(5);
    QObject::connect(&beat, &QTimer::timeout, [&] { longest = std::max(longest, held.restart()); });
    beat.start();
    held.start();
    server.Send(snap);
    // The event loop runs while the request waits on the helper; one that waited would be held for the
    // helper's whole time-out.
    EXPECT_TRUE(WaitUntil(requestWaits)) << "the request waits on the helper off the event loop";
    ASSERT_TRUE(server.WaitForCommand("    ", 2, AfterTimer(Fixtures::HelperReplyTimeoutMs())));
    beat.stop();
    EXPECT_LT(longest, Fixtures::HelperReplyTimeoutMs()) << "the event loop never waits for the helper";
    EXPECT_EQ(replyPicture().size(), QSize(240, 240)) << "the time-out picture";

    ASSERT_TRUE(WaitUntil([&] { return Globals::PrismelShell && Globals::PrismelShell->ProcessID() != hung; }));
    ASSERT_NE(Fixtures::HangTheHelper(scripts), 0);
    server.Send(snap);
    ASSERT_TRUE(WaitUntil(requestWaits)) << "the request waits on the helper";
    device->Delete();
    // Once the request has ended with the helper's time-out, no reply follows it.
    ASSERT_TRUE(WaitUntil([&] { return !requestWaits(); }, AfterTimer(Fixtures::HelperReplyTimeoutMs())));
    RunEventsFor(500);
    EXPECT_EQ(server.CountOf("    "), 2);
}

// An input's picture whose end marker its camera left out is a picture, and the server's snapshot of it is a
// whole JPEG: the end marker put back, so that every reader takes it.
TEST_F(IP9100CameraTest, TheServersSnapshotOfAPictureWithoutItsEndMarkerIsWhole)
{
    ASSERT_TRUE(link_->Connect());
    const auto device = loadDevice(deviceRecord(1));
    const double stream = device->UniqueID + 1;
    const QByteArray endless = FakeIP9100::MakePicture(1, 176, 144).chopped(2);
    InputFrames frames(device.get());
    deliver(*device, 1, endless);
    ASSERT_TRUE(WaitUntil([&] { return frames[1] == 1; }));
    cTargetCommand snap;
    snap.TargetClassType = "Sysm";
    snap.Command = "ASnp";
    snap.TargetClassID = stream;
    snap.SenderClassID = 78;
    FakeTessavaneServer& server = link_->server;
    const size_t from = server.Packets.size();
    server.Send(snap);
    ASSERT_TRUE(WaitUntil([&] {
        for (const cTargetCommand& c : server.Commands(from))
            if (c.TargetClassType == "Queu")
                return true;
        return false;
    }));
    QByteArray reply;
    for (const cTargetCommand& c : server.Commands(from))
        if (c.TargetClassType == "Queu")
            reply = c.TheData.value_or(QByteArray());
    EXPECT_EQ(reply, endless + "\xFF\xD9");
    QString said;
    if (Fixtures::HasStrictJPEGReader())
        EXPECT_TRUE(Fixtures::StrictReaderTakes(reply, &said)) << said.toStdString();
}
