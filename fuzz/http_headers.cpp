// Feeds bytes as a peer's HTTP answer (a proxy, the WebSocket upgrade, an
// HTTP server) to the header reader, then the status line parser on each
// line; the bytes past the header block must come back whole.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "exchange/Socket.h"
#include "transport/HttpHeaders.h"

namespace {

class MemorySocket final : public norvex::Socket {
  public:
    explicit MemorySocket(std::span<const uint8_t> aby) : m_aby(aby) {}
    norvex::Error write(std::span<const uint8_t>) override { return {}; }
    norvex::Error setReadDeadline(Clock::time_point) override { return {}; }
    norvex::Error setWriteDeadline(Clock::time_point) override { return {}; }
    norvex::Error close() override { return {}; }
    bool isTLS() const override { return false; }
    std::string localAddr() const override { return "127.0.0.1:1"; }
    std::string remoteAddr() const override { return "127.0.0.1:2"; }

  protected:
    norvex::Result<size_t> readSome(std::span<uint8_t> aby) override {
        if (m_uPos >= m_aby.size())
            return norvex::Error::fromText("EOF", norvex::ErrorKind::EndOfStream);
        const size_t n = std::min({aby.size(), m_aby.size() - m_uPos, size_t(1) + m_uPos % 97});
        std::memcpy(aby.data(), m_aby.data() + m_uPos, n);
        m_uPos += n;
        return n;
    }

  private:
    std::span<const uint8_t> m_aby;
    size_t m_uPos = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    const std::span<const uint8_t> aby(pData, nSize);
    MemorySocket socket(aby);
    const norvex::HttpHeaderBlock block = norvex::readHttpHeaders(socket);
    for (const std::string& sLine : block.asLines) (void)norvex::parseHttpHeader(sLine);
    if (block.err) return 0;
    // What follows the empty line is read next, unchanged.
    std::vector<uint8_t> abyRest;
    uint8_t abyBuf[256];
    for (;;) {
        auto n = socket.read(abyBuf);
        if (!n) break;
        abyRest.insert(abyRest.end(), abyBuf, abyBuf + *n);
    }
    if (block.abyRaw.size() + abyRest.size() != nSize ||
        !std::equal(abyRest.begin(), abyRest.end(), pData + block.abyRaw.size())) {
        std::abort();
    }
    return 0;
}
