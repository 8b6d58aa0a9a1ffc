#!/usr/bin/env bash
# Throughput of the hot routes against nginx serving the same bytes: both on
# 127.0.0.1 with the same certificate, TLS policy (versions, TLS 1.2 suites,
# curves), one log line per request (ours prints its request line, nginx
# writes its access log), both driven by wrk in one run.
#
#   JWKS over keep-alive connections          goal: at least 1.0x nginx
#   nonce against nginx's static file         goal: at least 0.6x nginx
#   nonce, records in PostgreSQL, likewise    goal: at least 0.5x nginx
#   JWKS on a new TLS connection per request  goal: at least 1.0x nginx
#
# Each figure is the best of `rounds` wrk runs per side, the sides taking
# turns. Prints each figure, its goal and the ratio; exits 1 when a goal is
# missed, 2 when a request failed.
# Usage: bench/nginx.sh [build dir, default build] [seconds per run, default 10] [rounds, default 2]
build=${1:-build}
seconds=${2:-10}
rounds=${3:-2}
source "$(dirname "$0")/server_env.sh"
for tool in nginx wrk; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: scripts/install-deps.sh test" >&2; exit 1; }
done
nice ninja -C "$build" -j2 lanyard lanyard-device >/dev/null

# The nonce route's rate limit and record cap are set out of the way: this
# measures the route's work, not its refusals.
export LANYARD_NONCE_RATE=1000000000 LANYARD_NONCE_BURST=1000000000 LANYARD_NONCE_RECORDS=1000000000
start_database
start_server https "$database"
on_database=${base_url#https://}
start_server https
ours=${base_url#https://}

# nginx: the same certificate, protocol versions, suites and curves as the
# server's TLS policy (pkg/httpd/tls.cpp), serving the server's own answers
# as static files.
nginx_pid=
stop_nginx() {
  if [ -n "$nginx_pid" ]; then kill -QUIT "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  cleanup
}
trap stop_nginx EXIT
mkdir -p "$work/nginx/root/.well-known" "$work/nginx/tmp"
curl -sk "$base_url/.well-known/jwks.json" > "$work/nginx/root/.well-known/jwks.json"
curl -sk "$base_url/nonce" > "$work/nginx/root/nonce"
nginx_port=$(free_port)
user_line=
[ "$(id -u)" -eq 0 ] && user_line="user $(id -un);"
cat > "$work/nginx/nginx.conf" <<EOF
$user_line
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log $work/nginx/access.log combined;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  default_type application/octet-stream;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/tls.crt;
    ssl_certificate_key $work/tls.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ecdh_curve P-256:P-384:P-521;
    ssl_ciphers ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA:AES256-GCM-SHA384:AES256-SHA;
    ssl_prefer_server_ciphers on;
    root $work/nginx/root;
  }
}
EOF
nginx -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
theirs=127.0.0.1:$nginx_port
for _ in $(seq 100); do
  curl -sk -o /dev/null "https://$theirs/nonce" && break
  sleep 0.1
done
cmp -s <(curl -sk "https://$theirs/.well-known/jwks.json") <(curl -sk "$base_url/.well-known/jwks.json") ||
  { echo "nginx does not serve the key set:" >&2; cat "$work/nginx/error.log" >&2; exit 1; }

# What a client negotiates with each: protocol, suite and key exchange group.
negotiated() {
  openssl s_client -connect "$1" </dev/null 2>/dev/null |
    sed -n -e 's/^New, \(.*\), Cipher is \(.*\)$/\1 \2/p' -e 's/^Server Temp Key: \(.*\)$/\1/p' | paste -sd' '
}
echo "TLS with ours:  $(negotiated "$ours")"
echo "TLS with nginx: $(negotiated "$theirs")"

failed=0
# run_wrk <url> [wrk options...]: sets rate to the requests per second, and
# failed when a request failed.
run_wrk() {
  local url=$1 out
  shift
  out=$(wrk -t2 -d"${seconds}s" "$@" "$url" 2>&1)
  if grep -qE 'Non-2xx|Socket errors: connect [1-9]|read [1-9]|write [1-9]|timeout [1-9]' <<<"$out"; then
    echo "failures against $url:" >&2
    echo "$out" >&2
    failed=1
  fi
  rate=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
}

missed=0
# compare <name> <goal> <our path> <their path> [wrk options...]; against the
# server on the database when `server` names it.
compare() {
  local name=$1 goal=$2 our_path=$3 their_path=$4 a=0 b=0
  shift 4
  for _ in $(seq "$rounds"); do
    run_wrk "https://${server:-$ours}$our_path" "$@"
    a=$(awk -v x="$a" -v y="${rate:-0}" 'BEGIN { print (y + 0 > x + 0 ? y : x) }')
    run_wrk "https://$theirs$their_path" "$@"
    b=$(awk -v x="$b" -v y="${rate:-0}" 'BEGIN { print (y + 0 > x + 0 ? y : x) }')
  done
  local ratio
  ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  local verdict=met
  awk -v r="$ratio" -v g="$goal" 'BEGIN { exit !(r >= g) }' || { verdict=MISSED; missed=1; }
  printf '%-34s ours %9.0f req/s   nginx %9.0f req/s   ratio %sx   goal >= %sx   %s\n' \
    "$name" "$a" "$b" "$ratio" "$goal" "$verdict"
}

compare "JWKS, keep-alive" 1.0 /.well-known/jwks.json /.well-known/jwks.json -c64
compare "nonce vs static file, keep-alive" 0.6 /nonce /nonce -c64
server=$on_database compare "nonce on PostgreSQL vs static file" 0.5 /nonce /nonce -c64
compare "JWKS, new TLS connection each" 1.0 /.well-known/jwks.json /.well-known/jwks.json -c16 -H "Connection: close"

[ "$failed" -eq 0 ] || exit 2
[ "$missed" -eq 0 ] || exit 1
