#!/usr/bin/env bash
# Installs what the tests need, builds everything, and runs the whole suite:
# unit, process and end-to-end tests (with a throwaway slapd on loopback), the
# checks against an independent JOSE implementation, the unit tests again
# under AddressSanitizer and UndefinedBehaviorSanitizer, the HTTP runtime and
# handler tests under ThreadSanitizer, and the fuzzers for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test
npm ci --prefix tests/interop --no-audit --no-fund --loglevel=error
npm ci --prefix tests/oidc --no-audit --no-fund --loglevel=error

echo "== build and test"
cmake -S . -B build -G Ninja -DLANYARD_TESTS=ON -DLANYARD_BENCH=ON >/dev/null
nice ninja -C build
ctest --test-dir build --output-on-failure --no-tests=error -j2

echo "== Debian package: build, install, run, purge"
if [ "$(id -u)" -eq 0 ]; then
  deb=$(scripts/package.sh build-package | tail -n 1)
  # The test changes the package database: one at a time on this machine.
  flock "${LANYARD_APT_LOCK:-/var/lock/lanyard-apt.lock}" tests/package/install_test.sh "$deb"
else
  echo "skipped: installing the package needs root"
fi

echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DLANYARD_TESTS=ON -DLANYARD_SANITIZE=ON -DLANYARD_BENCH=OFF >/dev/null
unit_tests=(protocol_tests store_tests ldap_child_tests ratelimit_tests token_tests httpd_tests oidc_tests
            metrics_tests audit_tests register_tests key_cache_tests enrollment_tokens_tests)
nice ninja -C build-asan "${unit_tests[@]}"
ctest --test-dir build-asan --output-on-failure --no-tests=error -j2 -L unit

echo "== HTTP runtime and handler tests under ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DLANYARD_TESTS=ON -DLANYARD_TSAN=ON -DLANYARD_BENCH=OFF >/dev/null
tsan_tests=(httpd_tests token_tests)
nice ninja -C build-tsan "${tsan_tests[@]}"
ctest --test-dir build-tsan --output-on-failure -j2 -L tsan --no-tests=error

echo "== fuzzers"
scripts/fuzz.sh 60
