#!/usr/bin/env bash
# Refresh latency through the server (HTTPS keep-alive, the nonce check on,
# no directory call) against logins and key exchanges measured in the same
# run: the median refresh must cost at most 10 % of the median login, and
# refreshes must run at least 0.7x as many a second as key exchanges, one at a
# time on one connection. Exits 1 when a request fails or a goal is missed.
# Usage: bench/refresh.sh [build dir, default build] [runs]
build=${1:-build}
runs=${2:-200}
source "$(dirname "$0")/server_env.sh"
# Every request fetches a nonce: no budget in the way.
export LANYARD_NONCE_RATE=1000000000 LANYARD_NONCE_BURST=1000000000
nice ninja -C "$build" -j2 lanyard lanyard-device refresh_latency >/dev/null
start_directory
LANYARD_NONCE_CHECK=true start_server https
register_device
user=uid=alice,dc=lanyard,dc=test
measured=$(echo alice-correct-horse | "$build/refresh_latency" "$base_url" "$device_dir" "$user" "$runs")
echo "$measured"
# Exits 1 when a goal is missed.
awk '
  { split($2, kv, "="); median[$1] = kv[2] + 0 }
  END {
    cost = median["refresh"] / median["login"]; rate = median["key_exchange"] / median["refresh"]
    met_cost = cost <= 0.10; met_rate = rate >= 0.7
    printf "refresh over login latency ratio=%.3fx goal <= 0.10x %s\n", cost, met_cost ? "met" : "MISSED"
    printf "refresh rate over key exchange rate ratio=%.2fx goal >= 0.7x %s\n", rate, met_rate ? "met" : "MISSED"
    exit !(met_cost && met_rate)
  }' <<< "$measured"
