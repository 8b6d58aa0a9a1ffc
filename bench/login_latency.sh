#!/usr/bin/env bash
# Median latency of a version 1.0 login through the server (HTTPS keep-alive)
# over a bare ldapsearch run of the same password check on the same directory;
# exits 1 when a login fails or the goal is missed.
# Usage: bench/login_latency.sh [build dir, default build] [runs]
build=${1:-build}
runs=${2:-200}
source "$(dirname "$0")/server_env.sh"
nice ninja -C "$build" -j2 lanyard lanyard-device login_latency >/dev/null
start_directory
start_server https
register_device
user=uid=alice,dc=lanyard,dc=test
server=$(echo alice-correct-horse | "$build/login_latency" "$base_url" "$device_dir" "$user" "$runs")
bare=$("$root/bench/ldap_bare_latency.sh" "$work/ldap" "$uri" "$runs")
echo "$server"
echo "$bare"
# Exits 1 when the goal is missed.
awk -v s="${server##*median_ms=}" -v b="${bare##*median_ms=}" 'BEGIN {
  r = (s + 0) / (b + 0); met = r <= 1.2
  printf "login median overhead ratio=%.2fx goal <= 1.2x %s\n", r, met ? "met" : "MISSED"
  exit !met
}'
