// The system's resolver behind a seam: host name to addresses. Tests install
// their own resolver to script names (COP names, wildcard answers, failures)
// without DNS.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/ErrorUtil.h"

namespace norvex {

// The addresses of a name, IPv4 dotted or IPv6 text, in the resolver's order,
// each once. A name that is an address literal gives itself. A failure (also
// a name without addresses) is an error.
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& sName)>;

Result<std::vector<std::string>> lookupHost(const std::string& sName);

// Installs a resolver (an empty one restores the system's) and returns the
// one it replaced. For tests only.
Resolver setResolverForTesting(Resolver resolver);

}  // namespace norvex
