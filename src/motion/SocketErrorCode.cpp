/*
 * Maps Qt's socket errors to the status codes by a switch; a refused connection and one closed by
 * the peer share a code.
 */
#include "motion/SocketErrorCode.h"

namespace SocketErrorCode {

int32_t Of(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
    case QAbstractSocket::RemoteHostClosedError:
        return ConnectionClosed;
    case QAbstractSocket::HostNotFoundError:
        return NameNotResolved;
    case QAbstractSocket::AddressInUseError:
        return AddressInUse;
    case QAbstractSocket::NetworkError:
        return HostUnreachable;
    case QAbstractSocket::UnknownSocketError:
        return 999;
    default:
        // Qt's timeout error, 5, becomes 1005.
        return 1000 + int32_t(error);
    }
}

} // namespace SocketErrorCode
