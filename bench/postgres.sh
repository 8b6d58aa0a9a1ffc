#!/usr/bin/env bash
# The records in PostgreSQL against the record files: two servers in one run,
# one on each, on the same machine, directory, device and signing key, over
# HTTPS keep-alive, taking turns.
#
#   login median latency       goal: PostgreSQL's within +1 ms of the files'
#   key exchanges per second   goal: PostgreSQL's at least 0.9x the files'
#   nonces per second          goal: PostgreSQL's at least 0.5x the files'
#                              (and against nginx: bench/nginx.sh)
#
# Each figure is the best of `rounds` runs per side. Prints each pair, its
# goal and the result; exits 1 when a goal is missed, 2 when a request failed.
# Usage: bench/postgres.sh [build dir, default build] [seconds per run, default 10] [rounds, default 2]
build=${1:-build}
seconds=${2:-10}
rounds=${3:-2}
source "$(dirname "$0")/server_env.sh"
command -v wrk >/dev/null || { echo "wrk is missing: scripts/install-deps.sh test" >&2; exit 1; }
nice ninja -C "$build" -j2 lanyard lanyard-device lanyard-admin login_latency key_exchange_load >/dev/null

# The nonce route's rate limit and record cap are set out of the way: this
# measures the route's work, not its refusals.
export LANYARD_NONCE_RATE=1000000000 LANYARD_NONCE_BURST=1000000000 LANYARD_NONCE_RECORDS=1000000000
start_directory
start_database
start_server https
files_url=$base_url files_pid=$server_pid
register_device
copy_records_to_database
start_server https "$database"
database_url=$base_url database_pid=$server_pid
"$build/lanyard-device" key-request --url "$files_url" --insecure --dir "$device_dir" --user alice >/dev/null

failed=0
best() { awk -v x="$1" -v y="$2" -v lower="$3" 'BEGIN { if (x == "" || (lower ? y + 0 < x + 0 : y + 0 > x + 0)) print y; else print x }'; }

# login_median <url>: the median milliseconds of 200 logins.
login_median() {
  local out
  out=$(echo alice-correct-horse | "$build/login_latency" "$1" "$device_dir" uid=alice,dc=lanyard,dc=test 200) ||
    { echo "logins through $1 failed" >&2; failed=1; }
  echo "${out##*median_ms=}" | awk '{ print $1 }'
}

# exchange_rate <url> <pid>: key exchanges per second.
exchange_rate() {
  local out
  out=$("$build/key_exchange_load" "$1" "$device_dir" alice "$2" 4 "$seconds" || true)
  grep -q ' 0 failed, .* 0 wrong' <<<"$out" || { echo "key exchanges through $1 failed:" >&2; echo "$out" >&2; failed=1; }
  sed -n 's/.* \([0-9.]*\) req\/s on .*/\1/p' <<<"$out"
}

# nonce_rate <url>: nonces per second.
nonce_rate() {
  local out
  out=$(wrk -t2 -c64 -d"${seconds}s" "$1/nonce" 2>&1)
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then echo "failures against $1/nonce:" >&2; echo "$out" >&2; failed=1; fi
  awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}

files_login= database_login= files_exchange= database_exchange= files_nonce= database_nonce=
for _ in $(seq "$rounds"); do
  files_login=$(best "$files_login" "$(login_median "$files_url")" 1)
  database_login=$(best "$database_login" "$(login_median "$database_url")" 1)
  files_exchange=$(best "$files_exchange" "$(exchange_rate "$files_url" "$files_pid")" 0)
  database_exchange=$(best "$database_exchange" "$(exchange_rate "$database_url" "$database_pid")" 0)
  files_nonce=$(best "$files_nonce" "$(nonce_rate "$files_url")" 0)
  database_nonce=$(best "$database_nonce" "$(nonce_rate "$database_url")" 0)
done

missed=0
# verdict <line> <met: 0 or 1>
verdict() {
  if [ "$2" = 1 ]; then echo "$1 met"; else echo "$1 MISSED"; missed=1; fi
}
verdict "$(printf 'login median: files %.2f ms, PostgreSQL %.2f ms, %+.2f ms goal <= +1 ms' \
  "$files_login" "$database_login" "$(awk -v a="$database_login" -v b="$files_login" 'BEGIN { print a - b }')")" \
  "$(awk -v a="$database_login" -v b="$files_login" 'BEGIN { print (a - b <= 1) }')"
for row in "key exchange:$files_exchange:$database_exchange:0.9" "nonce:$files_nonce:$database_nonce:0.5"; do
  IFS=: read -r name a b goal <<<"$row"
  ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }')
  verdict "$(printf '%s: files %.0f req/s, PostgreSQL %.0f req/s, ratio=%sx goal >= %sx' "$name" "$a" "$b" "$ratio" "$goal")" \
    "$(awk -v r="$ratio" -v g="$goal" 'BEGIN { print (r >= g) }')"
done
[ "$failed" = 0 ] || exit 2
exit "$missed"
