#include "transport/PlatformRoots.h"

#include <dirent.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "base/ForkGate.h"
#include "base/Format.h"
#include "transport/CertVerify.h"

namespace norvex {

namespace {

// Swaps the shared states; held for no more than that.
constinit ForkWaitedMutex s_mutex;

}  // namespace

struct PlatformRootsReading::Progress {
    std::shared_ptr<PlatformRootsRead> pRead;
    bool bListed = false;  // pRead->asFiles known
    size_t uFile = 0;      // the files read whole
    // File uFile's text once read, and the blocks of it read.
    std::shared_ptr<const std::string> pText;
    size_t uBlock = 0;
    // The certificates counted in the file's blocks read so far. A reading
    // that its bound cuts short counts none of what it read: from
    // uUncounted on (NOT_COUNTED: no such block) blocks were read uncounted.
    size_t nFileCerts = 0;
    size_t uUncounted = NOT_COUNTED;
    bool bDone = false;

    static constexpr size_t NOT_COUNTED = SIZE_MAX;

    bool furtherThan(const Progress& other) const {
        auto place = [](const Progress& p) {
            return std::tuple(p.bDone, p.bListed, p.uFile, p.pText != nullptr, p.uBlock);
        };
        return place(*this) > place(other);
    }
};

Error PlatformRootsRead::emptiness() const {
    if (index.size() > 0) return {};
    Error err;
    for (const Error& e : errs) err = concatErrors(err, "Followed by ", e);
    return formatError(err, "x509: the platform's trusted roots hold no certificate (files %v)",
                       asFiles);
}

PlatformRootsReading::PlatformRootsReading(std::function<std::vector<std::string>()> fnFiles)
    : m_fnFiles(std::move(fnFiles)) {}

Result<std::shared_ptr<const PlatformRootsRead>> PlatformRootsReading::roots(
    const PieceBound& bound) {
    // Files are read, and states freed, outside any section.
    OutsideForkSafeSection outside;
    std::shared_ptr<const Progress> pStart;
    {
        std::lock_guard lock(s_mutex);
        pStart = m_pShared;
    }
    if (pStart && pStart->bDone) return std::shared_ptr<const PlatformRootsRead>(pStart->pRead);
    // A copy of its own to go on with: the shared one never changes.
    Progress mine;
    if (pStart) mine = *pStart;
    mine.pRead = pStart ? std::make_shared<PlatformRootsRead>(*pStart->pRead)
                        : std::make_shared<PlatformRootsRead>();
    PlatformRootsRead& read = *mine.pRead;
    // Shares this reading's state when it got further than the shared one.
    auto share = [&] {
        auto pMine = std::make_shared<const Progress>(std::move(mine));
        std::shared_ptr<const Progress> pOld;
        {
            std::lock_guard lock(s_mutex);
            if (!m_pShared || pMine->furtherThan(*m_pShared)) {
                pOld = std::move(m_pShared);
                m_pShared = pMine;
            }
        }
        return std::shared_ptr<const PlatformRootsRead>(pMine->pRead);
    };
    if (!mine.bListed) {
        read.asFiles = m_fnFiles();
        mine.bListed = true;
    }
    while (mine.uFile < read.asFiles.size()) {
        if (Error err = bound.ended()) {
            share();
            return err;
        }
        const std::string& sFile = read.asFiles[mine.uFile];
        if (!mine.pText) {
            auto text = readCAFile(sFile);
            if (!text) {
                // Skipped, as OpenSSL's default paths skip it.
                read.errs.push_back(formatError(text.error(), "Unable to read PEM file %v", sFile));
                ++mine.uFile;
                continue;
            }
            mine.pText = std::make_shared<const std::string>(std::move(*text));
            mine.uBlock = 0;
            mine.nFileCerts = 0;
            mine.uUncounted = Progress::NOT_COUNTED;
        }
        size_t uNext = mine.uBlock;
        auto nCerts = read.index.addPEM(*mine.pText, bound, mine.uBlock, &uNext);
        if (!nCerts) {
            if (uNext > mine.uBlock && mine.uUncounted == Progress::NOT_COUNTED)
                mine.uUncounted = mine.uBlock;
            mine.uBlock = uNext;
            share();
            return nCerts.error();
        }
        mine.uBlock = uNext;
        mine.nFileCerts += *nCerts;
        // Whether blocks that a cut reading read held a certificate is
        // asked again (of an index of its own) before the file is said to
        // hold none: only a count of every block may say so.
        if (mine.nFileCerts == 0 && mine.uUncounted != Progress::NOT_COUNTED) {
            CertIndex recount;
            auto nRecounted = recount.addPEM(*mine.pText, bound, mine.uUncounted);
            if (!nRecounted) {
                share();
                return nRecounted.error();
            }
            mine.nFileCerts = *nRecounted;
            mine.uUncounted = Progress::NOT_COUNTED;
        }
        if (mine.nFileCerts == 0) {
            read.errs.push_back(formatError(formatError({}, "the file holds no certificate"),
                                            "Unable to read PEM file %v", sFile));
        }
        ++mine.uFile;
        mine.pText.reset();
        mine.uBlock = 0;
    }
    mine.bDone = true;
    return share();
}

std::vector<std::string> platformRootFiles() {
    std::string sFile, sDirs;
    {
        ForkSafeSection section;
        const char* pcFile = ::secure_getenv(X509_get_default_cert_file_env());
        const char* pcDirs = ::secure_getenv(X509_get_default_cert_dir_env());
        sFile = pcFile ? pcFile : X509_get_default_cert_file();
        sDirs = pcDirs ? pcDirs : X509_get_default_cert_dir();
    }
    // The directories are listed outside any section.
    OutsideForkSafeSection outside;
    std::vector<std::string> asFiles = {sFile};
    auto hashName = [](std::string_view s) {
        const size_t uDot = s.find('.');
        return uDot == 8 && s.size() > 9 &&
               std::ranges::all_of(s.substr(0, 8),
                                   [](char c) { return std::isxdigit(uint8_t(c)); }) &&
               std::ranges::all_of(s.substr(9), [](char c) { return std::isdigit(uint8_t(c)); });
    };
    for (size_t uStart = 0; uStart <= sDirs.size();) {
        const size_t uColon = std::min(sDirs.find(':', uStart), sDirs.size());
        const std::string sDir = sDirs.substr(uStart, uColon - uStart);
        uStart = uColon + 1;
        std::unique_ptr<DIR, int (*)(DIR*)> dir(sDir.empty() ? nullptr : ::opendir(sDir.c_str()),
                                                &::closedir);
        if (!dir) continue;
        std::vector<std::string> asNames;
        while (const dirent* pEntry = ::readdir(dir.get())) {
            if (hashName(pEntry->d_name)) asNames.emplace_back(pEntry->d_name);
        }
        std::ranges::sort(asNames);
        for (const std::string& sName : asNames) asFiles.push_back(sDir + "/" + sName);
    }
    return asFiles;
}

namespace {

// Made as the library loads, never destroyed: connects may run while the
// process exits.
PlatformRootsReading& g_platformRoots = *new PlatformRootsReading(platformRootFiles);

}  // namespace

PlatformRootsReading& platformRootsReading() { return g_platformRoots; }

}  // namespace norvex
