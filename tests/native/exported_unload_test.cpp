// A host that loads the library, uses it and unloads it again, over and over
// (R unloads and reloads a package's library): each unload gives back what
// the library took. Every case runs in a process of its own, which ends with
// the leak check of a sanitizer build: what an unload leaves behind is a leak
// there, since nothing of the unloaded library points to it any more.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "norvexsql.h"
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
    // Unloads it; false when it stays mapped.
    bool unload() {
        ::dlclose(m_h);
        m_h = ::dlopen(m_sPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        if (!m_h) return true;
        ::dlclose(m_h);
        return false;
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

    // A connection to the peer, 0 on failure.
    unsigned long long connect(int nPort) const {
        const std::string sParams =
            norvex::test::ConParamsJson::plain(nPort).logmech("NONE").text();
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

constexpr int UNLOAD_CYCLES = 3;

// Loads, uses and unloads a copy of the library UNLOAD_CYCLES times, after a
// first cycle that warms up what the host itself keeps. Each cycle makes an
// error text and random bytes, runs a request on a connection it closes, and
// leaves a second connection open at the unload. 0 when every unload closed
// the connection left open, ended every thread and unmapped the library;
// otherwise a code that names the step (10 + cycle: not unmapped, 20 +
// cycle: descriptors left, 30 + cycle: threads left; 2 to 7: the library or
// the peer failed).
int loadUseAndUnload() {
    norvex::test::PeerProgram peer(std::string(NORVEX_BINARY_DIR) + "/norvex-testpeer");
    if (peer.port() <= 0) return 7;
    const LibraryCopy copy;
    UnloadedLibrary lib(copy.path());
    const size_t nFds = entriesOf("/proc/self/fd");
    const size_t nThreads = entriesOf("/proc/self/task");
    for (int i = 0; i <= UNLOAD_CYCLES; ++i) {
        if (!lib.load()) return 2;
        if (!lib.firstCalls()) return 3;
        const unsigned long long uConn = lib.connect(peer.port());
        if (uConn == 0 || !lib.selectOne(uConn)) return 4;
        if (!lib.close(uConn)) return 5;
        const unsigned long long uLeftOpen = lib.connect(peer.port());
        if (uLeftOpen == 0 || !lib.selectOne(uLeftOpen)) return 6;
        if (!lib.unload()) return 10 + i;
        if (entriesOf("/proc/self/fd") != nFds) return 20 + i;
        if (entriesOf("/proc/self/task") != nThreads) return 30 + i;
    }
    return 0;
}

}  // namespace

TEST(ExportedUnloadDeathTest, EachUnloadGivesBackWhatTheLibraryTook) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The leak check of a sanitizer build runs as the process exits.
    EXPECT_EXIT(std::exit(loadUseAndUnload()), ::testing::ExitedWithCode(0), "");
}

// A host thread that called in (an error text, random bytes) and ends after
// the unload: what the library left for its end (OpenSSL's per-thread state
// and its clean-up) must not call into the unmapped library. 0 when the
// thread ended and the process lives on; 2, 3: the library failed, 10: not
// unmapped. The process ends without the leak check: OpenSSL frees the
// per-thread state of the unloading thread only.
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
    const bool bUnloaded = lib.unload();
    {
        std::lock_guard lock(mutex);
        nStage = 2;
    }
    cv.notify_all();
    host.join();
    if (!bCalls) return 3;
    return bUnloaded ? 0 : 10;
}

TEST(ExportedUnloadDeathTest, AHostThreadThatCalledInEndsAfterTheUnload) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(threadEndsAfterTheUnload()), ::testing::ExitedWithCode(0), "");
}
