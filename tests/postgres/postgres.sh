#!/usr/bin/env bash
# A throwaway PostgreSQL 15 cluster for the tests: TLS on a loopback port, a
# server certificate from a test CA, password (scram-sha-256) logins over TCP
# only.
#
#   tests/postgres/postgres.sh start <dir>
#   tests/postgres/postgres.sh exec <dir> <command> [<argument>...]
#   tests/postgres/postgres.sh restart|down|up <dir>
#   tests/postgres/postgres.sh stop <dir>
#
# start wipes <dir>, makes the CA and the server certificate (127.0.0.1 as
# its IP name) and the cluster in it, and starts the postmaster on a free
# loopback port below the system's ephemeral range; a port taken meanwhile
# costs a retry on another. It returns once the database "lanyard" answers
# there to the user "lanyard", and writes the URI
#   postgresql://lanyard:<password>@127.0.0.1:<port>/lanyard?sslmode=verify-full&sslrootcert=<dir>/ca.crt
# to <dir>/uri. exec runs a command with LANYARD_STORE set to it. For tests
# of what happens while the database is gone: down stops the postmaster and
# keeps the cluster, up starts it again on its port, restart does both.
# stop ends the postmaster by the process id in its postmaster.pid: a fast
# shutdown, then a kill.
#
# initdb refuses to run as root; run as root, the cluster runs as the
# "postgres" user, which then owns <dir>.
set -euo pipefail

usage() { echo "usage: $0 start <dir> | exec <dir> <command> [<argument>...] | restart|down|up <dir> | stop <dir>" >&2; exit 2; }

bin=/usr/lib/postgresql/15/bin

# Runs a command as the cluster's owner.
as_owner() {
  if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

postmaster_pid() {
  local dir=$1
  [ -f "$dir/data/postmaster.pid" ] && head -n 1 "$dir/data/postmaster.pid" 2>/dev/null || true
}

halt() {
  local dir=$1 pid
  pid=$(postmaster_pid "$dir")
  [ -n "$pid" ] || return 0
  as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 10 stop >/dev/null 2>&1 || true
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
}

stop() {
  local dir=$1
  rm -f "$dir/uri"
  halt "$dir"
}

make_certificates() {
  local dir=$1
  cd "$dir"
  local ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
  openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.crt -days 2 \
    -subj "/CN=Lanyard Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -new "${ec[@]}" -keyout server.key -out server.csr \
    -subj "/CN=lanyard test database" 2>/dev/null
  printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=serverAuth" "subjectAltName=IP:127.0.0.1,DNS:localhost" > server.ext
  openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial \
    -days 2 -extfile server.ext -out server.crt 2>/dev/null
  chmod 600 ./*.key
  cd - >/dev/null
}

make_cluster() {
  local dir=$1 password=$2
  printf '%s\n' "$password" > "$dir/password"
  chmod 600 "$dir/password"
  [ "$(id -u)" = 0 ] && chown -R postgres: "$dir"
  as_owner "$bin/initdb" -D "$dir/data" -U postgres --auth-local=trust --auth-host=reject \
    --pwfile="$dir/password" -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; exit 1; }
  cat > "$dir/data/pg_hba.conf" <<HBA
local   all      postgres                trust
hostssl lanyard  lanyard  127.0.0.1/32   scram-sha-256
HBA
  cat >> "$dir/data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
unix_socket_directories = '$dir'
unix_socket_permissions = 0700
ssl = on
ssl_cert_file = '$dir/server.crt'
ssl_key_file = '$dir/server.key'
ssl_ca_file = '$dir/ca.crt'
password_encryption = 'scram-sha-256'
fsync = off
log_min_messages = warning
CONF
}

# Makes the user and the database through the local socket (as postgres).
make_database() {
  local dir=$1 port=$2 password=$3
  as_owner "$bin/psql" -h "$dir" -p "$port" -U postgres -d postgres -q -v ON_ERROR_STOP=1 \
    -v password="$password" >/dev/null <<'SQL'
CREATE ROLE lanyard LOGIN PASSWORD :'password';
CREATE DATABASE lanyard OWNER lanyard;
SQL
}

answers() {
  local uri=$1
  psql "$uri" -q -t -c 'SELECT 1' >/dev/null 2>&1
}

# Starts the postmaster on $2 and waits until it answers there.
try_port() {
  local dir=$1 port=$2
  as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/postgres.log" -o "-p $port" -w -t 30 start >/dev/null 2>&1 ||
    { halt "$dir"; return 1; }
  echo "$port" > "$dir/port"
}

uri_of() {
  local dir=$1 port=$2 password=$3
  echo "postgresql://lanyard:$password@127.0.0.1:$port/lanyard?sslmode=verify-full&sslrootcert=$dir/ca.crt"
}

start() {
  local dir=$1 low high port password uri
  stop "$dir"
  rm -rf "$dir"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  make_certificates "$dir"
  password=$(openssl rand -hex 16)
  make_cluster "$dir" "$password"
  read -r low _ < /proc/sys/net/ipv4/ip_local_port_range
  high=$((low > 11000 ? low - 1 : 65535)) low=10000
  for _ in $(seq 20); do
    port=$((low + (RANDOM * 32768 + RANDOM) % (high - low + 1)))
    if try_port "$dir" "$port"; then
      make_database "$dir" "$port" "$password"
      uri=$(uri_of "$dir" "$port" "$password")
      answers "$uri" || { echo "the database answers no TLS login at port $port" >&2; exit 1; }
      echo "$uri" > "$dir/uri"
      echo "postgres $(postmaster_pid "$dir") answers at 127.0.0.1:$port"
      return 0
    fi
  done
  echo "postgres found no free port to answer on:" >&2
  cat "$dir/postgres.log" >&2 || true
  exit 1
}

down() {
  local dir=$1
  [ -s "$dir/uri" ] || { echo "$0: no database in $dir" >&2; exit 1; }
  halt "$dir"
}

up() {
  local dir=$1
  [ -s "$dir/uri" ] || { echo "$0: no database in $dir" >&2; exit 1; }
  as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/postgres.log" -o "-p $(cat "$dir/port")" -w -t 30 start >/dev/null
}

run() {
  local dir=$1
  shift
  [ -s "$dir/uri" ] || { echo "$0: no database running in $dir" >&2; exit 1; }
  LANYARD_STORE=$(cat "$dir/uri")
  export LANYARD_STORE
  exec "$@"
}

case "${1:-}" in
  start) [ $# -eq 2 ] || usage; start "$2" ;;
  exec) [ $# -ge 3 ] || usage; run "$2" "${@:3}" ;;
  restart) [ $# -eq 2 ] || usage; down "$2"; up "$2" ;;
  down) [ $# -eq 2 ] || usage; down "$2" ;;
  up) [ $# -eq 2 ] || usage; up "$2" ;;
  stop) [ $# -eq 2 ] || usage; stop "$2" ;;
  *) usage ;;
esac
