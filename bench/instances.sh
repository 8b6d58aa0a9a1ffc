#!/usr/bin/env bash
# Two servers on one database behind HAProxy, on this one machine: wrk asks
# for nonces (a record written for each) through HAProxy in TLS passthrough
# (tests/e2e/haproxy.cfg.in, the configuration the operations guide shows)
# while one server is stopped with SIGINT and, after a pause, started again.
#
#   requests that failed (not 200, or no answer)   goal: 0
#
# HAProxy checks each server's /healthz on its admin listener (503 from the
# server's SIGINT on), retries a connection a stopped server refuses on the
# other one (retries 3, option redispatch 1), and takes the restarted server
# back once two checks in a row pass. Prints the requests and the failures by
# kind beside the goal; exits 1 when a request failed, 2 when the run could
# not be set up.
#
# Each server drains for LANYARD_SHUTDOWN_DRAIN_SECONDS (2 unless set in the
# environment) after SIGINT, longer than HAProxy's check interval (1 s); set
# it to 0 to see what a listener closed at once costs.
# Usage: bench/instances.sh [build dir, default build] [seconds, default 20] [connections, default 32]
build=${1:-build}
seconds=${2:-20}
connections=${3:-32}
drain=${LANYARD_SHUTDOWN_DRAIN_SECONDS:-2}
source "$(dirname "$0")/server_env.sh"
for tool in wrk haproxy; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: scripts/install-deps.sh test" >&2; exit 2; }
done
[ "$seconds" -ge 10 ] || { echo "a run lasts at least 10 s" >&2; exit 2; }
nice ninja -C "$build" -j2 lanyard >/dev/null

# The nonce route's rate limit and record cap are out of the way: every
# client comes from HAProxy's address, and the records pile up.
export LANYARD_NONCE_RATE=1000000000 LANYARD_NONCE_BURST=1000000000 LANYARD_NONCE_RECORDS=1000000000

pids=()
haproxy_pid=
stop_all() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  # A background job of a script ignores SIGINT: HAProxy ends on SIGTERM.
  if [ -n "$haproxy_pid" ]; then kill -TERM "$haproxy_pid" 2>/dev/null || true; wait "$haproxy_pid" 2>/dev/null || true; fi
  "$root/tests/postgres/postgres.sh" stop "$work/postgres" >/dev/null 2>&1 || true
  cleanup
}
trap stop_all EXIT

# Run as root, the cluster runs as the user postgres, which must reach it.
chmod 755 "$work"
"$root/tests/postgres/postgres.sh" start "$work/postgres" >/dev/null || exit 2
store=$(cat "$work/postgres/uri")
"$root/tests/oidc/provider.sh" start "$work/oidc"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/tls.key" \
  -out "$work/tls.crt" -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
mkdir -p "$work/state"
frontend=127.0.0.1:$(free_port)
address=("127.0.0.1:$(free_port)" "127.0.0.1:$(free_port)")
admin=("127.0.0.1:$(free_port)" "127.0.0.1:$(free_port)")
server=(0 0)

# start <i>: server i on its addresses; returns once its /healthz answers 200.
start() {
  local i=$1
  (cd "$work" && exec env PSSO_ISSUER=idp.lanyard.test USE_HTTPS=true PSSO_ADDRESS="${address[$i]}" \
    LANYARD_ADMIN_ADDRESS="${admin[$i]}" LANYARD_STORE="$store" LANYARD_SHUTDOWN_DRAIN_SECONDS="$drain" \
    PSSO_TLSCERTIFICATECHAINPATH="$work/tls.crt" PSSO_TLSPRIVATEKEYPATH="$work/tls.key" \
    PSSO_JWKSFILEPATH="$work/state/jwks.json" PSSO_DEVICEFILEPATH="$work/state/devices" \
    PSSO_KEYPATH="$work/state/keys" PSSO_NONCEPATH="$work/state/nonce" \
    OIDCISSUER="$(cat "$work/oidc/issuer")" PSSO_CLIENT_ID=lanyard-basic PSSO_CLIENT_SECRET=lanyard-basic-secret \
    "$build/lanyard" >> "$work/server$i.log" 2>&1) &
  server[$i]=$!
  pids+=("${server[$i]}")
  for _ in $(seq 100); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://${admin[$i]}/healthz")" = 200 ] && return 0
    sleep 0.1
  done
  echo "server $i did not start:" >&2
  cat "$work/server$i.log" >&2
  exit 2
}
start 0
start 1

sed -e "s/@FRONTEND@/$frontend/" -e "s/@A_ADMIN@/${admin[0]##*:}/" -e "s/@B_ADMIN@/${admin[1]##*:}/" \
  -e "s/@A@/${address[0]}/" -e "s/@B@/${address[1]}/" "$root/tests/e2e/haproxy.cfg.in" > "$work/haproxy.cfg"
haproxy -db -f "$work/haproxy.cfg" > "$work/haproxy.log" 2>&1 &
haproxy_pid=$!
for _ in $(seq 100); do
  curl -s --cacert "$work/tls.crt" -o /dev/null "https://$frontend/.well-known/jwks.json" && break
  sleep 0.1
done

lua="$(dirname "$0")/wrk_statuses.lua"
wrk -t2 -c"$connections" -d"${seconds}s" --timeout 10s -s "$lua" "https://$frontend/nonce" \
  > "$work/wrk.out" 2>&1 &
wrk_pid=$!

# A third of the way in, server 0 is stopped (SIGINT: a graceful shutdown)
# and started again two seconds after it ended.
sleep $((seconds / 3))
kill -INT "${server[0]}"
wait "${server[0]}" || { echo "server 0 ended with status $? on SIGINT" >&2; }
stopped_at=$(date +%s.%N)
sleep 2
start 0
back_at=$(date +%s.%N)
wait "$wrk_pid" || true

out=$(cat "$work/wrk.out")
requests=$(awk '/requests in/ { print $1 }' <<<"$out")
ok=$(awk '/^status 200:/ { print $3 }' <<<"$out")
not_ok=$(awk '/^status [0-9]+:/ && $2 != "200:" { n += $3 } END { print n + 0 }' <<<"$out")
socket=$(sed -n 's/^ *Socket errors: //p' <<<"$out")
socket_failed=$(awk -F'[ ,]+' '{ n = 0; for (i = 1; i < NF; i += 2) n += $(i + 1) } END { print n + 0 }' <<<"$socket")
failed=$((not_ok + socket_failed))
printf 'two servers behind HAProxy, one stopped (SIGINT) for %.1f s under load\n' \
  "$(awk -v a="$stopped_at" -v b="$back_at" 'BEGIN { print b - a }')"
printf '  requests %s   answered 200: %s   not 200: %s   no answer (%s): %s\n' \
  "${requests:-0}" "${ok:-0}" "$not_ok" "${socket:-no socket errors}" "$socket_failed"
printf '  failures %d   goal 0   %s\n' "$failed" "$([ "$failed" -eq 0 ] && echo met || echo MISSED)"
if [ "$failed" -ne 0 ]; then
  echo "$out" >&2
  exit 1
fi
