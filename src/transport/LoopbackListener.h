// A TCP listener on 127.0.0.1 with a port the system picks, for a one-shot
// local callback (the browser logon's): it accepts one connection before a
// deadline, and another thread can end that wait at once.
//
// Loopback only: a callback that another host could reach would let it end
// or take over what waits for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/ErrorUtil.h"
#include "exchange/Socket.h"

namespace norvex {

class loopbackListener {
  public:
    ~loopbackListener();
    loopbackListener(const loopbackListener&) = delete;
    loopbackListener& operator=(const loopbackListener&) = delete;

    uint16_t port() const { return m_uPort; }

    // Waits for one connection until tDeadline (or until stop) and returns it
    // as a socket. A passed deadline gives "accept tcp 127.0.0.1:PORT: i/o
    // timeout" (a time-out), a stop "accept tcp 127.0.0.1:PORT: use of closed
    // network connection" (closed), a failing call "accept: " with its text.
    Result<std::shared_ptr<Socket>> acceptOne(Socket::Clock::time_point tDeadline);

    // Ends a wait in acceptOne, now or as soon as it starts; callable from
    // any thread.
    void stop();

    // Closes the listening socket, so that later connects are refused; the
    // destructor does it too. Only the thread that accepts calls it.
    void closeListener();

  private:
    friend Result<std::unique_ptr<loopbackListener>> listenLoopback();
    loopbackListener(int fdListener, uint16_t uPort) : m_listener(fdListener), m_uPort(uPort) {}

    int m_listener;
    const uint16_t m_uPort;
    int m_stop[2] = {-1, -1};  // written by stop
};

// Listens on 127.0.0.1 with a system-chosen port. The error names the step
// that failed: "listen tcp: ", "listen tcp 127.0.0.1:0: " or "pipe: ", each
// followed by the system's text.
Result<std::unique_ptr<loopbackListener>> listenLoopback();

}  // namespace norvex
