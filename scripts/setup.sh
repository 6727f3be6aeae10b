#!/usr/bin/env bash
# Installs, from Debian's packages, everything the build and the tests need,
# and the wrapper clients' runtimes: Node.js with npm (and the Node client's
# pinned koffi), R and Go. Idempotent: packages already present are left
# alone. Runs as root or through sudo.
set -euo pipefail
cd "$(dirname "$0")/.."
PKGS=(
  build-essential g++ cmake clang clang-format libclang-rt-14-dev mold
  libssl-dev openssl libre2-dev nlohmann-json3-dev libsqlite3-dev
  libgtest-dev libgmock-dev libbenchmark-dev libdw-dev
  binutils python3 curl tinyproxy
  r-base-core golang-go
  krb5-kdc krb5-admin-server krb5-user libkrb5-dev
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js may come from another build of the nodejs package that carries npm
# itself: what counts is that both commands run.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
else
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The Node client's koffi, exactly as its lock file pins it.
(cd tests/clients/node && npm ci --no-audit --no-fund --loglevel=error)
# The browser logon tests' identity provider (oidc-provider), as its lock file pins it.
(cd tests/e2e/oidc && npm ci --no-audit --no-fund --loglevel=error)
