// The Config handshake: the first request on a freshly connected socket. The
// client announces itself; the server answers with its Config Response,
// optionally the gateway's configuration and one parcel per logon mechanism
// it offers. The handshake stores the two configurations on the connection
// and hands every mechanism parcel to the connection's security facade.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "base/ErrorUtil.h"
#include "base/ForkGate.h"

namespace norvex {

class Context;
class Socket;
class WireSession;

// Held around each hand-over of a mechanism parcel to a security facade, so
// that the hand-overs of all connections of the process run one at a time.
// The hand-over logs, so a fork does not wait for it: a child, which has
// none of its parent's connections, hands over under a new one.
extern ChildRenewedMutex mutexAppendMech;

// The text that the client announces as its interface version.
inline constexpr std::string_view CONFIG_REQUEST_CLIENT_VERSION = "KMX 15.00.00";

// The Config request parcel (flavor 166, 54 bytes), the same for every
// connection: the security package's version and the client's capabilities.
std::vector<uint8_t> makeConfigRequestParcel();

// Acts on a whole Config Response message (header included): the first parcel
// must be the Config Response; stores m_config, m_gtwConfig when the response
// carries one, and hands each mechanism parcel, bounded by its own length, to
// the facade. A malformed parcel or record is a driver error.
Error processConfigResponse(WireSession& con, std::span<const uint8_t> abyResponseMsg);

// Sends the Config request on socket (which need not be the connection's
// own) and acts on the response. ctx bounds the wait; the
// request is not abortable, so an ended context gives the exchange's header
// read failure. Errors of the exchange are returned unchanged.
Error configMessageHandshake(WireSession& con, const std::shared_ptr<Socket>& socket,
                             const Context& ctx);

}  // namespace norvex
