// A host process ends while its threads are inside calls, and an exit
// handler it registered before the library was loaded calls in: every call
// completes as it would have. The host is a C program (exit_host.c), linked
// with the library or loading it with dlopen; this test plays the server,
// holds each thread's request until the exit has begun, and only then lets
// the answers go, so that the calls finish after everything the library and
// the runtime do at exit. Under VERIFY-FULL with a revocation list that the
// test serves, the exit handler's connect checks the list again after
// everything the library keeps for such checks has seen the exit.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "exported_support.h"
#include "support/PipedProgram.h"
#include "support/TestPki.h"

namespace {

namespace tp = norvex::testpeer;
using namespace std::chrono_literals;

constexpr auto EXIT_WAIT_BOUND = 60s;
constexpr std::string_view HELD_SQL = "SELECT 2";  // the host's held request

// A host program with its standard input on a pipe and its output (standard
// error too) read back; killed if it is still running at the end.
class HostProcess {
  public:
    HostProcess(const std::string& sProgram, const std::vector<std::string>& asArgs) {
        const norvex::test::PipedProgram p = norvex::test::startPiped(sProgram, asArgs, true);
        m_pid = p.pid;
        m_fdIn = p.fdIn;
        m_fdOut = p.fdOut;
    }
    ~HostProcess() {
        if (m_fdIn >= 0) ::close(m_fdIn);
        if (m_fdOut >= 0) ::close(m_fdOut);
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    void sendLine() { (void)!::write(m_fdIn, "go\n", 3); }

    // Reads output until it holds sText, ends, or EXIT_WAIT_BOUND passes;
    // whether it holds sText.
    bool readUntil(std::string_view sText) {
        const auto tEnd = std::chrono::steady_clock::now() + EXIT_WAIT_BOUND;
        while (!m_bEnded && m_sOutput.find(sText) == std::string::npos) {
            const auto durLeft = std::chrono::duration_cast<std::chrono::milliseconds>(
                tEnd - std::chrono::steady_clock::now());
            pollfd p{m_fdOut, POLLIN, 0};
            if (durLeft <= 0ms || ::poll(&p, 1, int(durLeft.count())) <= 0) return false;
            char buf[4096];
            const ssize_t n = ::read(m_fdOut, buf, sizeof buf);
            if (n <= 0) m_bEnded = true;
            if (n > 0) m_sOutput.append(buf, size_t(n));
        }
        return m_sOutput.find(sText) != std::string::npos;
    }

    // The exit status once the output has ended (the host has exited), 128 +
    // n for a death of signal n; -1 when it did not end within EXIT_WAIT_BOUND.
    int exitStatus() {
        readUntil(std::string_view("\0", 1));  // to the end of the output
        int nStatus = 0;
        if (!m_bEnded || ::waitpid(m_pid, &nStatus, 0) != m_pid) return -1;
        m_pid = -1;
        return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
    }

    const std::string& output() const { return m_sOutput; }

  private:
    pid_t m_pid = -1;
    int m_fdIn = -1, m_fdOut = -1;
    std::string m_sOutput;
    bool m_bEnded = false;  // the output ended
};

struct ExitCase {
    const char* sName;
    const char* sProgram;  // beside the tests
    bool bTLS;
    // VERIFY-FULL against the test's PKI, the server's certificate checked
    // by the CRL that it names (cached by the first connect).
    bool bCRL;
    int nThreads;      // inside a call when the exit begins
    const char* sHow;  // "return": main returns; "exit": another thread calls exit
};

void PrintTo(const ExitCase& k, std::ostream* os) { *os << k.sName; }

const ExitCase EXIT_CASES[] = {
    {"LinkedPlainReturn", "norvex-exit-host", false, false, 4, "return"},
    {"LinkedPlainExitOnAThread", "norvex-exit-host", false, false, 4, "exit"},
    {"LinkedTlsReturn", "norvex-exit-host", true, false, 4, "return"},
    {"LinkedTlsExitOnAThread", "norvex-exit-host", true, false, 4, "exit"},
    {"LinkedHandlerOnly", "norvex-exit-host", true, false, 0, "return"},
    {"LinkedCrlExitOnAThread", "norvex-exit-host", true, true, 4, "exit"},
    {"LoadedPlainExitOnAThread", "norvex-exit-host-dlopen", false, false, 4, "exit"},
    {"LoadedTlsReturn", "norvex-exit-host-dlopen", true, false, 4, "return"},
    {"LoadedHandlerOnly", "norvex-exit-host-dlopen", false, false, 0, "return"},
    {"LoadedCrlReturn", "norvex-exit-host-dlopen", true, true, 4, "return"},
};

class ExportedExit : public ::testing::TestWithParam<ExitCase> {
  protected:
    void SetUp() override {
        if (GetParam().bCRL) {
            ASSERT_TRUE(pki().ok()) << pki().error();
            startPkiPeer();
            if (HasFatalFailure()) return;
        } else {
            norvex::test::PeerMode mode;
            mode.bTlsPort = true;
            norvex::Result<norvex::test::StartedPeer> started = norvex::test::startTestPeer(mode);
            ASSERT_TRUE(started.ok()) << started.error().text();
            m_peer = std::move(started).value();
        }
        // The held request waits until the test lets it go (or the bound passes).
        m_peer.peer->setHandler(
            tp::PEER_KIND_START, [this, inner = m_peer.sql->startHandler()](
                                     tp::PeerConnection& c, const tp::PeerMessage& m) {
                const tp::PeerParcel* p = m.findParcel(tp::F_INDICREQ);
                if (p && std::string_view(reinterpret_cast<const char*>(p->abyData.data()),
                                          p->abyData.size()) == HELD_SQL) {
                    std::unique_lock lock(m_mutex);
                    ++m_nHeld;
                    m_cv.notify_all();
                    m_cv.wait_for(lock, EXIT_WAIT_BOUND, [this] { return m_bRelease; });
                }
                return inner(c, m);
            });
    }
    void TearDown() override { release(); }

    static norvex::test::TestPki& pki() { return norvex::test::TestPki::get(); }

    // The peer presents the PKI's server certificate whose CRL point the
    // PKI's server answers.
    void startPkiPeer() {
        tp::TestPeer::Options o;
        o.sCertFile = pki().cert("good");
        o.sKeyFile = pki().leafKey();
        auto peer = tp::TestPeer::start(o);
        ASSERT_TRUE(peer.ok()) << peer.error().text();
        m_peer.peer = std::move(peer).value();
        m_peer.peer->setHandler(tp::PEER_KIND_CONFIG, tp::configHandler());
        auto sql = tp::PeerSql::open("");
        ASSERT_TRUE(sql.ok()) << sql.error().text();
        m_peer.sql = *sql;
        m_peer.sql->install(*m_peer.peer);
    }

    std::string params() const {
        const uint16_t uPlain = m_peer.peer->plainPort();
        if (GetParam().bCRL) {
            return norvex::test::ConParamsJson()
                .set("host", "localhost")
                .set("dbs_port", uPlain)
                .set("https_port", m_peer.peer->tlsPort())
                .set("sslmode", "VERIFY-FULL")
                .set("sslca", pki().rootCA())
                .set("sslocsp", "false")
                .set("sslcrc", "REQUIRE")
                .set("cop", "false")
                .logmech("NONE")
                .text();
        }
        norvex::test::ConParamsJson p =
            GetParam().bTLS ? norvex::test::ConParamsJson::tls(uPlain, m_peer.peer->tlsPort())
                            : norvex::test::ConParamsJson::plain(uPlain);
        return p.logmech("NONE").text();
    }

    bool held(int n) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, EXIT_WAIT_BOUND, [&] { return m_nHeld >= n; });
    }
    void release() {
        {
            std::lock_guard lock(m_mutex);
            m_bRelease = true;
        }
        m_cv.notify_all();
    }

    norvex::test::StartedPeer m_peer;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_nHeld = 0;
    bool m_bRelease = false;
};

}  // namespace

// The exit begins once every thread's request is at the server, and the
// answers go only once the host's last exit handler runs: the threads'
// requests, their next requests on the same connections and the handler's
// own connection and request all complete. Never a crash, a sanitizer
// report or a handle that reads as invalid.
TEST_P(ExportedExit, CallsUnderWayAndCallsFromExitHandlersComplete) {
    const ExitCase& k = GetParam();
    const size_t nCrlRequests = k.bCRL ? pki().server().requestCount("/root.crl") : 0;
    HostProcess host(std::string(NORVEX_BINARY_DIR) + "/" + k.sProgram,
                     {params(), std::to_string(k.nThreads), k.sHow});
    if (!held(k.nThreads)) {
        host.sendLine();
        FAIL() << "the threads' requests did not arrive: " << (host.exitStatus(), host.output());
    }
    host.sendLine();
    EXPECT_TRUE(host.readUntil("exiting\n")) << host.output();
    release();
    EXPECT_EQ(host.exitStatus(), 0) << host.output();
    EXPECT_NE(host.output().find("all calls completed"), std::string::npos) << host.output();
    // The revocation list was read, so that the checks had it to keep.
    if (k.bCRL) {
        EXPECT_GT(pki().server().requestCount("/root.crl"), nCrlRequests);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportedExit, ::testing::ValuesIn(EXIT_CASES),
                         [](const ::testing::TestParamInfo<ExitCase>& i) {
                             return std::string(i.param.sName);
                         });
