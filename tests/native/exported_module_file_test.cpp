// The library's own file on disk is outside input to its stack lines: a
// copy of the built library, loaded through the exported functions, makes
// error texts while its file is replaced by a FIFO or cut short, and maps
// nothing more of its file when it is loaded again.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

using namespace std::chrono_literals;

namespace {

constexpr auto MODULE_FILE_WAIT_BOUND = 60s;

// A copy of the built library under the test's temporary directory, loaded
// on its own (not the copy the other tests share).
class LoadedLibraryCopy {
  public:
    explicit LoadedLibraryCopy(const std::string& sName)
        : m_sPath(::testing::TempDir() + "norvex_" + std::to_string(::getpid()) + "_" + sName +
                  ".so") {
        // A FIFO that a process of an earlier run under the same number left
        // (a death test's child ends without its destructors) is no file
        // to copy over.
        std::remove(m_sPath.c_str());
        std::filesystem::copy_file(NORVEX_SHARED_LIBRARY, m_sPath,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    ~LoadedLibraryCopy() {
        close();
        std::remove(m_sPath.c_str());
    }
    LoadedLibraryCopy(const LoadedLibraryCopy&) = delete;
    LoadedLibraryCopy& operator=(const LoadedLibraryCopy&) = delete;

    bool load() {
        m_h = ::dlopen(m_sPath.c_str(), RTLD_NOW | RTLD_LOCAL);
        return m_h != nullptr;
    }
    void close() {
        if (m_h) ::dlclose(m_h);
        m_h = nullptr;
    }
    const std::string& path() const { return m_sPath; }

    template <class F>
    F* fn(const char* sName) const {
        return reinterpret_cast<F*>(::dlsym(m_h, sName));
    }

    // The error text of a parameter text that is no JSON: made with its
    // stack lines.
    std::string parseError() const {
        char* pcError = nullptr;
        unsigned long long uLog = 0;
        fn<void(char*, char**, unsigned long long*)>("goParseParams")(const_cast<char*>("{"),
                                                                      &pcError, &uLog);
        return take(pcError);
    }
    // The error text of a connection to a port nothing listens on: made
    // along another road, so its stack lines are looked up anew.
    std::string connectError() const {
        char* pcError = nullptr;
        unsigned long long uConn = 0;
        fn<void(unsigned long long, char*, char*, char**, unsigned long long*)>(
            "goCreateConnection")(0, const_cast<char*>("test-1.0"),
                                  const_cast<char*>(R"({"host":"127.0.0.1","dbs_port":"1",)"
                                                    R"("logmech":"NONE"})"),
                                  &pcError, &uConn);
        return take(pcError);
    }

  private:
    std::string take(char* pc) const {
        std::string s = pc ? pc : "";
        if (pc) fn<void(unsigned long long, void*)>("goFreePointer")(0, pc);
        return s;
    }

    std::string m_sPath;
    void* m_h = nullptr;
};

// The end of the part of an ELF file that is loaded (its PT_LOAD segments),
// a page boundary: what lies after it (the debug information) is read only
// by the stack reader. 0 when the file cannot be read so.
off_t loadedPartEnd(const std::string& sPath) {
    std::ifstream in(sPath, std::ios::binary);
    Elf64_Ehdr eh{};
    if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh)) return 0;
    uint64_t uEnd = 0;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph{};
        in.seekg(std::streamoff(eh.e_phoff + uint64_t(i) * eh.e_phentsize));
        if (!in.read(reinterpret_cast<char*>(&ph), sizeof ph)) return 0;
        if (ph.p_type == PT_LOAD) uEnd = std::max<uint64_t>(uEnd, ph.p_offset + ph.p_filesz);
    }
    const uint64_t uPage = uint64_t(::sysconf(_SC_PAGESIZE));
    return off_t((uEnd + uPage - 1) / uPage * uPage);
}

// Lines of the process's memory map that map the file.
size_t fileMappingsOf(const std::string& sPath) {
    std::ifstream in("/proc/self/maps");
    size_t n = 0;
    for (std::string sLine; std::getline(in, sLine);)
        n += sLine.size() >= sPath.size() && sLine.ends_with(sPath);
    return n;
}

}  // namespace

// A FIFO at the library's name: the error text is made (its stack lines
// may be missing), never waiting for a writer. Each case runs in a child
// process of its own, which ends without the leak check: these cases are
// about the file (exported_unload_test checks what an unload gives back).
TEST(ExportedModuleFileDeathTest, AFifoAtTheLibrarysNameHoldsNoErrorText) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LoadedLibraryCopy lib("fifo");
    EXPECT_EXIT(
        {
            if (!lib.load()) std::_Exit(2);
            if (std::remove(lib.path().c_str()) != 0) std::_Exit(3);
            if (::mkfifo(lib.path().c_str(), 0600) != 0) std::_Exit(4);
            auto error = std::async(std::launch::async, [&] { return lib.parseError(); });
            if (error.wait_for(MODULE_FILE_WAIT_BOUND) != std::future_status::ready) {
                // A writer lets the waiting open go on.
                const int fd = ::open(lib.path().c_str(), O_WRONLY);
                if (fd >= 0) ::close(fd);
                std::_Exit(5);
            }
            std::_Exit(error.get().empty() ? 6 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The library's file cut short in place after its first error text: the
// next error text, whose stack lines are looked up anew, is made, and the
// process lives on (the mapping's lost pages would kill it).
TEST(ExportedModuleFileDeathTest, AFileCutShortAfterTheFirstErrorKillsNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LoadedLibraryCopy lib("cut");
    EXPECT_EXIT(
        {
            if (!lib.load()) std::_Exit(2);
            if (lib.parseError().find("\n at ") == std::string::npos) std::_Exit(3);
            // Cut after the loaded part: the code runs on, the debug
            // information is gone.
            const off_t nEnd = loadedPartEnd(lib.path());
            if (nEnd == 0 || ::truncate(lib.path().c_str(), nEnd) != 0) std::_Exit(4);
            if (lib.connectError().empty()) std::_Exit(5);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Each load and unload, with an error text made in between, maps nothing
// more of the library's file: the library stays loaded, and the stack
// reader's mapping of its file is made once.
TEST(ExportedModuleFileDeathTest, ReloadingMapsNothingMoreOfTheFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LoadedLibraryCopy lib("unload");
    EXPECT_EXIT(
        {
            size_t nFirst = 0;
            for (int i = 0; i < 3; ++i) {
                if (!lib.load()) std::_Exit(2);
                if (lib.parseError().find("\n at ") == std::string::npos) std::_Exit(3);
                lib.close();
                if (i == 0) nFirst = fileMappingsOf(lib.path());
                if (nFirst == 0 || fileMappingsOf(lib.path()) != nFirst) std::_Exit(10 + i);
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
