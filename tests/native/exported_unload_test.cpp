// A host that loads the library, uses it and unloads it again, over and over
// (R unloads and reloads a package's library). Once loaded the library stays
// mapped with everything it made: an unload and a new load find the same
// library and its state, so a cycle keeps nothing new. Every case runs in a
// process of its own, which ends with the leak check of a sanitizer build.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "norvexsql.h"
#include "support/Eventually.h"
#include "support/PeerProgram.h"
#include "support/PeerSession.h"

namespace {

// Entries of a /proc/self folder: the process's descriptors or threads.
size_t entriesOf(const char* sFolder) {
    DIR* d = ::opendir(sFolder);
    if (!d) return 0;
    size_t n = 0;
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    return n - (std::string(sFolder) == "/proc/self/fd" ? 1 : 0);  // the folder's own
}

// A copy of the built library of its own, so that no other handle in the
// process (the other tests keep theirs mapped) holds what is unloaded.
class UnloadedLibrary {
  public:
    explicit UnloadedLibrary(const std::string& sPath) : m_sPath(sPath) {}

    bool load() {
        m_h = ::dlopen(m_sPath.c_str(), RTLD_NOW | RTLD_LOCAL);
        return m_h != nullptr;
    }
    // Unloads it; whether it stays mapped.
    bool unload() {
        ::dlclose(m_h);
        m_h = ::dlopen(m_sPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        if (!m_h) return false;
        ::dlclose(m_h);
        return true;
    }

    template <class F>
    F* fn(const char* sName) const {
        return reinterpret_cast<F*>(::dlsym(m_h, sName));
    }

    // Frees an error text; true when there was none.
    bool none(char* pcError) const {
        fn<decltype(::goFreePointer)>("goFreePointer")(0, pcError);
        return pcError == nullptr;
    }

    // Each first use of a cycle: an error text with its stack lines, random
    // bytes.
    bool firstCalls() const {
        char* pcError = nullptr;
        unsigned long long uLog = 0;
        fn<decltype(::goParseParams)>("goParseParams")(const_cast<char*>("{"), &pcError, &uLog);
        const bool bError = pcError && std::string(pcError).find("\n at ") != std::string::npos;
        none(pcError);
        pcError = nullptr;
        void* pRandom = nullptr;
        fn<decltype(::goGetRandomBytes)>("goGetRandomBytes")(0, 16, &pcError, &pRandom);
        fn<decltype(::goFreePointer)>("goFreePointer")(0, pRandom);
        return bError && none(pcError);
    }

    // A connection to the peer (over TLS when nTlsPort is not 0), 0 on failure.
    unsigned long long connect(int nPort, int nTlsPort) const {
        norvex::test::ConParamsJson params =
            nTlsPort != 0 ? norvex::test::ConParamsJson::tls(uint16_t(nPort), uint16_t(nTlsPort))
                          : norvex::test::ConParamsJson::plain(uint16_t(nPort));
        const std::string sParams = params.logmech("NONE").text();
        char* pcError = nullptr;
        unsigned long long uConn = 0;
        fn<decltype(::goCreateConnection)>("goCreateConnection")(
            0, const_cast<char*>("test-1.0"), const_cast<char*>(sParams.c_str()), &pcError, &uConn);
        return none(pcError) ? uConn : 0;
    }

    // SELECT 1 with its row read and its rows closed.
    bool selectOne(unsigned long long uConn) const {
        char* pcError = nullptr;
        unsigned long long uRows = 0;
        unsigned char abyBind[1] = {'Z'};
        fn<decltype(::goCreateRows)>("goCreateRows")(0, uConn, const_cast<char*>("SELECT 1"), 1,
                                                     abyBind, &pcError, &uRows);
        if (!none(pcError)) return false;
        int nRow = 0;
        void* pRow = nullptr;
        fn<decltype(::goFetchRow)>("goFetchRow")(0, uRows, &pcError, &nRow, &pRow);
        const bool bRow = pRow != nullptr && nRow > 0;
        fn<decltype(::goFreePointer)>("goFreePointer")(0, pRow);
        if (!none(pcError) || !bRow) return false;
        fn<decltype(::goCloseRows)>("goCloseRows")(0, uRows, &pcError);
        return none(pcError);
    }

    bool close(unsigned long long uConn) const {
        char* pcError = nullptr;
        fn<decltype(::goCloseConnection)>("goCloseConnection")(0, uConn, &pcError);
        return none(pcError);
    }

  private:
    std::string m_sPath;
    void* m_h = nullptr;
};

// A copy of the built library under the test's temporary folder, removed
// with this object.
class LibraryCopy {
  public:
    LibraryCopy()
        : m_sPath(::testing::TempDir() + "norvex_unload_" + std::to_string(::getpid()) + ".so") {
        std::filesystem::copy_file(NORVEX_SHARED_LIBRARY, m_sPath,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    ~LibraryCopy() { std::remove(m_sPath.c_str()); }
    LibraryCopy(const LibraryCopy&) = delete;
    LibraryCopy& operator=(const LibraryCopy&) = delete;
    const std::string& path() const { return m_sPath; }

  private:
    std::string m_sPath;
};

// The resident memory of this process in kB.
long residentKb() {
    std::ifstream f("/proc/self/status");
    std::string s;
    while (std::getline(f, s))
        if (s.rfind("VmRSS:", 0) == 0) return std::atol(s.c_str() + 6);
    return 0;
}

// A sanitizer's own bookkeeping (freed blocks held back, shadow memory)
// grows with every allocation: resident memory says nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool RESIDENT_MEMORY_MEANINGFUL = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool RESIDENT_MEMORY_MEANINGFUL = false;
#else
constexpr bool RESIDENT_MEMORY_MEANINGFUL = true;
#endif
#else
constexpr bool RESIDENT_MEMORY_MEANINGFUL = true;
#endif

constexpr int UNLOAD_CYCLES = 60;
constexpr long MAX_KB_A_CYCLE = 100;

struct CycleCase {
    const char* sName;
    bool bTLS;        // the connections over TLS
    bool bLeaveOpen;  // the request's connection left open at the unload
};

void PrintTo(const CycleCase& k, std::ostream* os) { *os << k.sName; }

const CycleCase CYCLE_CASES[] = {
    {"PlainClosed", false, false},
    {"PlainLeftOpen", false, true},
    {"TlsClosed", true, false},
    {"TlsLeftOpen", true, true},
};

// Loads, uses and unloads a copy of the library UNLOAD_CYCLES times, after a
// first cycle that builds what the library keeps for the process. Each cycle
// makes an error text and random bytes and runs a request on a connection,
// closed before the unload or left open. A connection left open stays open
// with its descriptors and its handle, as the library stays loaded: the
// next cycle runs a request on it too. 0 when the library stayed mapped, no
// thread and no descriptor of a closed connection was left and the resident
// memory grew by at most MAX_KB_A_CYCLE a cycle; otherwise a code that names
// the step (10 + cycle: unmapped, 20 + cycle: descriptors left, 30 + cycle:
// threads left, 100: resident growth; 2 to 7: the library or the peer
// failed; 8: the connection left open did not serve after the new load).
int loadUseAndUnload(const CycleCase& k) {
    norvex::test::PeerProgram peer(std::string(NORVEX_BINARY_DIR) + "/norvex-testpeer");
    if (peer.port() <= 0 || peer.tlsPort() <= 0) return 7;
    const int nTlsPort = k.bTLS ? peer.tlsPort() : 0;
    const LibraryCopy copy;
    UnloadedLibrary lib(copy.path());
    const size_t nFds = entriesOf("/proc/self/fd");
    const size_t nThreads = entriesOf("/proc/self/task");
    size_t nPerConnection = 0;     // descriptors a connection left open keeps
    unsigned long long uLeft = 0;  // the connection the last cycle left open
    long nWarmKb = 0;
    for (int i = 0; i <= UNLOAD_CYCLES; ++i) {
        if (!lib.load()) return 2;
        if (!lib.firstCalls()) return 3;
        const unsigned long long uConn = lib.connect(peer.port(), nTlsPort);
        if (uConn == 0 || !lib.selectOne(uConn)) return 4;
        if (uLeft != 0 && !lib.selectOne(uLeft)) return 8;
        if (!k.bLeaveOpen && !lib.close(uConn)) return 5;
        if (k.bLeaveOpen) uLeft = uConn;
        if (!lib.unload()) return 10 + i;
        // A connection left open keeps its descriptors (its socket, its
        // wake-up), as many in each cycle as in the first.
        const size_t nNow = entriesOf("/proc/self/fd");
        if (i == 0) nPerConnection = nNow - nFds;
        if (nNow != nFds + size_t(i + 1) * nPerConnection || (nPerConnection == 0) == k.bLeaveOpen)
            return 20 + i;
        // Start-up's thread ends by itself once its work is done.
        if (!norvex::test::eventually([&] { return entriesOf("/proc/self/task") == nThreads; }))
            return 30 + i;
        if (i == 0) nWarmKb = residentKb();
    }
    const long nKbACycle = (residentKb() - nWarmKb) / UNLOAD_CYCLES;
    std::fprintf(stderr, "resident growth: %ld kB a cycle\n", nKbACycle);
    if (RESIDENT_MEMORY_MEANINGFUL && nKbACycle > MAX_KB_A_CYCLE) return 100;
    return 0;
}

class ExportedUnloadCycleDeathTest : public ::testing::TestWithParam<CycleCase> {};

}  // namespace

TEST_P(ExportedUnloadCycleDeathTest, ACycleKeepsNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The leak check of a sanitizer build runs as the process exits.
    EXPECT_EXIT(std::exit(loadUseAndUnload(GetParam())), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportedUnloadCycleDeathTest, ::testing::ValuesIn(CYCLE_CASES),
                         [](const ::testing::TestParamInfo<CycleCase>& i) {
                             return std::string(i.param.sName);
                         });

namespace {

// A host thread that called in (an error text, random bytes) and ends after
// the unload: what the library left for its end (OpenSSL's per-thread state
// and its clean-up) runs in the library, which stays mapped. 0 when the
// thread ended and the process lives on; 2, 3: the library failed, 10:
// unmapped.
int threadEndsAfterTheUnload() {
    const LibraryCopy copy;
    UnloadedLibrary lib(copy.path());
    if (!lib.load()) return 2;
    std::mutex mutex;
    std::condition_variable cv;
    int nStage = 0;  // 1: the thread called in; 2: the library is unloaded
    bool bCalls = false;
    std::thread host([&] {
        bCalls = lib.firstCalls();
        std::unique_lock lock(mutex);
        nStage = 1;
        cv.notify_all();
        cv.wait(lock, [&] { return nStage == 2; });
    });
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return nStage == 1; });
    }
    const bool bStaysMapped = lib.unload();
    {
        std::lock_guard lock(mutex);
        nStage = 2;
    }
    cv.notify_all();
    host.join();
    if (!bCalls) return 3;
    return bStaysMapped ? 0 : 10;
}

}  // namespace

TEST(ExportedUnloadDeathTest, AHostThreadThatCalledInEndsAfterTheUnload) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(threadEndsAfterTheUnload()), ::testing::ExitedWithCode(0), "");
}
