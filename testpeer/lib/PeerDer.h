// The server's own DER pieces for the logon tokens: one-byte identifiers
// only (private class, tags below 31), definite lengths, and a reader that
// refuses any malformed length. Shared by the peer's mechanism sides, never
// by the client.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "PeerProtocol.h"
#include "security/facade/QvgssLogger.h"
#include "security/facade/QvgssStatus.h"

namespace norvex::testpeer {

// DER element with a one-byte identifier, as the server writes it.
Bytes der(uint8_t uId, std::span<const uint8_t> body);
// The shortest two's-complement content of a 64-bit value.
Bytes derInt(uint64_t u);
void add(Bytes& out, std::span<const uint8_t> aby);

// One element read by the server: identifier byte, content view.
struct PeerElement {
    uint8_t uId = 0;
    std::span<const uint8_t> content;
};

// Elements one after another; false on any malformed length.
bool readElements(std::span<const uint8_t> aby, std::vector<PeerElement>& out);
// The unsigned big-endian value of up to eight content bytes; false beyond.
bool peerUnsigned(std::span<const uint8_t> content, uint64_t& u);

// A logger for the algorithm objects that writes nothing.
class SilentLogger : public QvgssLogger {
  public:
    void DebugLog(std::string_view, SrcPos) override {}
    bool HasDebugLog() const override { return false; }
    bool HasTimingLog() const override { return false; }
    bool HasTraceLog() const override { return false; }
    void TimingLog(std::string_view, SrcPos) override {}
    void TraceLog(std::string_view, SrcPos) override {}
};

std::string statusText(const QvgssStatus& st);

// Equal contents without an early exit on the first difference (secrets).
bool peerConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace norvex::testpeer
