#include "base/Version.h"

#include "base/Platform.h"

namespace norvex {

namespace {

// Storage whose destructor never runs at exit: threads may still read the
// version text while the process exits.
union VersionStorage {
    SharedText text;
    constexpr VersionStorage() : text("20.0.8") {}
    ~VersionStorage() {}
};

constinit VersionStorage g_versionStorage;

}  // namespace

constinit SharedText& G_sVersionNumber = g_versionStorage.text;

std::string SharedText::get() const {
    std::shared_ptr<const std::string> p;
    {
        std::lock_guard lock(m_mutex);
        p = m_p;
    }
    return p ? *p : std::string(m_sInitial);
}

void SharedText::set(std::string s) {
    auto p = std::make_shared<const std::string>(std::move(s));
    std::lock_guard lock(m_mutex);
    m_p.swap(p);
}

const std::string& G_sRuntimeVersion() {
    // One word for the toolchain, as in "gcc12.2.0", so the text splits at its blank.
#if defined(__clang__)
    static const std::string& s = *new const std::string(
        "clang" + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
        std::to_string(__clang_patchlevel__) + " " + std::string(G_sPlatform));
#else
    static const std::string& s = *new const std::string(
        "gcc" + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
        std::to_string(__GNUC_PATCHLEVEL__) + " " + std::string(G_sPlatform));
#endif
    return s;
}

}  // namespace norvex
