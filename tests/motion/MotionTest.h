// What the motion tests share: a linked program with the motion globals put back, cameras at 127.0.0.1,
// a raw client for the mail listener, and reading the unit packets the fake server received.
#pragma once

#include "app/Globals.h"
#include "app/Preferences.h"
#include "fixtures/LinkHarness.h"
#include "fixtures/TestCamera.h"
#include "fixtures/TestWait.h"
#include "link/TessavaneTargetModule.h"
#include "link/cTargetCommand.h"
#include "motion/FakeSMTP.h"
#include "motion/FakeSMTPSetupWindow.h"
#include "motion/FoscamMotionWindow.h"
#include "motion/FoscamScanners.h"
#include "motion/MotionSensingSupport.h"
#include "motion/cFakeSMTPServer.h"
#include "motion/cSMTPOffTimer.h"
#include "settings/XMLModule.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

inline void ResetMotionState()
{
    FakeSMTP::FakeSMTPServer.reset();
    FakeSMTP::SMTPPendingOffs.clear();
    FakeSMTP::SMTPStatus.clear();
    FakeSMTP::DeclaredInSession.clear();
    FakeSMTP::ListenAddress = QHostAddress(QHostAddress::LocalHost);
    if (MotionSensingSupport::gFoscamMotionWindow)
        MotionSensingSupport::gFoscamMotionWindow->close();
    if (FakeSMTP::SMTPSetupWindow)
        FakeSMTP::SMTPSetupWindow->close();
    MotionSensingSupport::gFoscamMotionScanners.clear();
    DrainDeferredDeletes();
}

inline quint16 FreePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress(QHostAddress::LocalHost), 0);
    return probe.serverPort();
}

// A mail client that speaks raw bytes.
struct RawClient
{
    QTcpSocket socket;
    QByteArray received;
    bool closed = false;

    bool Connect(quint16 port)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
        QObject::connect(&socket, &QTcpSocket::disconnected, [this] { closed = true; });
        QObject::connect(&socket, &QTcpSocket::errorOccurred, [this] { closed = true; });
        socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        return WaitUntil([this] { return closed || socket.state() == QAbstractSocket::ConnectedState; }) && !closed;
    }
    bool WaitClosed(int ms = kLoadedMachineMarginMs)
    {
        return WaitUntil([this] { return closed; }, ms);
    }
    // Closed by what the listener does at once, not by a timer of its own (the close 2500 ms after opening).
    bool WaitClosedAtOnce()
    {
        return WaitUntil([this] { return closed; }, kLoadedMachineMarginMs, QEventLoop::X11ExcludeTimers);
    }
};

class MotionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ResetMotionState();
        ASSERT_TRUE(tmp.isValid());
        Globals::gPreferencesFolderitem = std::filesystem::path(tmp.path().toStdString()) / "prefs.bxml";
        Globals::CamXML = CXML::Create(QStringLiteral("Cameras"));
        XMLModule::XMLRoot->InsertContainer(Globals::CamXML);
    }
    void TearDown() override
    {
        ResetMotionState();
        cameras.clear();
    }

    // A camera whose record carries the address, kept in the settings tree.
    std::shared_ptr<TestCamera> Camera(const QString& name, const QString& address = QStringLiteral("127.0.0.1"))
    {
        CXMLRef record = TestCamera::Record(name);
        record->SetStringValue(QStringLiteral("IPAddress"), address);
        Globals::CamXML->InsertContainer(record);
        cameras.push_back(TestCamera::Create(record));
        return cameras.back();
    }

    quint16 StartListener()
    {
        const quint16 port = FreePort();
        XMLModule::XMLRoot->SetIntegervalue(QStringLiteral("FakeSMTPPort"), port);
        FakeSMTP::startupSMTP();
        return port;
    }

    // The settings file as last saved.
    CXMLRef SavedSettings() const
    {
        CXMLRef root = CXML::Create();
        root->loadFromFile(Globals::gPreferencesFolderitem);
        return root;
    }

    // The unit packets ("SULs" declarations, "UCon", "UCof") from a packet index on.
    std::vector<cTargetCommand> UnitPackets(size_t from) const
    {
        std::vector<cTargetCommand> out;
        for (const cTargetCommand& c : link.server.Commands(from))
            if (cTargetCommand::CodeIs(c.Command, "UCon") || cTargetCommand::CodeIs(c.Command, "UCof") ||
                (cTargetCommand::CodeIs(c.Command, "SULs") && Declared(c)))
                out.push_back(c);
        return out;
    }
    bool WaitForUnitPackets(size_t from, size_t count, int ms = 5000) const
    {
        return WaitUntil([&] { return UnitPackets(from).size() >= count; }, ms);
    }

    // The one "Unit" record of a declaration, or none.
    static CXMLRef Declared(const cTargetCommand& c)
    {
        if (!cTargetCommand::CodeIs(c.Command, "SULs") || !cTargetCommand::CodeIs(c.TargetClassType, "Sysm"))
            return nullptr;
        CXMLRef tree = CXML::Create();
        tree->loadFromString(c.TheData.value_or(QByteArray()));
        if (tree->Containers().size() != 2 || tree->GetContainerCount(QStringLiteral("Unit")) != 1)
            return nullptr;
        return tree->GetContainer(QStringLiteral("Unit"), 1);
    }
    static bool Is(const cTargetCommand& c, const char* code, double id)
    {
        return cTargetCommand::CodeIs(c.TargetClassType, "Unit") && cTargetCommand::CodeIs(c.Command, code) &&
               c.TargetClassID == id;
    }

    LinkHarness link;
    QTemporaryDir tmp;
    std::vector<std::shared_ptr<TestCamera>> cameras;
};
