// The platform's trusted roots: the process's work, not one connect's.
//
// They are read once a process (the files that OpenSSL's default paths
// name), by the connects that need them, within each one's bound. A reading
// that a connect's bound ends is kept as far as it went, and the next
// connect goes on from there; only a reading of every file is the roots.
// What is shared is a state that is never changed once shared: a reading
// copies it, goes on, and shares its own when it got further; so two
// connects may read at once (the further one is kept), a fork finds a whole
// state, and no lock is held but to swap the pointer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/ErrorUtil.h"
#include "transport/CertIndex.h"

namespace norvex {

// The roots read whole.
struct PlatformRootsRead {
    CertIndex index;
    std::vector<std::string> asFiles;  // read, in order
    // The files that could not be read (skipped, as OpenSSL skips them),
    // and those that held no certificate.
    std::vector<Error> errs;

    // Why the roots verify nothing when they hold no certificate; none else.
    Error emptiness() const;
};

class PlatformRootsReading {
  public:
    // fnFiles: the files to read, asked once, at the first reading.
    explicit PlatformRootsReading(std::function<std::vector<std::string>()> fnFiles);

    // The roots, read whole: at once when an earlier call read them, else
    // from where the further earlier reading stopped. The bound's end: its
    // error, what was read kept for the next call.
    Result<std::shared_ptr<const PlatformRootsRead>> roots(const PieceBound& bound);

  private:
    struct Progress;
    std::function<std::vector<std::string>()> m_fnFiles;
    std::shared_ptr<const Progress> m_pShared;  // under the module's lock
};

// The files of the platform's trusted roots that OpenSSL's default paths
// name: the bundle file, then in each hashed directory the files named by
// a subject's hash ("1a2b3c4d.0"), in name order; SSL_CERT_FILE and
// SSL_CERT_DIR stand in for them as for OpenSSL. The one place that knows
// where the platform keeps them.
std::vector<std::string> platformRootFiles();

// The process's reading of them; never destroyed.
PlatformRootsReading& platformRootsReading();

}  // namespace norvex
