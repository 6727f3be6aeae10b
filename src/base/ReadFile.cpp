/*
 * Reads a file chunk by chunk into a string, failing once the total passes the caller's limit.
 */
#include "base/ReadFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace norvex {

Result<std::string> readWholeFile(const std::string& sPath, size_t uMaxBytes) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(sPath.c_str(), "rb"), &std::fclose);
    if (!f) {
        // Saved first, since building the message may change errno.
        const int nErr = errno;
        return Error::fromText(Sprintf("open %v: %v", sPath, std::strerror(nErr)));
    }
    std::string s;
    char buf[16384];
    for (;;) {
        const size_t n = std::fread(buf, 1, sizeof buf, f.get());
        s.append(buf, n);
        // Tested after each append, so s exceeds the limit by one chunk at most; exactly uMaxBytes
        // bytes pass.
        if (s.size() > uMaxBytes) {
            return Error::fromText(
                Sprintf("read %v: file is larger than %v bytes", sPath, uMaxBytes));
        }
        // A short count means end of file or a read error; ferror tells them apart.
        if (n < sizeof buf) break;
    }
    if (std::ferror(f.get())) {
        const int nErr = errno;
        return Error::fromText(Sprintf("read %v: %v", sPath, std::strerror(nErr)));
    }
    return s;
}

}  // namespace norvex
