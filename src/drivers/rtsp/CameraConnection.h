// A session's RTSP connection to its camera, as the client makes it: the client reads a reply for as long as
// the server talks (header lines without end, a byte a second, a body that never ends) and nothing of its own
// stops it, so the session holds the connection to cut it, and reads how much the camera has sent on it.
// The client's socket is noted on the thread that connects it and claimed by the session when the client
// sends its next request there. The session holds a descriptor of its own for it: the client may close its own
// at any time and the kernel hand its number to another socket, which a cut must never touch.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <mutex>

struct _GSocketAddress; // GIO's, whose header Qt's "signals" clashes with

class cCameraConnection
{
public:
    cCameraConnection() = default;
    ~cCameraConnection();
    cCameraConnection(const cCameraConnection&) = delete;
    cCameraConnection& operator=(const cCameraConnection&) = delete;

    // Starts noting each connection GLib's socket clients make (once for the process; later calls do nothing).
    static void Watch();

    // On the client's thread, as it sends a request: the connection it made last on this thread, if any, is
    // the session's from now on.
    void Claim();
    // Any thread: the connection is reset and what waits unread on it dropped, so that the client's reading
    // ends at once; later ones are cut as they are claimed.
    void Cut();
    // The bytes the camera has sent on the connection held (TLS included); 0 without one.
    uint64_t BytesReceived() const;
    // Of those, the bytes the client has read off the connection: what still waits in the kernel is not yet
    // the client's, however long it is busy elsewhere.
    uint64_t BytesTaken() const;
    // Whether a datagram from this address came from the camera: the same host as the connection's peer (its
    // port may be any). True while either is not known: nothing to judge by.
    bool FromCamera(_GSocketAddress* from) const;
    // A new pipeline, or the old one's end: the connection held is let go (the client's own descriptor decides
    // when it closes), and nothing is cut.
    void Forget();

private:
    mutable std::mutex mutex_;
    int descriptor_ = -1; // our own duplicate of the client's socket
    sockaddr_storage peer_{};
    bool cut_ = false;
};
