#include "base/OSUtil.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/Log.h"
#include "base/Utf8Text.h"

extern char** environ;

namespace norvex {

namespace {

std::string errnoText(int nErr) {
    char buf[256];
    // The GNU strerror_r returns its text, in buf or elsewhere.
    return strerror_r(nErr, buf, sizeof buf);
}

std::string_view trimQuotes(std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return s;
}

bool isExecutableFile(const std::string& sPath) {
    struct stat st {};
    return ::stat(sPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(sPath.c_str(), X_OK) == 0;
}

// The program as the search path finds it. Only the absolute directories of
// PATH are searched: an empty or relative entry, or no PATH at all, would
// start a program from the current directory, which a caller never asked for.
Result<std::string> lookPath(const std::string& sProgram) {
    if (sProgram.find('/') != std::string::npos) return sProgram;
    const char* pPath = ::getenv("PATH");
    std::string_view sPathList = pPath ? pPath : "";
    while (!sPathList.empty()) {
        const size_t p = sPathList.find(':');
        const std::string_view sDir = sPathList.substr(0, p);
        if (sDir.starts_with('/')) {
            const std::string sCandidate = std::string(sDir) + "/" + sProgram;
            if (isExecutableFile(sCandidate)) return sCandidate;
        }
        if (p == std::string_view::npos) break;
        sPathList.remove_prefix(p + 1);
    }
    return formatError(Error(), "exec: %v: executable file not found in $PATH",
                       boundedQuote(sProgram));
}

Result<PreparedProcess> prepare(std::vector<std::string> asWords) {
    if (asWords.empty()) return formatError(Error(), "Program name is missing from command line");
    PreparedProcess proc;
    proc.sProgram = std::string(trimQuotes(asWords[0]));
    proc.asArgs.assign(asWords.begin() + 1, asWords.end());
    Result<std::string> path = lookPath(proc.sProgram);
    if (!path) return path.error();
    proc.sPath = std::move(path.value());
    return proc;
}

void replaceAll(std::string& s, std::string_view sFrom, std::string_view sTo) {
    if (sFrom.empty()) return;
    for (size_t p = s.find(sFrom); p != std::string::npos; p = s.find(sFrom, p + sTo.size())) {
        s.replace(p, sFrom.size(), sTo);
    }
}

// Reads the whole of one small record from a pipe; 0 at the end of the stream.
ssize_t readFull(int fd, void* p, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, static_cast<char*>(p) + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return r < 0 ? r : static_cast<ssize_t>(got);
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

}  // namespace

std::string getOSProgramName(uint64_t uLog) {
    std::string s(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", s.data(), s.size());
    if (n < 0 || static_cast<size_t>(n) >= s.size()) {
        if (uLog & LOG_DEBUG) {
            debugLog(Sprintf("getOSProgramName err=%v",
                             formatError(Error(), "readlink /proc/self/exe: %v",
                                         errnoText(n < 0 ? errno : ENAMETOOLONG))));
        }
        return "-";
    }
    s.resize(static_cast<size_t>(n));
    return s.empty() ? "-" : s;
}

std::string getOSProgramBaseName(uint64_t uLog) {
    const std::string s = getOSProgramName(uLog);
    const size_t p = s.find_last_of('/');
    return p == std::string::npos ? s : s.substr(p + 1);
}

std::string getOSUserName() {
    long nBuf = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(static_cast<size_t>(nBuf > 0 ? nBuf : 16384));
    struct passwd pw {};
    struct passwd* pResult = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &pResult) != 0 || !pResult ||
        !pw.pw_name)
        return {};
    return pw.pw_name;
}

std::vector<std::string> splitCommandLine(std::string_view sInput) {
    // Only the blank and the double quote matter, and neither occurs inside a
    // multi-byte UTF-8 character, so walking bytes walks characters. The ends
    // lose all Unicode white space.
    std::vector<std::string> words;
    bool bInWord = false;
    bool bInQuotes = false;
    for (const char c : trimSpace(sInput)) {
        if (!bInWord) {
            if (c == ' ') continue;
            words.emplace_back(1, c);
            bInWord = true;
            bInQuotes = c == '"';
        } else if (c == '"') {
            bInQuotes = !bInQuotes;
            words.back() += c;
        } else if (c == ' ' && !bInQuotes) {
            bInWord = false;
        } else {
            words.back() += c;
        }
    }
    return words;
}

Result<PreparedProcess> parseCommandLineWithValue(std::string_view sCommandLine,
                                                  std::string_view sPlaceholder,
                                                  std::string_view sValue) {
    std::vector<std::string> words = splitCommandLine(sCommandLine);
    for (std::string& w : words) replaceAll(w, sPlaceholder, sValue);
    return prepare(std::move(words));
}

Error startProcess(const PreparedProcess& proc) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(proc.sProgram.c_str()));
    for (const auto& s : proc.asArgs) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);

    // The program's standard streams on /dev/null, and none of the
    // library's sockets or files open in it; it starts with the caller's
    // signal mask.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
    ::posix_spawn_file_actions_adddup2(&actions, 0, 1);
    ::posix_spawn_file_actions_adddup2(&actions, 0, 2);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t all;
    sigset_t callers;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &callers);
    ::posix_spawnattr_setsigmask(&attr, &callers);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    auto done = [&] {
        ::pthread_sigmask(SIG_SETMASK, &callers, nullptr);
        ::posix_spawnattr_destroy(&attr);
        ::posix_spawn_file_actions_destroy(&actions);
    };

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        const int nErr = errno;
        done();
        return formatError(Error(), "fork/exec %v: %v", proc.sPath, errnoText(nErr));
    }
    // Started through an intermediate process that ends as soon as the
    // program has started: the program becomes a child of init, which reaps
    // it, and we wait only for the intermediate one. Neither start is a
    // fork, so no fork handler runs: the intermediate one is a vfork (this
    // thread waits while it runs in our memory, every signal blocked), and
    // it starts the program with posix_spawn, telling its error through the
    // pipe.
    const pid_t pid = ::vfork();
    if (pid == 0) {
        pid_t program = 0;
        const int nErr =
            ::posix_spawn(&program, proc.sPath.c_str(), &actions, &attr, argv.data(), environ);
        if (nErr != 0) (void)!::write(fds[1], &nErr, sizeof nErr);
        ::_exit(0);
    }
    const int nForkErr = errno;
    done();
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return formatError(Error(), "fork/exec %v: %v", proc.sPath, errnoText(nForkErr));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    int nChildErr = 0;
    const ssize_t n = readFull(fds[0], &nChildErr, sizeof nChildErr);
    ::close(fds[0]);
    if (n == static_cast<ssize_t>(sizeof nChildErr)) {
        return formatError(Error(), "fork/exec %v: %v", proc.sPath, errnoText(nChildErr));
    }
    return Error();
}

Error execCommandLineWithValue(std::string_view sCommandLine, std::string_view sPlaceholder,
                               std::string_view sValue) {
    Result<PreparedProcess> proc = parseCommandLineWithValue(sCommandLine, sPlaceholder, sValue);
    if (!proc) return proc.error();
    return startProcess(*proc);
}

Error ensureWritableFile(const std::string& sFileName, WritableFiles files) {
    // Non-blocking, so that a FIFO without a reader fails at once instead of
    // blocking the caller forever.
    const int fd = ::open(sFileName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) {
        const int nErr = errno;
        return Error::fromText(Sprintf("open %v: %v", sFileName, errnoText(nErr)));
    }
    struct stat st {};
    const bool bRegular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (files == WritableFiles::RegularOnly && !bRegular)
        return Error::fromText(Sprintf("open %v: not a regular file", sFileName));
    return Error();
}

}  // namespace norvex
