#!/usr/bin/env bash
# Builds the Debian package lanyard_<version>_amd64.deb from this tree with
# CPack and prints its path on the last line.
#
#   scripts/package.sh [build-dir]          (default: build-package)
#
# The package's Depends are computed by dpkg-shlibdeps from the binaries,
# plus ldap-utils and adduser. CMake options for the build, such as another
# built-in directory URI, go in LANYARD_CMAKE_OPTIONS:
#   LANYARD_CMAKE_OPTIONS=-DLANYARD_LDAP_URI=ldaps://ldap.example.com scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-package}

scripts/install-deps.sh package
# shellcheck disable=SC2086 # the options are words
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DLANYARD_TESTS=OFF -DLANYARD_BENCH=OFF -DLANYARD_SANITIZE=OFF ${LANYARD_CMAKE_OPTIONS:-} >/dev/null
nice ninja -C "$dir" >/dev/null
rm -f "$dir"/lanyard_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$(cd "$dir" && pwd)"/lanyard_*_amd64.deb
