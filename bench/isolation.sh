#!/usr/bin/env bash
# Latency of the key set and nonce routes while 100 logins wait on a
# directory that answers after 5 s, against the same requests idle.
# Usage: bench/isolation.sh [build dir, default build] [logins] [hold seconds]
build=${1:-build}
source "$(dirname "$0")/server_env.sh"
nice ninja -C "$build" -j2 lanyard lanyard-device isolation_latency >/dev/null
# The nonce route's rate limit is set out of the way: this measures latency,
# and one client asking as fast as it can would be refused (429) otherwise.
export LANYARD_NONCE_RATE=1000000000 LANYARD_NONCE_BURST=1000000000
start_directory
start_server https
register_device
echo alice-correct-horse |
  "$build/isolation_latency" "$base_url" "$device_dir" uid=alice,dc=lanyard,dc=test "$slapd_pid" \
  "$server_pid" "${2:-100}" "${3:-5}"
