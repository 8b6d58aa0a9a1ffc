#!/usr/bin/env bash
# Soak: the server under a sustained mixed load, with its resources watched.
# For the whole run bench/soak_load holds 2,000 idle keep-alive connections
# (asking the key set on each every 20 s), 100 clients logging in again and
# again against the test slapd (stopped for the middle third of the run, so
# that logins pile up at their bounds), slow clients that trickle a request
# header, a flood of connections from one address past its cap, and 2 MiB
# token bodies; meanwhile wrk drives the key set and the nonce route.
#
# Prints the server's memory, descriptors, threads and ldapsearch children
# before, at their peak and after; how every kind of request ended; and the
# key set's p99 under the soak beside the same wrk run on the server at rest
# just before. Exits 1 when a bound is missed or anything failed other than a
# clean refusal (see bench/soak_load.cpp; the nonce route may answer 503 once
# its records reach their cap), 2 when the run could not be set up.
#
# Bounds: peak resident memory at most 512 MB; descriptors at most one per
# client connection the soak may keep open (the flood counted up to its cap)
# plus three per directory check and 32; threads at most the bound on
# handler threads (64 here, fewer than the login clients) above the start;
# ldapsearch children at most the bound on directory checks (32); once the
# clients are gone, descriptors back to the start (+8). A request counts as
# failed when it gets no answer within 10 s, not when it is merely slow.
#
# Usage: bench/soak.sh [build dir, default build] [seconds, default 90, at least 60]
#                      [idle connections, default 2000] [login clients, default 100]
build=${1:-build}
seconds=${2:-90}
idle=${3:-2000}
logins=${4:-100}
slow=20 flood=300 per_client=200 checks=32 handlers=64 max_rss_kb=$((512 * 1024))
source "$(dirname "$0")/server_env.sh"
[ "$seconds" -ge 60 ] || { echo "a soak runs at least 60 s" >&2; exit 2; }
command -v wrk >/dev/null || { echo "wrk is missing: scripts/install-deps.sh test" >&2; exit 2; }
nice ninja -C "$build" -j2 lanyard lanyard-device soak_load >/dev/null

# The nonce route's rate limit is set out of the way, so that the records
# pile up to their cap (then 503) instead of stopping at the rate.
export LANYARD_NONCE_RATE=1000000000 LANYARD_NONCE_BURST=1000000000
export LANYARD_MAX_CONNECTIONS_PER_CLIENT=$per_client LANYARD_DIRECTORY_CHECKS=$checks LANYARD_HANDLER_THREADS=$handlers
start_directory
start_server https
register_device
resume_directory() { kill -CONT "$slapd_pid" 2>/dev/null || true; cleanup; }
trap resume_directory EXIT

status() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$server_pid/status"; }
descriptors() { ls "/proc/$server_pid/fd" | wc -l; }
children() { pgrep -c -P "$server_pid" || true; }
# sample: resident kB, threads, descriptors, children
sample() { echo "$(status VmRSS) $(status Threads) $(descriptors) $(children)"; }
read -r rss0 threads0 fds0 _ <<<"$(sample)"

lua="$(dirname "$0")/wrk_statuses.lua"
wrk -t1 -c8 -d5s --timeout 10s -s "$lua" "$base_url/.well-known/jwks.json" > "$work/rest.out" 2>&1

(while kill -0 "$server_pid" 2>/dev/null; do sample; sleep 1; done) > "$work/samples" &
sampler_pid=$!
echo alice-correct-horse | "$build/soak_load" "$base_url" "$device_dir" uid=alice,dc=lanyard,dc=test "$slapd_pid" \
  "$seconds" "$idle" "$logins" "$slow" "$flood" "$per_client" > "$work/soak_load.out" 2> "$work/soak_load.err" &
load_pid=$!
sleep 5  # the connections open and the logins begin
wrk -t1 -c8 -d"$((seconds - 10))s" --timeout 10s -s "$lua" "$base_url/.well-known/jwks.json" > "$work/jwks.out" 2>&1 &
jwks_pid=$!
wrk -t1 -c8 -d"$((seconds - 10))s" --timeout 10s -s "$lua" "$base_url/nonce" > "$work/nonce.out" 2>&1 &
nonce_pid=$!
wait "$jwks_pid" "$nonce_pid" || true
load_ok=0
wait "$load_pid" || load_ok=1
sleep 5  # the server notices the closed connections
kill "$sampler_pid" 2>/dev/null || true
wait "$sampler_pid" 2>/dev/null || true
read -r rss1 threads1 fds1 _ <<<"$(sample)"
peak() { awk -v c="$1" '$c > m { m = $c } END { print m + 0 }' "$work/samples"; }
hwm=$(status VmHWM)

failed=$load_ok
# bound <name> <value> <most>
bound() {
  if [ "$2" -gt "$3" ]; then echo "MISSED: $1 $2 over its bound of $3"; failed=1; fi
}
printf '%-12s %12s %8s %12s %9s\n' "" "resident kB" threads descriptors children
printf '%-12s %12d %8d %12d %9s\n' before "$rss0" "$threads0" "$fds0" -
printf '%-12s %12d %8d %12d %9d\n' peak "$hwm" "$(peak 2)" "$(peak 3)" "$(peak 4)"
printf '%-12s %12d %8d %12d %9s\n' after "$rss1" "$threads1" "$fds1" -
bound "peak memory (kB)" "$hwm" "$max_rss_kb"
bound "peak descriptors" "$(peak 3)" "$((fds0 + idle + per_client + slow + logins + 1 + 16 + 3 * checks + 32))"
bound "peak threads" "$(peak 2)" "$((threads0 + handlers))"
bound "peak ldapsearch children" "$(peak 4)" "$checks"
bound "descriptors after the soak" "$fds1" "$((fds0 + 8))"

cat "$work/soak_load.out"
sed 's/^/soak_load: /' "$work/soak_load.err" | head -20
# route <name> <file> <allowed statuses...>: prints the route's figures and
# fails on any other status or socket error.
route() {
  local name=$1 out=$2
  shift 2
  echo "$name: $(awk '/^Requests\/sec:/ { print $2 }' "$out") req/s, p99 $(sed -n 's/^p99: //p' "$out"), max $(sed -n 's/^max: //p' "$out")," \
    "statuses $(sed -n 's/^status //p' "$out" | paste -sd, -)"
  if grep -q '^  Socket errors' "$out"; then grep '^  Socket errors' "$out"; failed=1; fi
  local code
  for code in $(sed -n 's/^status \([0-9]*\):.*/\1/p' "$out"); do
    [[ " $* " == *" $code "* ]] || { echo "FAILED: $name answered $code"; failed=1; }
  done
}
route "key set at rest   " "$work/rest.out" 200
route "key set under soak" "$work/jwks.out" 200
route "nonce under soak  " "$work/nonce.out" 200 503
exit "$failed"
