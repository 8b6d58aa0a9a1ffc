#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Idempotent: packages already present are left as they are.
# Usage: scripts/install-deps.sh [run|package|test]   (default: run)
set -euo pipefail
mode=${1:-run}

pkgs=(build-essential cmake ninja-build pkg-config
      libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
      libssl-dev openssl libcurl4-openssl-dev ldap-utils)
if [ "$mode" = package ] || [ "$mode" = test ]; then
  # CPack's Debian generator: dpkg-shlibdeps computes the Depends, file finds
  # the binaries.
  pkgs+=(dpkg-dev file)
fi
if [ "$mode" = test ]; then
  # systemd-analyze checks the installed unit (no running systemd is needed);
  # adduser is the package's own dependency, which dpkg -i does not fetch.
  pkgs+=(libgtest-dev libbenchmark-dev clang-16 libclang-rt-16-dev
         slapd procps nginx wrk systemd adduser)
  # Node.js (with npm) drives the independent JOSE checks; any install that
  # provides both commands will do.
  command -v node >/dev/null && command -v npm >/dev/null || pkgs+=(nodejs npm)
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=
[ "$(id -u)" -eq 0 ] || sudo=sudo
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
