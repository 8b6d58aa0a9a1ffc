#!/usr/bin/env bash
# The Debian package on this machine, as an admin meets it: lintian's policy
# checks, dpkg -i, the unit checked by systemd-analyze, the installed server
# started as psso with an
# environment file of the test's (this machine runs no systemd), its
# documents and a login against a throwaway slapd (and the test OpenID
# provider, which it discovers at start), lanyard-admin on the
# registered device, SIGINT, and dpkg --purge leaving nothing behind but the
# psso user, which Debian keeps.
#
#   tests/package/install_test.sh <lanyard_*.deb>
#
# Needs root and a machine without another lanyard package or /var/psso;
# changes the package database, so callers serialise it with other package
# work. Stops what it starts by process id and purges the package also when
# it fails.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 <lanyard_*.deb>" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "$0: needs root" >&2; exit 2; }
deb=$(realpath "$1")
src=$(cd "$(dirname "$0")/../.." && pwd)

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "-- $*"; }

if dpkg-query -W -f='${Status}' lanyard 2>/dev/null | grep -qv 'not-installed'; then
  fail "a lanyard package is already on this machine"
fi
[ ! -e /var/psso ] || fail "/var/psso exists already"

tmp=$(mktemp -d)
chmod 755 "$tmp"
server_pid=
cleanup() {
  [ -z "$server_pid" ] || kill -KILL "$server_pid" 2>/dev/null || true
  "$src/tests/ldap/slapd.sh" stop "$tmp/ldap" || true
  "$src/tests/oidc/provider.sh" stop "$tmp/oidc" || true
  dpkg-query -W -f='${Status}' lanyard 2>/dev/null | grep -qv 'not-installed' &&
    dpkg --purge lanyard >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# Everything below these roots that the package or its scripts may touch,
# without the package manager's own books and logs.
snapshot() {
  find /etc /usr /lib /var -xdev \
    \( -path /var/lib/dpkg -o -path /var/log -o -path /var/cache -o -path /var/lib/apt \
       -o -path /var/tmp -o -path /var/mail -o -path /var/spool \) -prune -o -print | sort
}

step "lintian"
# Debian's policy checks: no errors (warnings are for the maintainers).
lintian --fail-on error --tag-display-limit 0 "$deb" > "$tmp/lintian.log" 2>&1 ||
  { cat "$tmp/lintian.log"; fail "lintian"; }

step "install"
snapshot > "$tmp/before"
dpkg -i "$deb" > "$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg -i"; }
for f in /usr/sbin/lanyard /usr/sbin/lanyard-admin /usr/bin/lanyard-device; do
  [ -x "$f" ] || fail "$f is not installed"
done
getent passwd psso >/dev/null || fail "no psso user"
[ "$(stat -c '%a %U %G' /var/psso)" = "750 psso psso" ] || fail "/var/psso is $(stat -c '%a %U %G' /var/psso)"
[ "$(stat -c '%a %U' /etc/lanyard/lanyard.env)" = "600 root" ] || fail "lanyard.env mode"
dpkg-query -W -f='${Conffiles}\n' lanyard | grep -q '^ /etc/lanyard/lanyard.env ' || fail "lanyard.env is no conffile"
depends=$(dpkg-query -W -f='${Depends}' lanyard)
for dep in libssl3 libcurl4 libboost-json1.81.0 libboost-url1.81.0 ldap-utils adduser; do
  [[ ", $depends," == *", $dep"[\ ,]* ]] || fail "Depends lacks $dep: $depends"
done
# Every setting the operations guide lists stands in the shipped file with its default.
"$src/tests/package/env_file_test.sh" "$src/docs/operations.md" /etc/lanyard/lanyard.env

step "systemd-analyze verify"
unit=/lib/systemd/system/lanyard.service
systemd-analyze verify "$unit" > "$tmp/verify.log" 2>&1 || { cat "$tmp/verify.log"; fail "systemd-analyze verify"; }
! grep -q 'lanyard' "$tmp/verify.log" || { cat "$tmp/verify.log"; fail "systemd-analyze warns about the unit"; }
for line in KillSignal=SIGINT TimeoutStopSec=35 User=psso EnvironmentFile=/etc/lanyard/lanyard.env \
            AmbientCapabilities=CAP_NET_BIND_SERVICE ReadWritePaths=/var/psso \
            SystemCallFilter=@system-service ProtectSystem=strict NoNewPrivileges=yes; do
  grep -qx "$line" "$unit" || fail "the unit lacks $line"
done

step "directory, OpenID provider and TLS files"
# The server discovers its provider at start: the test one (needs
# npm ci --prefix tests/oidc), with a client it knows.
"$src/tests/oidc/provider.sh" start "$tmp/oidc"
"$src/tests/ldap/slapd.sh" start "$tmp/ldap" >/dev/null
ldap_uri=$(cat "$tmp/ldap/uri")
install -m 0600 -o psso -g psso "$tmp/ldap/client.key" /var/psso/ldap_private.key
install -m 0600 -o psso -g psso "$tmp/ldap/client.crt" /var/psso/ldap_certificates.crt
install -m 0644 "$tmp/ldap/ca.crt" "$tmp/ldap-ca.crt"
mkdir -m 0755 "$tmp/tls"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost \
  -addext subjectAltName=IP:127.0.0.1,DNS:localhost \
  -keyout "$tmp/tls/privkey.pem" -out "$tmp/tls/fullchain.pem" 2>/dev/null
chown psso:psso "$tmp/tls/privkey.pem"
chmod 0600 "$tmp/tls/privkey.pem"

# Both listeners take ports the system chooses: the server writes its port to
# a file, the admin listener names its port in the log.
install -d -m 0755 -o psso -g psso "$tmp/run"
issuer=lanyard.package.test
cat > "$tmp/lanyard.env" <<ENV
# The test's settings; the rest keep their defaults (state in /var/psso).
PSSO_ISSUER=$issuer
PSSO_ADDRESS=127.0.0.1:0
LANYARD_PORT_FILE=$tmp/run/port
PSSO_TLSPRIVATEKEYPATH=$tmp/tls/privkey.pem
PSSO_TLSCERTIFICATECHAINPATH=$tmp/tls/fullchain.pem
LANYARD_LDAP_URI=$ldap_uri
LDAPTLS_CACERT=$tmp/ldap-ca.crt
OIDCISSUER=$(cat "$tmp/oidc/issuer")
PSSO_CLIENT_ID=lanyard-basic
PSSO_CLIENT_SECRET=lanyard-basic-secret
LANYARD_ADMIN_ADDRESS=127.0.0.1:0
LANYARD_AUDIT_LOG=/var/log/lanyard/audit.log
ENV
# As the unit's LogsDirectory= makes it.
install -d -m 0750 -o psso -g psso /var/log/lanyard

# As the unit runs it: user psso, no new privileges, no capabilities, umask
# 0027, the environment file's settings only (its values hold no blanks).
as_psso=(setpriv --reuid=psso --regid=psso --init-groups --no-new-privs --bounding-set=-all
         env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin)

step "start as psso"
# shellcheck disable=SC2046 # one setting a word
(umask 0027; exec "${as_psso[@]}" $(grep -v '^#' "$tmp/lanyard.env") /usr/sbin/lanyard) \
  > "$tmp/server.out" 2> "$tmp/server.err" &
server_pid=$!
admin_port=
for _ in $(seq 100); do
  admin_port=$(sed -n 's/^.* Admin listener is listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$tmp/server.err")
  [ -s "$tmp/run/port" ] && [ -n "$admin_port" ] &&
    curl -s -o /dev/null --cacert "$tmp/tls/fullchain.pem" "https://127.0.0.1:$(cat "$tmp/run/port")/nonce" && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$tmp/server.out" "$tmp/server.err"; fail "the server ended"; }
  sleep 0.1
done
[ -n "$admin_port" ] || { cat "$tmp/server.out" "$tmp/server.err"; fail "the admin listener named no port"; }
base=https://127.0.0.1:$(cat "$tmp/run/port")
[ "$(stat -c '%a %U' /var/psso/jwks.json)" = "600 psso" ] || fail "key record $(stat -c '%a %U' /var/psso/jwks.json)"
health=
for _ in $(seq 50); do
  health=$(curl -s "http://127.0.0.1:$admin_port/healthz") && break
  sleep 0.1
done
[ "$health" = ok ] || fail "healthz said: $health"

step "documents"
kid=$(sed -n 's/.*"KID":"\([^"]*\)".*/\1/p' /var/psso/jwks.json)
jwks=$(curl -sf --cacert "$tmp/tls/fullchain.pem" "$base/.well-known/jwks.json")
[[ $jwks == '{"keys":[{"kty":"EC","use":"sig","crv":"P-256","kid":"'"$kid"'",'* ]] || fail "key set: $jwks"
aasa=$(curl -sf --cacert "$tmp/tls/fullchain.pem" "$base/.well-known/apple-app-site-association")
[[ $aasa == '{"authsrv":{"apps":["'* ]] || fail "association document: $aasa"

step "login against the directory"
lanyard-device init --dir "$tmp/mac" >/dev/null
chown -R psso:psso "$tmp/mac"
"${as_psso[@]}" lanyard-device write-records --dir "$tmp/mac" --devices /var/psso/devices --keys /var/psso/keys >/dev/null
login() {
  printf '%s\n' "$1" | lanyard-device login --url "$base" --cacert "$tmp/tls/fullchain.pem" \
    --dir "$tmp/mac" --user uid=alice,dc=lanyard,dc=test --password-stdin
}
login alice-correct-horse > "$tmp/login.json" || { cat "$tmp/server.out"; fail "login"; }
grep -q '"iss":"'"$issuer"'"' "$tmp/login.json" || fail "ID token: $(cat "$tmp/login.json")"
status=0; login wrong-password > /dev/null 2>&1 || status=$?
[ "$status" -eq 5 ] || fail "a wrong password gave status $status, not 5"
grep -qF "$ldap_uri" "$tmp/server.out" || fail "the directory setting was not used"
metrics=$(curl -sf "http://127.0.0.1:$admin_port/metrics")
for series in 'lanyard_logins_total{result="ok"} 1' 'lanyard_logins_total{result="wrong_password"} 1'; do
  grep -qxF "$series" <<< "$metrics" || fail "metrics lack $series"
done

step "lanyard-admin"
# Run as root, it reads the settings file given and works as psso.
admin() { lanyard-admin --env-file "$tmp/lanyard.env" "$@"; }
device=$(basename "$(ls /var/psso/devices/*.json)" .json)
admin devices list | grep -q "^$device " || fail "devices list: $(admin devices list)"
admin key status | grep -qx "signing"$'\t'"$kid"$'\t'"/var/psso/jwks.json" || fail "key status: $(admin key status)"
admin key rotate > /dev/null || fail "key rotate"
[ "$(stat -c '%a %U' /var/psso/jwks.json.next)" = "600 psso" ] || fail "staged key $(stat -c '%a %U' /var/psso/jwks.json.next)"
status=0; admin key activate --url "$base/.well-known/jwks.json" --cacert "$tmp/tls/fullchain.pem" > "$tmp/activate" 2>&1 || status=$?
[ "$status" -eq 4 ] || fail "key activate before a restart gave status $status, not 4: $(cat "$tmp/activate")"
admin devices revoke "$device" > "$tmp/revoked" || fail "devices revoke"
[ "$(grep -c '^removed /var/psso/' "$tmp/revoked")" -eq 3 ] || fail "revoke said: $(cat "$tmp/revoked")"
status=0; login alice-correct-horse > /dev/null 2>&1 || status=$?
[ "$status" -eq 5 ] || fail "a revoked device's login gave status $status, not 5"

step "audit log"
# The server's lines and lanyard-admin's, in one file the server made.
audit=/var/log/lanyard/audit.log
[ "$(stat -c '%a %U' "$audit")" = "640 psso" ] || fail "audit log $(stat -c '%a %U' "$audit")"
events=$(sed -n 's/.*"event":"\([a-z_]*\)","result":"\([a-z_]*\)".*"device_id":"\([^"]*\)".*/\1 \2 \3/p' "$audit")
expected="login ok $device
login wrong_password $device
revocation ok $device
login unknown_key "
[ "$events" = "$expected" ] || fail "audit log: $(cat "$audit")"
! grep -q 'alice-correct-horse\|wrong-password' "$audit" || fail "a password in the audit log"

step "stop with SIGINT"
kill -INT "$server_pid"
status=0; wait "$server_pid" || status=$?
server_pid=
[ "$status" -eq 0 ] || { cat "$tmp/server.err"; fail "the server ended with status $status"; }
grep -q 'Server is shutting down due to interrupt' "$tmp/server.err" || fail "no shutdown line"

step "purge"
"$src/tests/ldap/slapd.sh" stop "$tmp/ldap"
"$src/tests/oidc/provider.sh" stop "$tmp/oidc"
dpkg --purge lanyard > "$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg --purge"; }
dpkg-query -W -f='${Status}' lanyard 2>/dev/null | grep -q 'not-installed' ||
  [ -z "$(dpkg-query -W -f='${Status}' lanyard 2>/dev/null)" ] || fail "the package is still known to dpkg"
getent passwd psso >/dev/null || fail "the psso user went, which Debian keeps"
snapshot > "$tmp/after"
# The account files change once, when psso is made; nothing else may differ.
left=$(comm -13 "$tmp/before" "$tmp/after" | grep -vxE '/etc/(passwd|group|shadow|gshadow)-?|/etc/\.pwd\.lock' || true)
gone=$(comm -23 "$tmp/before" "$tmp/after" || true)
[ -z "$left" ] || fail "left behind: $left"
[ -z "$gone" ] || fail "removed: $gone"
[ ! -e /var/log/lanyard ] || fail "left behind: /var/log/lanyard"
echo "package install test passed"
