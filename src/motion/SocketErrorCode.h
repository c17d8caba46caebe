// Socket failures as the status codes the motion receivers show and log: 102 connection refused, lost or
// closed by the peer, 103 name not resolved, 105 address in use, 107 invalid port, 65 host unreachable;
// any other failure 1000 + Qt's own code.
#pragma once

#include <QAbstractSocket>

#include <cstdint>

namespace SocketErrorCode {

constexpr int32_t ConnectionClosed = 102;
constexpr int32_t NameNotResolved = 103;
constexpr int32_t AddressInUse = 105;
constexpr int32_t InvalidPort = 107;
constexpr int32_t HostUnreachable = 65;

int32_t Of(QAbstractSocket::SocketError error);

} // namespace SocketErrorCode
