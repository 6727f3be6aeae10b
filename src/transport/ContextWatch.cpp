#include "transport/ContextWatch.h"

#include "exchange/Socket.h"

namespace norvex {

namespace {
constexpr std::chrono::milliseconds CONTEXT_WATCH_INTERVAL{20};
}

ContextWatch::ContextWatch(const Context& ctx, std::shared_ptr<Socket> socket) {
    m_thread = std::thread([this, ctx, socket = std::move(socket)] {
        while (!m_bStop.load()) {
            if (ctx.waitFor(CONTEXT_WATCH_INTERVAL)) {
                (void)socket->setReadDeadline(Socket::Clock::now() - std::chrono::seconds(1));
                return;
            }
        }
    });
}

ContextWatch::~ContextWatch() {
    m_bStop.store(true);
    if (m_thread.joinable()) m_thread.join();
}

}  // namespace norvex
