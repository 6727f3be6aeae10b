#include "transport/WebSocketUpgrade.h"

#include <array>
#include <memory>

#include "base/Base64.h"
#include "base/Log.h"
#include "base/Util.h"
#include "exchange/WireSession.h"
#include "security/alg/AlgRandom.h"
#include "transport/ContextWatch.h"
#include "transport/HttpHeaders.h"

namespace norvex {

namespace {}  // namespace

std::string makeWebSocketUpgradeRequest(std::string_view sAddressAndPort,
                                        std::span<const uint8_t, 16> abyKey) {
    return Sprintf(
        "GET /gateway HTTP/1.1\r\nHost: %v\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: %v\r\nSec-WebSocket-Version: 13\r\n\r\n",
        sAddressAndPort, base64StdEncode(abyKey));
}

Error upgradeToWebSocket(const WireSession& con, Socket& socket, std::string_view sAddressAndPort,
                         Socket::Clock::time_point tDeadline, const Context& ctx) {
    std::array<uint8_t, 16> abyKey;
    if (secureRandomBytes(abyKey)) {
        return con.makeDriverError({}, "Failed to obtain random bytes for WebSocket key");
    }
    const std::string sRequest = makeWebSocketUpgradeRequest(sAddressAndPort, abyKey);
    const std::span<const uint8_t> abyRequest(reinterpret_cast<const uint8_t*>(sRequest.data()),
                                              sRequest.size());
    const std::string sPeer(sAddressAndPort);
    if (con.hasDumpLog()) dumpLogHexDump("Transmit HTTP request to " + sPeer, abyRequest);

    auto tStart = std::chrono::steady_clock::now();
    Error err = socket.write(abyRequest);
    if (con.hasTimingLog()) {
        timingLog("Transmit HTTP request to " + sPeer + " took " + formatElapsed(tStart) +
                  (err ? " and failed" : ""));
    }
    if (err) return con.makeDriverError(err, "Failed to transmit HTTP request to " + sPeer);

    HttpHeaderBlock block;
    (void)socket.setReadDeadline(tDeadline);
    {
        // The watch lends the socket only while the reply is awaited; it
        // ends before the deadline is cleared.
        const ContextWatch watch(ctx, std::shared_ptr<Socket>(&socket, [](Socket*) {}));
        tStart = std::chrono::steady_clock::now();
        block = readHttpHeaders(socket);
    }
    (void)socket.setReadDeadline({});
    if (con.hasTimingLog()) {
        timingLog("Read HTTP response from " + sPeer + " took " + formatElapsed(tStart) +
                  (block.err ? " and failed" : ""));
    }
    if (block.err)
        return con.makeDriverError(block.err, "Failed to read HTTP response from " + sPeer);
    if (con.hasDumpLog()) dumpLogHexDump("Received HTTP response from " + sPeer, block.abyRaw);

    if (block.asLines.size() < 2 || block.asLines[0] != "HTTP/1.1 101 Switching Protocols" ||
        block.asLines[1] != "Upgrade: websocket") {
        return con.makeDriverError(
            {}, "The database returned an unexpected %v-byte length HTTP response %v",
            block.abyRaw.size(), joinLines(block.asLines));
    }
    return {};
}

}  // namespace norvex
