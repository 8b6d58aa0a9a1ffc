#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz and runs each for a bounded time
# from its seed corpus in <dir>/corpus/<target>/ (protocol/fuzz, or
# pkg/ldap/fuzz for the directory's answers). Exits non-zero when a target
# crashes; the crashing input is left in build-fuzz/crashes/ and belongs in
# <dir>/regressions/<target>/ once fixed.
# Usage: scripts/fuzz.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
targets=(request_token key_exchange embedded_assertion ldap_groups)

# Clang 14 cannot compile libstdc++ 12's std::expected; 16 can (see the
# LANYARD_FUZZ block of CMakeLists.txt). Debian: clang-16 libclang-rt-16-dev.
export CC=${CC:-clang-16} CXX=${CXX:-clang++-16}
command -v "$CXX" >/dev/null || { echo "fuzz.sh: $CXX not found (Debian: apt-get install clang-16 libclang-rt-16-dev)" >&2; exit 2; }
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLANYARD_FUZZ=ON -DLANYARD_TESTS=OFF -DLANYARD_BENCH=OFF >/dev/null
nice ninja -C build-fuzz -j2 "${targets[@]/%/_fuzzer}"

mkdir -p build-fuzz/crashes
status=0
for t in "${targets[@]}"; do
  case $t in ldap_*) dir=pkg/ldap/fuzz ;; *) dir=protocol/fuzz ;; esac
  work=build-fuzz/corpus/$t
  mkdir -p "$work"
  echo "== $t: kept crash inputs"
  inputs=($dir/regressions/$t/*)
  [ -e "${inputs[0]}" ] && { build-fuzz/${t}_fuzzer "${inputs[@]}" || status=1; }
  echo "== $t: fuzzing for ${seconds}s"
  # New inputs go to the first directory (the build's), never to the seeds.
  build-fuzz/${t}_fuzzer "$work" "$dir/corpus/$t" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="build-fuzz/crashes/${t}-" -print_final_stats=1 || status=1
done
exit $status
