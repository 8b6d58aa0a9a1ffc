#!/usr/bin/env bash
# Version 2.0 key exchanges per second through the full server over HTTPS
# keep-alive, per core the server used, against the bound of the same
# machine's OpenSSL primitives per core; exits 1 when the goal is missed.
# Usage: bench/key_exchange.sh [build dir, default build] [connections] [seconds]
build=${1:-build}
source "$(dirname "$0")/server_env.sh"
nice ninja -C "$build" -j2 lanyard lanyard-device key_exchange_load >/dev/null
start_server https
register_device
"$build/lanyard-device" key-request --url "$base_url" --insecure --dir "$device_dir" --user alice >/dev/null
"$build/key_exchange_load" "$base_url" "$device_dir" alice "$server_pid" "${2:-4}" "${3:-10}"
