// Ends a socket's waiting reads when a context ends: while the watch lives, a
// thread looks at the context every 20 ms and, once it has ended, moves the
// socket's read deadline to the past. Used around the steps of a connect that
// read (the proxy's answer, the TLS handshake, the WebSocket upgrade), so
// that cancelling a connection attempt ends them at once.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "base/Context.h"

namespace norvex {

class Socket;

class ContextWatch {
  public:
    ContextWatch(const Context& ctx, std::shared_ptr<Socket> socket);
    ~ContextWatch();  // stops and joins the thread
    ContextWatch(const ContextWatch&) = delete;
    ContextWatch& operator=(const ContextWatch&) = delete;

  private:
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

}  // namespace norvex
