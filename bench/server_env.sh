# Sourced by the server benchmarks: a throwaway directory (tests/ldap/slapd.sh
# on a loopback port of its choosing), the test OpenID provider that the server
# discovers at start (tests/oidc/provider.sh), servers on free loopback ports,
# a throwaway PostgreSQL cluster (tests/postgres/postgres.sh), and a
# registered device, all in one temporary directory, all stopped by process
# id on exit.
#
# Before sourcing set: build (build directory). Afterwards: work, base_url,
# device_dir; functions start_directory (sets uri, the directory's URI, and
# slapd_pid), start_database (sets database, its URI), start_server [https
# [store]] (sets base_url and server_pid to the new server's; store is a
# LANYARD_STORE, the record files when empty), register_device (into the
# record files), copy_records_to_database.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "$build" && pwd)
work=$(mktemp -d /tmp/lanyard-bench-XXXXXX)
uri=
database=
device_dir=$work/device
server_pid=
server_pids=()

cleanup() {
  local pid
  for pid in "${server_pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  "$root/tests/ldap/slapd.sh" stop "$work/ldap" || true
  [ -z "$database" ] || "$root/tests/postgres/postgres.sh" stop "$work/postgres" || true
  "$root/tests/oidc/provider.sh" stop "$work/oidc" || true
  rm -rf "$work"
}
trap cleanup EXIT

start_directory() {
  "$root/tests/ldap/slapd.sh" start "$work/ldap" >/dev/null
  uri=$(cat "$work/ldap/uri")
  slapd_pid=$(cat "$work/ldap/slapd.pid")
}

start_database() {
  # Run as root, the cluster's owner must reach its directory.
  chmod 755 "$work"
  "$root/tests/postgres/postgres.sh" start "$work/postgres" >/dev/null
  database=$(cat "$work/postgres/uri")
}

free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}

# start_server [https [store]]: plain HTTP, or HTTPS with a self-signed RSA
# certificate; the records in the record files, or in the LANYARD_STORE given.
# The benchmarks post one signed request again and again, so the nonce check
# is off unless LANYARD_NONCE_CHECK says otherwise.
start_server() {
  local port use_https=false scheme=http directory=() store=${2:-}
  port=$(free_port)
  mkdir -p "$work/state"
  if [ "${1:-}" = https ]; then
    use_https=true scheme=https
    [ -f "$work/tls.crt" ] || openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/tls.key" -out "$work/tls.crt" -days 2 \
      -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
  fi
  base_url=$scheme://127.0.0.1:$port
  # The directory's URI and client files, when start_directory ran.
  [ -z "$uri" ] || directory=("$root/tests/ldap/slapd.sh" exec "$work/ldap")
  [ -f "$work/oidc/issuer" ] || "$root/tests/oidc/provider.sh" start "$work/oidc"
  (cd "$work" && exec env LANYARD_STORE="$store" PSSO_ISSUER=idp.lanyard.test USE_HTTPS=$use_https PSSO_ADDRESS=127.0.0.1:$port \
    PSSO_TLSCERTIFICATECHAINPATH="$work/tls.crt" PSSO_TLSPRIVATEKEYPATH="$work/tls.key" \
    PSSO_JWKSFILEPATH="$work/state/jwks.json" PSSO_DEVICEFILEPATH="$work/state/devices" \
    PSSO_KEYPATH="$work/state/keys" PSSO_NONCEPATH="$work/state/nonce" \
    OIDCISSUER="$(cat "$work/oidc/issuer")" PSSO_CLIENT_ID=lanyard-basic PSSO_CLIENT_SECRET=lanyard-basic-secret \
    LANYARD_NONCE_CHECK="${LANYARD_NONCE_CHECK:-false}" \
    "${directory[@]}" "$build/lanyard" > "$work/server-$port.log" 2>&1) &
  server_pid=$!
  server_pids+=("$server_pid")
  for _ in $(seq 100); do
    "$build/lanyard-device" nonce --url "$base_url" --insecure >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "the server did not start:" >&2
  cat "$work/server-$port.log" >&2
  exit 1
}

register_device() {
  "$build/lanyard-device" init --dir "$device_dir" >/dev/null
  "$build/lanyard-device" write-records --dir "$device_dir" --devices "$work/state/devices" --keys "$work/state/keys" >/dev/null
}

# The record files (the device, its keys, the signing key) into the database,
# so that a server on either serves the same device with the same key.
copy_records_to_database() {
  # Run as root, the tool works as the owner of the state, which must not be root.
  [ "$(id -u)" != 0 ] || chown -R nobody: "$work/state"
  env PSSO_JWKSFILEPATH="$work/state/jwks.json" PSSO_DEVICEFILEPATH="$work/state/devices" \
    PSSO_KEYPATH="$work/state/keys" PSSO_NONCEPATH="$work/state/nonce" PSSO_ISSUER=idp.lanyard.test \
    "$build/lanyard-admin" --no-env-file store copy files "$database" --overwrite >/dev/null
}
