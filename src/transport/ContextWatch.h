// Ends a socket's waiting reads when a context is cancelled: while the watch
// lives, a cancel moves the socket's read deadline to the past, on the
// cancelling thread (no thread of the watch's own). A context that ends by
// its deadline needs nothing: the caller has made the socket's read deadline
// no later than the context's. Used around the steps of a connect that read
// (the proxy's answer, the TLS handshake, the WebSocket upgrade), so that
// cancelling a connection attempt ends them at once.
#pragma once

#include <memory>

#include "base/Context.h"

namespace norvex {

class Socket;

class ContextWatch {
  public:
    ContextWatch(const Context& ctx, std::shared_ptr<Socket> socket);
    // After it, nothing more touches the socket for this context.
    ~ContextWatch() = default;
    ContextWatch(const ContextWatch&) = delete;
    ContextWatch& operator=(const ContextWatch&) = delete;

  private:
    std::shared_ptr<Socket> m_socket;
    Context::OnCancel m_onCancel;  // ends before m_socket
};

}  // namespace norvex
