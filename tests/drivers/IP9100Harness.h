// Set-up shared by the IP9100 tests: device records in the "Cameras" container, devices loaded from them
// and pointed at a scripted device's control port, and a frame counter per input.
#pragma once

#include "DriverHarness.h"
#include "drivers/ip9100/IP9100Socket.h"
#include "fixtures/FakeIP9100.h"

#include <array>

class InputFrames
{
public:
    explicit InputFrames(IP9100Socket* device)
    {
        QObject::connect(device, &IP9100Socket::InputFrameProcessed, &context_, [this](int input) {
            if (input >= 0 && input < 4)
                ++counts_[size_t(input)];
        });
    }
    int operator[](int input) const { return counts_[size_t(input)]; }
    int total() const { return counts_[0] + counts_[1] + counts_[2] + counts_[3]; }

private:
    QObject context_;
    std::array<int, 4> counts_{};
};

class IP9100Test : public DriverTest
{
protected:
    void TearDown() override
    {
        for (const auto& weak : devices_)
            if (const auto device = weak.lock(); device && !device->IsDeleted())
                device->Delete();
        DriverTest::TearDown();
    }

    // A device record at 127.0.0.1:port named "Gate" with inputs "Yard", "Drive", "Porch", "Back".
    CXMLRef deviceRecord(int port, bool inputNames = true)
    {
        CXMLRef r = CXML::Create(QStringLiteral("Camera"));
        r->SetStringValue(QStringLiteral("Type"), QStringLiteral("IP9100"));
        r->SetStringValue(QStringLiteral("Name"), QStringLiteral("Gate"));
        r->SetStringValue(QStringLiteral("IPAddress"), QStringLiteral("127.0.0.1"));
        r->SetIntegervalue(QStringLiteral("Port"), port);
        if (inputNames) {
            const char* names[] = {"Yard", "Drive", "Porch", "Back"};
            for (int i = 0; i < 4; ++i)
                r->SetStringValue(QStringLiteral("Input%1Name").arg(i + 1), QString::fromLatin1(names[i]));
        }
        Globals::CamXML->InsertContainer(r);
        return r;
    }

    // A device loaded from the record; its reconnection is shortened unless its periods are given.
    std::shared_ptr<IP9100Socket> loadDevice(const CXMLRef& r, int controlPort = 0,
                                             cDriverPeriods periods = {.retry = 200})
    {
        auto device = std::make_shared<IP9100Socket>(periods);
        if (controlPort)
            device->Control().Port = controlPort;
        device->LoadFromXML(r);
        devices_.push_back(device);
        return device;
    }

    // Waits until every control request sent so far has been answered.
    static bool controlDone(IP9100Socket& device) { return WaitUntil([&] { return device.Control().Busy() == 0; }); }

    std::vector<std::weak_ptr<IP9100Socket>> devices_;
};
