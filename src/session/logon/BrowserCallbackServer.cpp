// The browser logon's callback server.
#include "session/logon/BrowserCallbackServer.h"

#include <chrono>
#include <utility>
#include <vector>

#include "base/Format.h"
#include "base/Log.h"
#include "base/TraceScope.h"
#include "base/Util.h"
#include "exchange/Socket.h"
#include "exchange/WireSession.h"
#include "transport/HttpHeaders.h"
#include "wire/DriverErrorCodes.h"

namespace norvex {

namespace {

using Clock = std::chrono::steady_clock;

// Calls fn(name, value) for each part of a query that has a "=", name and
// value as they stand in the request.
template <typename Fn>
void forEachQueryParam(std::string_view sQuery, Fn fn) {
    // A query "a=1&b&c=" is cut into "a=1", "b" and "c=": fn gets ("a", "1") and ("c", ""), while
    // "b" has no "=" and is passed over. When no "&" is left, substr takes the whole rest and the
    // loop ends after that part, so an empty query runs through once without a call.
    while (true) {
        const size_t uAmp = sQuery.find('&');
        const std::string_view sPart = sQuery.substr(0, uAmp);
        const size_t uEq = sPart.find('=');
        if (uEq != std::string_view::npos) fn(sPart.substr(0, uEq), sPart.substr(uEq + 1));
        if (uAmp == std::string_view::npos) break;
        sQuery.remove_prefix(uAmp + 1);
    }
}

// The request head as the DUMP line shows it: the value of every "code"
// parameter of the callback's query replaced by "***", so that the code
// never reaches a log. The parameters are those the parser takes, whatever
// the method or the version.
std::vector<uint8_t> maskedHead(std::span<const uint8_t> abyRaw, std::string_view sExpectedPrefix) {
    std::string s(abyRaw.begin(), abyRaw.end());
    // sHead and the views cut from it point into s, so the distance of a value from sHead.data()
    // is its offset in s. The offsets are all collected before the first replace, because changing
    // s can move or overwrite the text the views look at.
    const std::string_view sHead(s);
    const std::string_view sLine = sHead.substr(0, sHead.find_first_of("\r\n"));
    const size_t uBlank = sLine.find(' ');
    if (uBlank == std::string_view::npos) return {abyRaw.begin(), abyRaw.end()};
    std::string_view sTarget = sLine.substr(uBlank + 1);
    sTarget = sTarget.substr(0, sTarget.find(' '));
    if (!sTarget.starts_with(sExpectedPrefix)) return {abyRaw.begin(), abyRaw.end()};
    std::vector<std::pair<size_t, size_t>> aValues;  // offset and length in s
    forEachQueryParam(sTarget.substr(sExpectedPrefix.size()), [&](std::string_view sName,
                                                                  std::string_view sValue) {
        if (sName == "code") {
            aValues.emplace_back(size_t(sValue.data() - sHead.data()), sValue.size());
        }
    });
    // From the last, so that the offsets before stay valid.
    for (auto it = aValues.rbegin(); it != aValues.rend(); ++it)
        s.replace(it->first, it->second, "***");
    return {s.begin(), s.end()};
}

}  // namespace

std::string formDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && hexDigitValue(s[i + 1]) >= 0 &&
                   hexDigitValue(s[i + 2]) >= 0) {
            // "%2F" gives 2 * 16 + 15 = 47, the byte "/". The step of 2 and the loop's own ++i
            // pass over the whole triple, so a decoded "%" is not decoded again: "%2541" becomes
            // "%41".
            out += char(hexDigitValue(s[i + 1]) * 16 + hexDigitValue(s[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string browserCompletionPage(int64_t nTabTimeoutInMs) {
    std::string s =
        "<!DOCTYPE HTML>\r\n<html>\r\n<head>\r\n<title>Norvex Browser Authentication</title>\r\n"
        "</head>\r\n<body style=\"background-color: DimGray;\"";
    // Zero counts as a time-out too and asks the tab to close as soon as the page has loaded.
    if (nTabTimeoutInMs >= 0)
        s += Sprintf(" onload=\"setTimeout(window.close,%v);\"", nTabTimeoutInMs);
    s += ">\r\n<p style=\"border-radius: 10pt;padding: 22pt;background: DarkOrange;color: "
         "white;text-align: center;font-family: sans-serif;font-weight: bolder;font-size: "
         "24pt;\">NORVEX BROWSER AUTHENTICATION COMPLETED</p>\r\n</body>\r\n</html>\r\n";
    return s;
}

std::string browserResponseHead(std::string_view sStatus) {
    std::string s = "HTTP/1.1 ";
    s += sStatus;
    // No Content-Length is sent: with "Connection: close" the body ends where run() closes the
    // socket. The empty line at the end finishes the head, so a page can be appended directly.
    s += "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-cache\r\nPragma: "
         "no-cache\r\nConnection: close\r\n\r\n";
    return s;
}

CallbackRequestLine parseCallbackRequestLine(std::string_view sLine,
                                             std::string_view sExpectedPrefix) {
    CallbackRequestLine out;
    std::vector<std::string_view> aPieces;
    size_t uStart = 0;
    while (true) {
        const size_t uBlank = sLine.find(' ', uStart);
        // For the last piece uBlank is npos, and npos - uStart is still at least as long as what
        // remains, so substr takes the rest. Two blanks in a row yield an empty piece, so a line
        // with a double blank before the target or the version fails the checks below.
        aPieces.push_back(sLine.substr(uStart, uBlank - uStart));
        if (uBlank == std::string_view::npos) break;
        uStart = uBlank + 1;
    }
    // The size is tested first because the other tests index pieces 0 to 2. A line that fails any
    // of them leaves bCallback false and the map empty.
    if (aPieces.size() < 3 || aPieces[0] != "GET" || !aPieces[1].starts_with(sExpectedPrefix) ||
        !aPieces[2].starts_with("HTTP/")) {
        return out;
    }
    out.bCallback = true;
    forEachQueryParam(aPieces[1].substr(sExpectedPrefix.size()),
                      [&](std::string_view sName, std::string_view sValue) {
                          // Values are decoded only after the query has been split, so an encoded
                          // "&" or "=" does not cut a value: "code=a%26b" gives "a&b".
                          out.mapParams[std::string(sName)] = formDecode(sValue);
                      });
    return out;
}

// m_uPort is read from the member m_listener, as the parameter has been moved from by then; this
// relies on m_listener being declared before m_uPort. The connection is held by reference and must
// outlive the server and its thread.
httpServer::httpServer(const WireSession& con, std::string sExpectedPrefix,
                       int64_t nBrowserTimeoutInMs, int64_t nBrowserTabTimeoutInMs,
                       std::unique_ptr<loopbackListener> listener)
    : m_con(con),
      m_sExpectedPrefix(std::move(sExpectedPrefix)),
      m_nBrowserTimeoutInMs(nBrowserTimeoutInMs),
      m_nBrowserTabTimeoutInMs(nBrowserTabTimeoutInMs),
      m_listener(std::move(listener)),
      m_uPort(m_listener->port()) {}

httpServer::~httpServer() {
    if (m_thread.joinable()) {
        // The logon gave up before waiting: end the server now rather than at
        // its accept deadline, then collect its thread.
        m_listener->stop();
        {
            // Either serve() has already stored its socket, and its read is cut short here, or it
            // stores the socket later, finds m_bStopping set and gives the read a deadline of now.
            // The lock must be released before the join: run() takes the same mutex on its way
            // out, and both threads would wait for good.
            std::lock_guard<std::mutex> lock(m_mutexAccepted);
            m_bStopping = true;
            if (m_accepted) (void)m_accepted->setReadDeadline(Clock::now());
        }
        m_thread.join();
    }
}

std::string httpServer::getLocalPort() const { return std::to_string(m_uPort); }

Result<std::map<std::string, std::string>> httpServer::waitForRequestParams() {
    TraceScope trace(m_con.HasTraceLog(), "waitForRequestParams", [&] { return m_con.String(); });
    const Clock::time_point timeStart = Clock::now();
    // The join makes the server thread's writes visible here, so m_err and m_mapRequestParams are
    // read without a lock. A second call finds nothing to join and returns the same result.
    if (m_thread.joinable()) m_thread.join();
    if (m_con.HasTimingLog()) {
        timingLog(Sprintf("Waiting for httpServer took %v", formatElapsed(timeStart)));
    }
    if (m_err) {
        if (m_con.HasDebugLog()) debugLog(Sprintf("httpServer returned error: %v", m_err));
        return m_err;
    }
    if (m_con.HasDebugLog()) {
        // Parameter names only: the code is a secret.
        std::string sNames;
        // The map is walked in name order, which need not be the order of the request.
        for (const auto& [sName, sValue] : m_mapRequestParams) {
            if (!sNames.empty()) sNames += ' ';
            sNames += sName;
            sNames += sName == "code" ? "=***" : "=" + sValue;
        }
        debugLog(Sprintf("httpServer returned: map[%v]", sNames));
    }
    return m_mapRequestParams;
}

void httpServer::run() {
    TraceScope trace(m_con.HasTraceLog(), "httpServer.run", [&] { return m_con.String(); });
    m_err = serve();
    {
        // The accepted socket is closed here for each way serve() can return, after the answer has
        // been written. The lock keeps the destructor from using m_accepted while it is being
        // reset.
        std::lock_guard<std::mutex> lock(m_mutexAccepted);
        if (m_accepted) (void)m_accepted->close();
        m_accepted.reset();
    }
    m_listener->closeListener();
}

Error httpServer::serve() {
    if (m_con.HasDebugLog()) debugLog(Sprintf("httpServer listening on port %v", m_uPort));
    const Clock::time_point timeStart = Clock::now();
    // A negative time-out counts as zero. One deadline covers both the accept and the reading of
    // the head: with 180000 ms and a browser that connects after 170 s, 10 s remain for the head.
    const Clock::time_point timeDeadline =
        timeStart + std::chrono::milliseconds(std::max<int64_t>(m_nBrowserTimeoutInMs, 0));

    // Accept one connection before the deadline (or until the logon stops us).
    Result<std::shared_ptr<Socket>> accepted = m_listener->acceptOne(timeDeadline);
    if (m_con.HasTimingLog()) {
        timingLog(
            Sprintf("Waiting for httpServer.m_listener.Accept took %v", formatElapsed(timeStart)));
    }
    if (!accepted) {
        return m_con.makeDriverErrorCode(accepted.error(), DRIVER_ERROR_HTTP_ACCEPT,
                                         TEXT_DRIVER_ERROR_HTTP_ACCEPT);
    }
    std::shared_ptr<Socket> socket = std::move(accepted).value();
    {
        std::lock_guard<std::mutex> lock(m_mutexAccepted);
        m_accepted = socket;
        // The head is read within what remains of the browser time-out: a
        // local process that connects and sends nothing cannot hold the logon.
        (void)socket->setReadDeadline(m_bStopping ? Clock::now() : timeDeadline);
    }
    if (m_con.HasDebugLog()) {
        debugLog(Sprintf("httpServer.m_listener.Accept returned: %v", socket->remoteAddr()));
    }

    const Clock::time_point timeRead = Clock::now();
    HttpHeaderBlock head = readHttpHeaders(*socket);
    if (m_con.HasTimingLog()) {
        timingLog("Waiting to read HTTP headers took " + formatElapsed(timeRead));
    }
    if (head.err) {
        return m_con.makeDriverErrorCode(head.err, DRIVER_ERROR_HTTP_READ_HEADERS,
                                         TEXT_DRIVER_ERROR_HTTP_READ_HEADERS);
    }
    if (m_con.hasDumpLog())
        dumpLogHexDump("Received HTTP response", maskedHead(head.abyRaw, m_sExpectedPrefix));

    // A head without lines is parsed as an empty line, which is no callback and so gets the 404.
    const CallbackRequestLine line = parseCallbackRequestLine(
        head.asLines.empty() ? std::string_view() : std::string_view(head.asLines[0]),
        m_sExpectedPrefix);
    std::string sAnswer;
    if (line.bCallback) {
        m_mapRequestParams = line.mapParams;
        sAnswer = browserResponseHead("200 OK") + browserCompletionPage(m_nBrowserTabTimeoutInMs);
    } else {
        // A 404 is not an error here: serve() returns success with an empty map, and the logon
        // then finds no "code" in it. The single accepted connection is used up all the same.
        sAnswer = browserResponseHead("404 Not Found");
    }
    if (Error err =
            socket->write({reinterpret_cast<const uint8_t*>(sAnswer.data()), sAnswer.size()})) {
        // An answer that cannot be sent fails the logon even if the callback was valid, so the
        // parameters are dropped rather than kept beside the error.
        m_mapRequestParams.clear();
        return m_con.makeDriverErrorCode(err, DRIVER_ERROR_HTTP_TRANSMIT,
                                         TEXT_DRIVER_ERROR_HTTP_TRANSMIT);
    }
    return Error();
}

Result<std::unique_ptr<httpServer>> newHttpServer(const WireSession& con,
                                                  std::string_view sExpectedPrefix,
                                                  int64_t nBrowserTimeoutInMs,
                                                  int64_t nBrowserTabTimeoutInMs) {
    TraceScope trace(con.HasTraceLog(), "newHttpServer", [&] { return con.String(); });
    Result<std::unique_ptr<loopbackListener>> listener = listenLoopback();
    if (!listener) {
        return con.makeDriverErrorCode(listener.error(), DRIVER_ERROR_HTTP_LISTENER,
                                       TEXT_DRIVER_ERROR_HTTP_LISTENER);
    }
    // The constructor is private and open to this function only as a friend, which
    // std::make_unique is not; hence the plain new.
    std::unique_ptr<httpServer> server(new httpServer(con, std::string(sExpectedPrefix),
                                                      nBrowserTimeoutInMs, nBrowserTabTimeoutInMs,
                                                      std::move(listener).value()));
    // The thread keeps a raw pointer. The object lives on the heap, so its address stays the same
    // when the unique_ptr passes to the caller, and the destructor joins the thread before the
    // members go away. The listener exists before the thread starts, so getLocalPort is valid as
    // soon as this function returns.
    server->m_thread = std::thread([p = server.get()] { p->run(); });
    return server;
}

}  // namespace norvex
