// Every status a camera shows, in order.
#pragma once

#include "drivers/common/CameraDriver.h"

#include <QObject>
#include <QStringList>

// Keeps its QObject as a member, so the class needs no moc and a test can hold it as a plain
// local.
class StatusesShown
{
public:
    explicit StatusesShown(cCameraDriver* driver)
    {
        // The lambda writes to this object, so context_ is the receiver: its destruction ends the
        // connection, and a driver that lives longer cannot call into a dead list.
        QObject::connect(driver, &cCameraDriver::StatusShown, &context_, [this](const QString& text) { list << text; });
    }
    QStringList list;

private:
    QObject context_;
};
