// A session's RTSP connection to its camera, as the client makes it: the client reads a reply for as long as
// the server talks (header lines without end, a byte a second, a body that never ends) and nothing of its own
// stops it, so the session holds the connection to cut it, and reads how much the camera has sent on it.
// The client's socket is noted on the thread that connects it and claimed by the session when the client
// sends its next request there; the session holds it weakly, so the client still closes it when it will.
#pragma once

#include <glib-object.h>

#include <cstdint>

class cCameraConnection
{
public:
    cCameraConnection();
    ~cCameraConnection();
    cCameraConnection(const cCameraConnection&) = delete;
    cCameraConnection& operator=(const cCameraConnection&) = delete;

    // Starts noting each connection GLib's socket clients make (once for the process; later calls do nothing).
    static void Watch();

    // On the client's thread, as it sends a request: the connection it made last on this thread, if any, is
    // the session's from now on.
    void Claim();
    // Any thread: the connection is shut both ways, so that the client's reading ends at once; later ones are
    // cut as they are claimed. Nothing happens to a connection the client has closed already.
    void Cut();
    // The bytes the camera has sent on the connection held (TLS included); 0 without one.
    uint64_t BytesReceived() const;
    // A new pipeline: the connection of the last one is not this one's, and nothing is cut.
    void Forget();

private:
    mutable GWeakRef socket_; // GSocket
    bool cut_ = false;
};
