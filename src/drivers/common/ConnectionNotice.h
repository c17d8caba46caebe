// One log line when a camera's connection is lost and one when it is back, however many attempts lie
// between. Shared by the drivers that keep a connection and the one that polls.
#pragma once

#include <QString>

class cConnectionNotice
{
public:
    // The connection came up (or the camera answered); a loss that was logged is logged as over. The
    // subject names the camera and its address, never credentials: "Porch: connection to host:port";
    // source is the camera's log source.
    void Up(const QString& subject, const QString& source = QString());
    // The connection went; logged as lost (once until it is back) when `lost` and it was up. False when it
    // was not up.
    bool Ended(bool lost, const QString& subject, const QString& source = QString());
    bool IsUp() const { return up_; }

private:
    bool up_ = false;         // the connection came up and has not gone
    bool lossLogged_ = false; // the loss was logged and the connection has not come back since
};
