// The link's video-server branches against the fake server and a scripted IP9100: the server switches
// single inputs (logged, turned into channel requests, no echo), the four inputs appear in the stream and
// unit lists, and a subscription to one input writes that input's export.
#include "app/Globals.h"
#include "app/Preferences.h"
#include "drivers/common/SharedFrameExport.h"
#include "drivers/ip9100/IP9100Socket.h"
#include "fixtures/PrismelFixture.h"
#include "fixtures/FakeIP9100.h"
#include "fixtures/LinkHarness.h"
#include "fixtures/TestWait.h"
#include "link/TessavaneSupport.h"
#include "settings/XMLModule.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/mman.h>

namespace {

// Builds a unit command as the server would send it. The code is taken as written, so a test can
// vary its letter case.
cTargetCommand unit(const char* code, double id)
{
    cTargetCommand c;
    c.TargetClassType = "Unit";
    c.Command = code;
    c.TargetClassID = id;
    return c;
}

// Parses the payload of a sent command. A command without data is read as an empty byte array, so
// the caller needs no check of the optional first.
CXMLRef treeOf(const cTargetCommand& c)
{
    CXMLRef tree = CXML::Create();
    tree->loadFromString(c.TheData.value_or(QByteArray()));
    return tree;
}

} // namespace

// One IP9100 with ID 2000, whose four inputs appear to the server as streams 2000 to 2003 and
// recording units 3000 to 3003. The device talks to a fake on loopback, and the tests play the
// server through the link harness.
class IP9100LinkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(temp_.isValid());
        Globals::gPreferencesFolderitem = (temp_.path() + QStringLiteral("/prefs.bxml")).toStdString();
        Globals::CamXML = CXML::Create(QStringLiteral("Cameras"));
        XMLModule::XMLRoot->InsertContainer(Globals::CamXML);
        record_ = CXML::Create(QStringLiteral("Camera"));
        record_->SetStringValue(QStringLiteral("Type"), QStringLiteral("IP9100"));
        record_->SetDoubleValue(QStringLiteral("UniqueID"), 2000);
        record_->SetStringValue(QStringLiteral("IPAddress"), QStringLiteral("127.0.0.1"));
        record_->SetIntegervalue(QStringLiteral("Port"), fake_.StreamPort());
        const char* names[] = {"Yard", "Drive", "Porch", "Back"};
        // The name keys count from 1 and the unit keys from 0: Input1Name and recUnitID0 both
        // belong to input 0, "Yard", with recording unit 3000.
        for (int i = 0; i < 4; ++i) {
            record_->SetStringValue(QStringLiteral("Input%1Name").arg(i + 1), QString::fromLatin1(names[i]));
            record_->SetDoubleValue(QStringLiteral("recUnitID%1").arg(i), 3000 + i);
        }
        // These keys count from 0 too, so Drive is the input that records and Back the one that is
        // flipped. Both tests of the lists rely on just one input having each setting.
        record_->SetBooleanValue(QStringLiteral("RecordAll1"), true);
        record_->SetStringValue(QStringLiteral("VFlip3"), QStringLiteral("True"));
        Globals::CamXML->InsertContainer(record_);
        device_ = std::make_shared<IP9100Socket>();
        // The record holds only the stream port, so the control port is set on the device itself,
        // before loading the record can start any traffic.
        device_->Control().Port = fake_.ControlPort();
        device_->LoadFromXML(record_);
    }
    void TearDown() override
    {
        device_->Delete();
        // A shared memory name outlives the process that made it, so the export of input 3 is
        // removed by name. In tests that made none the call fails, and its result is ignored.
        shm_unlink(("/" + cSharedFrameExport::NameFor(2003).toUtf8()).constData());
    }

    // Plays the arrival of one picture: the raw JPEG is put in place and the decoded image
    // emptied, so GotImage can't work from the picture before.
    void deliver(int input)
    {
        device_->RawJPEGData[size_t(input)] = FakeIP9100::MakePicture(input, 64, 48);
        device_->Image[size_t(input)] = QImage();
        device_->GotImage(input);
    }

    // Members are destroyed in reverse order, so this reference to the device goes before its
    // record, the fake it talks to and the link.
    LinkHarness link_;
    QTemporaryDir temp_;
    FakeIP9100 fake_;
    CXMLRef record_;
    std::shared_ptr<IP9100Socket> device_;
};

TEST_F(IP9100LinkTest, TheServerSwitchesSingleInputsWithoutAnEcho)
{
    ASSERT_TRUE(link_.ConnectWithSession());
    deliver(0);
    deliver(3);
    // Remembers how much the server has received, so that the check below looks only at packets
    // sent after the switching.
    const size_t from = link_.server.Packets.size();
    link_.server.Send(unit("UCon", 2002));
    ASSERT_TRUE(link_.server.WaitForLog(QStringLiteral("tlBlgot ON for IP9100 stream Porch")));
    // Lower case on purpose, and an input that has delivered no picture: the log line still comes,
    // and the second channel request equals the first.
    link_.server.Send(unit("ucof", 2001));
    ASSERT_TRUE(link_.server.WaitForLog(QStringLiteral("tlBlgot OFF for IP9100 stream Drive")));
    // Waits for Busy() to reach 0 as well as for both requests, so the exact comparison that
    // follows isn't made while one is still under way.
    ASSERT_TRUE(WaitUntil([&] { return fake_.ControlRequests.size() == 2 && device_->Control().Busy() == 0; }));
    EXPECT_EQ(fake_.ControlRequests,
              (QStringList{"/SetChannel.cgi?Channel=269", "/SetChannel.cgi?Channel=269"}));
    // That no echo comes can be shown only by giving one time to arrive, hence the events run on
    // before the packets are searched.
    RunEventsFor(100);
    for (const cTargetCommand& c : link_.server.Commands(from))
        EXPECT_NE(c.TargetClassType, QByteArray("Unit")) << c.Command.toStdString();
    EXPECT_TRUE(record_->GetBooleanValue(QStringLiteral("RecordAll1"))); // a stream unit, not a recording one
}

TEST_F(IP9100LinkTest, AnnouncesFourStreamsAndEightUnits)
{
    ASSERT_TRUE(link_.ConnectWithSession());
    // Porch is the only input with a picture, so below it alone is enabled and has the value 100.
    deliver(2);
    const size_t from = link_.server.Packets.size();
    TessavaneSupport::TessavaneRegisterStreams();
    TessavaneSupport::TessavaneSendUnits();
    // The session start has already sent one SULs, so the list asked for here is the second.
    ASSERT_TRUE(link_.server.WaitForCommand("SULs", 2));
    CXMLRef streams, units;
    for (const cTargetCommand& c : link_.server.Commands(from)) {
        if (c.Command == "SVls")
            streams = treeOf(c);
        if (c.Command == "SULs")
            units = treeOf(c);
    }
    ASSERT_TRUE(streams && units);
    ASSERT_EQ(streams->GetContainerCount(QStringLiteral("VideoStream")), 4);
    ASSERT_EQ(units->GetContainerCount(QStringLiteral("Unit")), 8);
    const char* names[] = {"Yard", "Drive", "Porch", "Back"};
    for (int i = 0; i < 4; ++i) {
        const CXMLRef stream = streams->GetContainer(QStringLiteral("VideoStream"), i + 1);
        EXPECT_EQ(stream->GetStringValue(QStringLiteral("Name")), QString::fromLatin1(names[i]));
        EXPECT_EQ(stream->GetDoubleValue(QStringLiteral("UniqueID")), 2000 + i);
        EXPECT_EQ(stream->GetBooleanValue(QStringLiteral("Enabled")), i == 2) << i;
        EXPECT_EQ(stream->ObjectExists(QStringLiteral("VFlip")), i == 3) << i;
        // Units come in pairs, the stream first and its recording unit after it, and containers
        // count from 1: input 2 has units 5 and 6.
        const CXMLRef streamUnit = units->GetContainer(QStringLiteral("Unit"), 2 * i + 1);
        const CXMLRef recordUnit = units->GetContainer(QStringLiteral("Unit"), 2 * i + 2);
        EXPECT_EQ(streamUnit->GetStringValue(QStringLiteral("Name")), QString::fromLatin1(names[i]));
        EXPECT_EQ(streamUnit->GetIntegerValue(QStringLiteral("Value")), i == 2 ? 100 : 0);
        EXPECT_EQ(recordUnit->GetStringValue(QStringLiteral("Name")), QString::fromLatin1(names[i]) + " record");
        EXPECT_EQ(recordUnit->GetDoubleValue(QStringLiteral("UniqueID")), 3000 + i);
        EXPECT_EQ(recordUnit->GetIntegerValue(QStringLiteral("Value")), i == 1 ? 100 : 0);
    }
}

TEST_F(IP9100LinkTest, ASubscriptionWritesThatInputsExport)
{
    const Fixtures::HelperSession helper; // input 3 is flipped, which goes through the helper
    ASSERT_TRUE(link_.ConnectWithSession());
    deliver(3);
    cTargetCommand subscribe;
    subscribe.TargetClassType = "Vide";
    subscribe.Command = "SVid";
    subscribe.TargetClassID = 2003;
    link_.server.Send(subscribe);
    // The subscription's reply, then the notice of the export once the helper's queue has adjusted the frame.
    ASSERT_TRUE(link_.server.WaitForCommand("SFrm", 2));
    // Must stop the test on failure, since the next line reads through the pointer. Input 1 has no
    // subscriber and so must have no export.
    ASSERT_TRUE(device_->sharedMemory[3]);
    EXPECT_EQ(device_->sharedMemory[3]->Name(), QStringLiteral("frame_2003"));
    EXPECT_FALSE(device_->sharedMemory[1]);
    // One more picture brings one more notice, the third SFrm after the reply and the first
    // notice.
    deliver(3);
    ASSERT_TRUE(link_.server.WaitForCommand("SFrm", 3));
}
