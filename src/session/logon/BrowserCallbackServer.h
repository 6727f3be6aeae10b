// The browser logon's one-shot callback server: listens on 127.0.0.1 with a
// port the system picks, accepts one connection, reads one request head,
// takes the query parameters of a callback, answers with the completion page
// (or 404), and ends. It runs on a thread of its own; the logon thread waits
// for its result with waitForRequestParams.
//
// It listens on the loopback address only: the redirect URI names
// 127.0.0.1, and any other address would let another host end or take over
// the logon.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/ErrorUtil.h"
#include "transport/LoopbackListener.h"

namespace norvex {

class Socket;
class WireSession;

// The page sent with 200 when the callback arrived; a negative tab time-out
// leaves out the onload attribute that closes the tab.
std::string browserCompletionPage(int64_t nTabTimeoutInMs);
// The response head for "200 OK" or "404 Not Found".
std::string browserResponseHead(std::string_view sStatus);

// What a request line says: a callback (GET, the expected prefix, HTTP/...)
// with its query parameters: names as they stand (so "c%6Fde" is not
// "code"), values percent-decoded once as form values ("+" is a blank); a
// later name replaces an earlier one, parts without "=" are ignored.
struct CallbackRequestLine {
    bool bCallback = false;
    std::map<std::string, std::string> mapParams;
};
CallbackRequestLine parseCallbackRequestLine(std::string_view sLine,
                                             std::string_view sExpectedPrefix);

// Form decoding of one query value: "%XX" as its byte, "+" as a blank; a "%"
// that is not followed by two hexadecimal digits stays as it is.
std::string formDecode(std::string_view s);

class httpServer {
  public:
    ~httpServer();
    httpServer(const httpServer&) = delete;
    httpServer& operator=(const httpServer&) = delete;

    // The listener's port in decimal.
    std::string getLocalPort() const;
    // Blocks until the server thread has ended; its error, or the callback's
    // parameters (possibly none).
    Result<std::map<std::string, std::string>> waitForRequestParams();

  private:
    friend Result<std::unique_ptr<httpServer>> newHttpServer(const WireSession& con,
                                                             std::string_view sExpectedPrefix,
                                                             int64_t nBrowserTimeoutInMs,
                                                             int64_t nBrowserTabTimeoutInMs);
    httpServer(const WireSession& con, std::string sExpectedPrefix, int64_t nBrowserTimeoutInMs,
               int64_t nBrowserTabTimeoutInMs, std::unique_ptr<loopbackListener> listener);
    void run();
    Error serve();

    const WireSession& m_con;
    const std::string m_sExpectedPrefix;
    const int64_t m_nBrowserTimeoutInMs;
    const int64_t m_nBrowserTabTimeoutInMs;
    // Owned past the thread's end: the destructor may still stop it.
    const std::unique_ptr<loopbackListener> m_listener;
    const uint16_t m_uPort;
    std::map<std::string, std::string> m_mapRequestParams;
    Error m_err;
    // Joined by waitForRequestParams, or by the destructor when the logon
    // gave up before waiting; the thread always ends by its accept deadline.
    std::thread m_thread;
    std::mutex m_mutexAccepted;
    std::shared_ptr<Socket> m_accepted;
    bool m_bStopping = false;
};

// Listens on 127.0.0.1 (transport's loopbackListener) and starts the server's
// thread; failure is driver error 563 with the listener's error as cause.
Result<std::unique_ptr<httpServer>> newHttpServer(const WireSession& con,
                                                  std::string_view sExpectedPrefix,
                                                  int64_t nBrowserTimeoutInMs,
                                                  int64_t nBrowserTabTimeoutInMs);

}  // namespace norvex
