// Feeds bytes as the server's side of a connection to the message reader:
// WebSocket frame headers (first input byte, bit 0), message headers, bodies
// and wrapped bodies, then checks and walks every message read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "exchange/NetworkIO.h"
#include "exchange/ParcelProcessing.h"

namespace {

// The server's bytes, delivered a few at a time; then the end of the stream.
class MemorySocket final : public norvex::Socket {
  public:
    // bTLS only decides what isTLS answers; the bytes are delivered as they stand either way.
    MemorySocket(norvex::ByteView aby, bool bTLS) : m_aby(aby), m_bTLS(bTLS) {}
    norvex::Error write(std::span<const uint8_t>) override { return {}; }
    norvex::Error setReadDeadline(Clock::time_point) override { return {}; }
    norvex::Error setWriteDeadline(Clock::time_point) override { return {}; }
    norvex::Error close() override { return {}; }
    bool isTLS() const override { return m_bTLS; }
    std::string localAddr() const override { return "127.0.0.1:1"; }
    std::string remoteAddr() const override { return "127.0.0.1:2"; }

  protected:
    // The size of each piece depends on the position, so the same input is always cut the same way
    // for the same buffers. With enough room and data the reads give 1 byte at position 0, 2 at 1,
    // 4 at 3, 8 at 7, then 3 at 15. The other two limits keep the copy inside the caller's buffer
    // and the input, so m_uPos never passes the end.
    norvex::Result<size_t> readSome(std::span<uint8_t> aby) override {
        if (m_uPos >= m_aby.size())
            return norvex::Error::fromText("EOF", norvex::ErrorKind::EndOfStream);
        const size_t n = std::min({aby.size(), m_aby.size() - m_uPos, size_t(1) + m_uPos % 13});
        std::memcpy(aby.data(), m_aby.data() + m_uPos, n);
        m_uPos += n;
        return n;
    }

  private:
    norvex::ByteView m_aby;
    size_t m_uPos = 0;
    bool m_bTLS;
};

// Unwraps by dropping a 4-byte trailer; shorter input fails.
class TrailerSecurity final : public norvex::Norvexsso {
  public:
    norvex::QvgssStatus GssUnwrap(std::span<const uint8_t> in, int64_t& conf, uint32_t& qop,
                                  std::vector<uint8_t>& out) override {
        // This test must come first, since in.end() - 4 would point before the start of a shorter
        // input. Exactly 4 bytes pass and give an empty result; 10 bytes give 6. On failure conf,
        // qop and out stay as the caller left them.
        if (in.size() < 4) return {0x2, 0, norvex::Error()};
        out.assign(in.begin(), in.end() - 4);
        conf = 1;
        qop = 0;
        return {};
    }
    norvex::QvgssStatus GssWrap(int64_t, uint32_t, std::span<const uint8_t> in, int64_t&,
                                std::vector<uint8_t>& out) override {
        // No trailer is added here, so this is not the inverse of GssUnwrap: 10 bytes wrapped and
        // then unwrapped come back as 6.
        out.assign(in.begin(), in.end());
        return {};
    }
    std::string FormatAvailableMechs() override { return {}; }
    norvex::QvgssStatus GssAppendCommonMechsList(std::span<const uint8_t>) override { return {}; }
    norvex::QvgssStatus GssCall(std::span<const uint8_t>, std::vector<uint8_t>&) override {
        return {};
    }
    bool GssGenCredFromLogon() override { return false; }
    norvex::QvgssStatus GssGetActualMechName(std::string&) override { return {}; }
    norvex::QvgssStatus GssInit(std::string_view, std::string_view, std::string_view,
                                uint32_t&) override {
        return {};
    }
    norvex::QvgssStatus GssSetGtwNegomechLevel(uint32_t) override { return {}; }
    norvex::QvgssStatus GssSetMechCharSet(uint8_t) override { return {}; }
    norvex::QvgssStatus GssSetUserMechInfo(std::string_view, std::string_view) override {
        return {};
    }
    norvex::QvgssStatus GssTerm() override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    norvex::WireSession con{norvex::ConParams{}};
    con.m_pSecurity = std::make_unique<TrailerSecurity>();
    // Bit 1 of the first byte picks the session state, independently of bit 0, which sets the
    // socket's TLS answer: 0x03 turns both on.
    con.m_bLoggedOn = (data[0] & 2) != 0;
    con.m_socket =
        std::make_shared<MemorySocket>(norvex::ByteView(data + 1, size - 1), (data[0] & 1) != 0);
    // The cap of 8 messages bounds the work one input can cause. The socket is tested again in
    // each round because the calls below are handed con, and the next receive needs its socket.
    for (int i = 0; i < 8 && con.m_socket; ++i) {
        norvex::Result<std::vector<uint8_t>> msg =
            norvex::socketReceiveMessage(con, con.m_socket, nullptr);
        // Running out of input ends here too, as an ordinary read error. The walk below skips
        // MESSAGE_HEADER_LENGTH bytes, so it relies on a successful receive holding at least a
        // whole header.
        if (!msg) break;
        (void)norvex::processMessageSuccessOrError(con, *msg, true);
        (void)norvex::forEachParcel(norvex::ByteView(*msg).subspan(norvex::MESSAGE_HEADER_LENGTH),
                                    [&](norvex::ByteView v) {
                                        (void)norvex::processErrorParcel(con, {}, v);
                                        (void)norvex::processSuccessParcel(con, v);
                                        (void)norvex::processStatementStatusParcel(con, v);
                                        // The answers of the three readers are dropped, so a
                                        // parcel body goes through all of them whatever its kind.
                                        return true;
                                    });
    }
    return 0;
}
