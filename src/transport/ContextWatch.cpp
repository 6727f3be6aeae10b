#include "transport/ContextWatch.h"

#include "exchange/Socket.h"

namespace norvex {

ContextWatch::ContextWatch(const Context& ctx, std::shared_ptr<Socket> socket)
    : m_socket(std::move(socket)), m_onCancel(ctx, [pSocket = m_socket.get()] {
          (void)pSocket->setReadDeadline(Socket::Clock::now() - std::chrono::seconds(1));
      }) {}

}  // namespace norvex
