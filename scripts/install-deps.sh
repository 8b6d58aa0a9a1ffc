#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Idempotent: packages already present are left as they are.
# Usage: scripts/install-deps.sh [run|local|package|test]   (default: run)
#   run      building and running the server
#   local    and the local development stack of scripts/run-local.sh (slapd,
#            Node.js for the test OpenID provider)
#   package  and building the Debian package (scripts/package.sh)
#   test     and the test suite (also Chromium for the browser-driven tests,
#            and what the package test needs)
set -euo pipefail
mode=${1:-run}

pkgs=(build-essential cmake ninja-build pkg-config
      libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
      libssl-dev openssl libcurl4-openssl-dev ldap-utils libpq-dev)
if [ "$mode" = package ] || [ "$mode" = test ]; then
  # CPack's Debian generator: dpkg-shlibdeps computes the Depends, file finds
  # the binaries.
  pkgs+=(dpkg-dev file)
fi
if [ "$mode" = local ] || [ "$mode" = test ]; then
  # slapd for the test directory; PostgreSQL for a throwaway cluster
  # (tests/postgres/postgres.sh): the database store's tests, and
  # run-local.sh --postgres.
  pkgs+=(slapd procps postgresql-15)
  # Node.js (with npm) runs the test OpenID provider and the independent JOSE
  # checks; any install that provides both commands will do.
  command -v node >/dev/null && command -v npm >/dev/null || pkgs+=(nodejs npm)
fi
if [ "$mode" = test ]; then
  pkgs+=(libgtest-dev libbenchmark-dev clang-16 libclang-rt-16-dev nginx wrk chromium)
  # systemd-analyze checks the installed unit (no running systemd is needed);
  # adduser is the package's own dependency, which dpkg -i does not fetch.
  pkgs+=(systemd adduser)
  # lintian checks the built package against Debian's policy.
  pkgs+=(lintian)
  # HAProxy is the load balancer in front of two servers in the site tests
  # (tests/e2e/load_balancer_test.cpp) and bench/instances.sh.
  pkgs+=(haproxy)
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

sudo=
[ "$(id -u)" -eq 0 ] || sudo=sudo
export DEBIAN_FRONTEND=noninteractive
updated=
if [ ${#missing[@]} -gt 0 ]; then
  $sudo apt-get update -qq
  updated=yes
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# promtool checks the metrics text in the tests. It ships in Debian's
# prometheus package, whose installation would also start a Prometheus server
# (on port 9090): the one program is taken out of the package instead.
if [ "$mode" = test ] && ! command -v promtool >/dev/null; then
  [ -n "$updated" ] || $sudo apt-get update -qq
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && apt-get download -qq -o APT::Sandbox::User=root prometheus)
  dpkg-deb --fsys-tarfile "$tmp"/prometheus_*.deb |
    $sudo tar -x -C /usr/local/bin --strip-components=3 ./usr/bin/promtool
fi
