#include "drivers/rtsp/CameraConnection.h"

#include <gio/gio.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <utility>

namespace {

// The socket a GLib socket client connected last on this thread, weakly.
struct LastConnected
{
    GWeakRef socket;
    LastConnected() { g_weak_ref_init(&socket, nullptr); }
    ~LastConnected() { g_weak_ref_clear(&socket); }
};

thread_local LastConnected tLast;

gboolean connected(GSignalInvocationHint*, guint count, const GValue* values, gpointer) noexcept
{
    // event (client, event, connectable, connection)
    if (count >= 4 && g_value_get_enum(&values[1]) == G_SOCKET_CLIENT_CONNECTED) {
        auto* stream = static_cast<GObject*>(g_value_get_object(&values[3]));
        if (stream && G_IS_SOCKET_CONNECTION(stream))
            g_weak_ref_set(&tLast.socket, g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream)));
    }
    return TRUE; // stays installed
}

// The host of an address, an IPv4 one mapped into IPv6 as itself; false for any other family.
bool hostOf(const sockaddr_storage& address, in6_addr& host)
{
    if (address.ss_family == AF_INET6) {
        host = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
        return true;
    }
    if (address.ss_family != AF_INET)
        return false;
    host = in6_addr{};
    host.s6_addr[10] = host.s6_addr[11] = 0xff;
    const in_addr v4 = reinterpret_cast<const sockaddr_in&>(address).sin_addr;
    memcpy(&host.s6_addr[12], &v4, sizeof v4);
    return true;
}

// Ends the connection for every descriptor of it: reset, and what the camera sent and nobody read yet dropped.
// A shutdown would leave that queued, and the client reads a line a byte a call: megabytes take seconds.
void dissolve(int descriptor)
{
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    if (::connect(descriptor, &none, sizeof none) != 0)
        ::shutdown(descriptor, SHUT_RDWR);
}

void closeHeld(int& descriptor)
{
    if (descriptor >= 0)
        ::close(std::exchange(descriptor, -1));
}

} // namespace

cCameraConnection::~cCameraConnection()
{
    closeHeld(descriptor_);
}

void cCameraConnection::Watch()
{
    static std::once_flag once;
    std::call_once(once, [] {
        gpointer type = g_type_class_ref(G_TYPE_SOCKET_CLIENT); // the signal exists once its class does
        const guint signal = g_signal_lookup("event", G_TYPE_SOCKET_CLIENT);
        if (signal)
            g_signal_add_emission_hook(signal, 0, &connected, nullptr, nullptr);
        (void)type; // kept for the process's life
    });
}

void cCameraConnection::Claim()
{
    auto* last = static_cast<GSocket*>(g_weak_ref_get(&tLast.socket));
    if (!last)
        return;
    g_weak_ref_set(&tLast.socket, nullptr);
    // Duplicated on the client's thread while it holds the socket open: the number is still the client's.
    const int own = g_socket_is_closed(last) ? -1 : fcntl(g_socket_get_fd(last), F_DUPFD_CLOEXEC, 0);
    g_object_unref(last);
    if (own < 0)
        return;
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (getpeername(own, reinterpret_cast<sockaddr*>(&peer), &size) != 0)
        peer = {};
    std::lock_guard lock(mutex_);
    closeHeld(descriptor_);
    descriptor_ = own;
    peer_ = peer;
    if (cut_)
        dissolve(descriptor_);
}

void cCameraConnection::Cut()
{
    std::lock_guard lock(mutex_);
    cut_ = true;
    if (descriptor_ >= 0)
        dissolve(descriptor_);
}

uint64_t cCameraConnection::BytesReceived() const
{
    std::lock_guard lock(mutex_);
    if (descriptor_ < 0)
        return 0;
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(descriptor_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0
        || size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return 0;
    return info.tcpi_bytes_received;
}

uint64_t cCameraConnection::BytesTaken() const
{
    const uint64_t received = BytesReceived();
    std::lock_guard lock(mutex_);
    int unread = 0;
    // Read after the count: what came between is counted as unread, never as taken.
    if (descriptor_ < 0 || ioctl(descriptor_, SIOCINQ, &unread) != 0 || unread < 0)
        return 0;
    return uint64_t(unread) < received ? received - uint64_t(unread) : 0;
}

bool cCameraConnection::FromCamera(GSocketAddress* from) const
{
    sockaddr_storage native{};
    if (!from || !g_socket_address_to_native(from, &native, sizeof native, nullptr))
        return true;
    in6_addr sender{}, camera{};
    std::lock_guard lock(mutex_);
    if (!hostOf(native, sender) || !hostOf(peer_, camera))
        return true;
    return memcmp(&sender, &camera, sizeof sender) == 0;
}

void cCameraConnection::Forget()
{
    std::lock_guard lock(mutex_);
    cut_ = false;
    peer_ = {};
    closeHeld(descriptor_);
}
