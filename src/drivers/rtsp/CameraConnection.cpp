#include "drivers/rtsp/CameraConnection.h"

#include <gio/gio.h>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <mutex>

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

struct SocketRef
{
    GSocket* socket;
    explicit SocketRef(GWeakRef& ref) : socket(static_cast<GSocket*>(g_weak_ref_get(&ref))) {}
    ~SocketRef()
    {
        if (socket)
            g_object_unref(socket);
    }
};

std::mutex& cutMutex()
{
    static auto* mutex = new std::mutex;
    return *mutex;
}

void shut(GSocket* socket)
{
    if (socket && !g_socket_is_closed(socket))
        g_socket_shutdown(socket, TRUE, TRUE, nullptr);
}

} // namespace

cCameraConnection::cCameraConnection()
{
    g_weak_ref_init(&socket_, nullptr);
}

cCameraConnection::~cCameraConnection()
{
    g_weak_ref_clear(&socket_);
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
    const SocketRef last(tLast.socket);
    if (!last.socket)
        return;
    g_weak_ref_set(&tLast.socket, nullptr);
    std::lock_guard lock(cutMutex());
    g_weak_ref_set(&socket_, last.socket);
    if (cut_)
        shut(last.socket);
}

void cCameraConnection::Cut()
{
    std::lock_guard lock(cutMutex());
    cut_ = true;
    const SocketRef held(socket_);
    shut(held.socket);
}

uint64_t cCameraConnection::BytesReceived() const
{
    const SocketRef held(socket_);
    if (!held.socket || g_socket_is_closed(held.socket))
        return 0;
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(g_socket_get_fd(held.socket), IPPROTO_TCP, TCP_INFO, &info, &size) != 0
        || size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return 0;
    return info.tcpi_bytes_received;
}

void cCameraConnection::Forget()
{
    std::lock_guard lock(cutMutex());
    cut_ = false;
    g_weak_ref_set(&socket_, nullptr);
}
