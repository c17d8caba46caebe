// The link's periods: the program's own unless whoever starts the link gives others.
#pragma once

struct LinkPeriods
{
    int pingMs = 15000;          // a ping this long after the last data received
    int reconnectMs = 5000;      // the link started again this long after a failure
    int packetTimeoutMs = 30000; // a packet not whole this long after its first bytes marks a bad peer
};
