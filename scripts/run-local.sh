#!/usr/bin/env bash
# The local development stack: installs what it needs, builds the server and
# runs it in the foreground beside a test OpenID provider and a test LDAP
# directory with one user, all on loopback:
#
#   server     plain HTTP on 127.0.0.1:8080, state under ./state, issuer
#              "localhost:8080", registration redirect back to /register
#   provider   npm oidc-provider (tests/oidc/provider.mjs) on 127.0.0.1:8081,
#              development login: any name, any password
#   directory  slapd (tests/ldap/slapd.sh) over LDAPS, on a loopback port
#              it chooses (printed below)
#   database   with --postgres only: the records in a throwaway PostgreSQL
#              cluster (tests/postgres/postgres.sh) under ./state/postgres,
#              in place of the record files; a fresh one each run
#
#   scripts/run-local.sh [--postgres]
#
# Every setting can still be overridden from the caller's environment.
# Ctrl-C stops the server gracefully and then the provider and directory.
set -euo pipefail
postgres=
case ${1:-} in
  --postgres) postgres=1 ;;
  "") ;;
  *) echo "usage: $0 [--postgres]" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."
root=$PWD
scripts/install-deps.sh local
npm ci --prefix tests/oidc --no-audit --no-fund --loglevel=error
cmake -S . -B build -G Ninja >/dev/null
ninja -C build lanyard lanyard-device

state=${LANYARD_STATE:-$root/state}
mkdir -p "$state"
provider_pid=
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$provider_pid" ]; then kill "$provider_pid" 2>/dev/null || true; wait "$provider_pid" 2>/dev/null || true; fi
  tests/ldap/slapd.sh stop "$state/ldap" || true
  if [ -n "$postgres" ]; then tests/postgres/postgres.sh stop "$state/postgres" || true; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

tests/ldap/slapd.sh start "$state/ldap"
if [ -n "$postgres" ]; then
  tests/postgres/postgres.sh start "$state/postgres"
  LANYARD_STORE=$(cat "$state/postgres/uri")
  export LANYARD_STORE
fi
rm -f "$state/issuer"
node tests/oidc/provider.mjs --port 8081 --issuer-file "$state/issuer" >"$state/provider.log" 2>&1 &
provider_pid=$!
for _ in $(seq 100); do [ -s "$state/issuer" ] && break; sleep 0.1; done
[ -s "$state/issuer" ] || { cat "$state/provider.log" >&2; exit 1; }

export USE_HTTPS=${USE_HTTPS:-false}
export PSSO_ADDRESS=${PSSO_ADDRESS:-127.0.0.1:8080}
export PSSO_ISSUER=${PSSO_ISSUER:-localhost:8080}
export PSSO_JWKSFILEPATH=${PSSO_JWKSFILEPATH:-$state/jwks.json}
export PSSO_DEVICEFILEPATH=${PSSO_DEVICEFILEPATH:-$state/devices}
export PSSO_NONCEPATH=${PSSO_NONCEPATH:-$state/nonce}
export PSSO_KEYPATH=${PSSO_KEYPATH:-$state/keys}
export OIDCISSUER=${OIDCISSUER:-$(cat "$state/issuer")}
export PSSO_CLIENT_ID=${PSSO_CLIENT_ID:-lanyard-basic}
export PSSO_CLIENT_SECRET=${PSSO_CLIENT_SECRET:-lanyard-basic-secret}
export PSSO_REDIRECT_URI=${PSSO_REDIRECT_URI:-http://127.0.0.1:8080/register}
export PSSO_SCOPE=${PSSO_SCOPE:-openid}
LANYARD_LDAP_URI=$(cat "$state/ldap/uri")
export LANYARD_LDAP_URI
export LDAPTLS_CACERT=$state/ldap/ca.crt
export LDAPTLS_CERT=${LDAPTLS_CERT:-$state/ldap/client.crt}
export LDAPTLS_KEY=${LDAPTLS_KEY:-$state/ldap/client.key}

records="files in $state"
[ -z "$postgres" ] || records="PostgreSQL in $state/postgres"
cat <<INFO
Lanyard      http://$PSSO_ADDRESS (state in $state)
OpenID       $OIDCISSUER (sign in with any name and password)
Directory    $LANYARD_LDAP_URI
  user       uid=alice,dc=lanyard,dc=test
  password   alice-correct-horse
Records      $records
Ctrl-C stops them all.
INFO
# In the foreground, so that Ctrl-C reaches it (a background job of a
# script would ignore SIGINT) and it shuts down gracefully before the rest.
build/lanyard || true
