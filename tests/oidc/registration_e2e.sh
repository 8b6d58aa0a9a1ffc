#!/usr/bin/env bash
# A Mac registers through the real provider in a real browser, then logs in.
#
#   registration_e2e.sh <build dir> <ldap fixture dir> <oidc fixture dir> <output dir>
#
# The servers speak TLS with a certificate of the test's own, so the sign-in
# cookies carry Secure, and the provider (plain HTTP) is another site than
# the server: only SameSite=Lax cookies come back with its redirect.
#
# 1. Chromium (headless, driven by puppeteer-core) opens the server's
#    registration route, follows it to the test provider, signs in there
#    (screenshot of the sign-in page: <output dir>/provider-sign-in.png),
#    and the provider's redirect back to the redirect URI is taken over, as
#    the Platform SSO extension takes it over, and completed at the server's
#    registration route with the device's parameters in the same browser,
#    its own cookies going along.
#    A second account (bob) can take over neither that device id (with keys
#    of its own) nor its signing key id (under a device id of its own): both
#    are refused with 403, and the first device still logs in.
# 2. The device tool registers a second device with its loopback listener
#    (RFC 8252) while the browser signs in at the address the tool printed.
# Each device then logs in through the token endpoint against the test
# directory, and the tool checks the ID token's signature.
set -euo pipefail
build=$(cd "$1" && pwd) ldap=$2 oidc=$3 out=$4
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$out" && mkdir -p "$out"
issuer=$(cat "$oidc/issuer")
tool=$build/lanyard-device
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

fail() {
  echo "$1" >&2
  shift
  for log in "$@"; do echo "== $log" >&2; cat "$log" >&2 || true; done
  exit 1
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$out/tls.key" -out "$out/tls.crt" 2>/dev/null

# start_server <name> <redirect uri>: a server on a port of the system's
# choosing; afterwards base is its URL.
start_server() {
  local name=$1 port=
  mkdir -p "$out/$name"
  env USE_HTTPS=true PSSO_TLSCERTIFICATECHAINPATH="$out/tls.crt" PSSO_TLSPRIVATEKEYPATH="$out/tls.key" \
    PSSO_ADDRESS=127.0.0.1:0 LANYARD_PORT_FILE="$out/$name/port" PSSO_ISSUER=idp.lanyard.test \
    PSSO_JWKSFILEPATH="$out/$name/jwks.json" PSSO_DEVICEFILEPATH="$out/$name/devices" \
    PSSO_KEYPATH="$out/$name/keys" PSSO_NONCEPATH="$out/$name/nonce" \
    OIDCISSUER="$issuer" PSSO_CLIENT_ID=lanyard-post PSSO_CLIENT_SECRET=lanyard-post-secret \
    LANYARD_OIDC_TOKEN_AUTH=client_secret_post \
    PSSO_REDIRECT_URI="$2" PSSO_SCOPE=openid,profile \
    LANYARD_LDAP_URI="$(cat "$ldap/uri")" \
    LDAPTLS_CACERT="$ldap/ca.crt" LDAPTLS_CERT="$ldap/client.crt" LDAPTLS_KEY="$ldap/client.key" \
    "$build/lanyard" >"$out/$name/server.log" 2>&1 &
  pids+=($!)
  # Generous: the machine may be busy with other tests.
  for _ in $(seq 600); do
    [ -s "$out/$name/port" ] && port=$(cat "$out/$name/port") && break
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$port" ] || fail "the server did not start" "$out/$name/server.log"
  base=https://127.0.0.1:$port
  "$tool" nonce --url "$base" --cacert "$out/tls.crt" >/dev/null || fail "the server does not answer" "$out/$name/server.log"
}

login() {
  echo alice-correct-horse | "$tool" login --url "$1" --dir "$2" --cacert "$out/tls.crt" \
    --user uid=alice,dc=lanyard,dc=test --password-stdin
}

# 1. The browser registers. The redirect URI is never reached: the browser's
# navigation to it is taken over.
redirect=http://127.0.0.1/register
start_server browser "$redirect"
# device_params <device dir> [device id] [signing key's device dir]: the
# device parameters of a registration, as the Platform SSO extension sends
# them.
device_params() {
  node -e '
    const [dir, uuid, signer] = process.argv.slice(1);
    const fs = require("fs"), { execFileSync } = require("child_process");
    const id = JSON.parse(fs.readFileSync(`${dir}/device.json`)), sid = JSON.parse(fs.readFileSync(`${signer}/device.json`));
    const pub = (d, f) => execFileSync("openssl", ["pkey", "-in", `${d}/${f}`, "-pubout"]).toString();
    console.log(new URLSearchParams({ deviceUUID: uuid || id.device, deviceSigningKey: pub(signer, "signing-key.pem"),
      deviceEncryptionKey: pub(dir, "encryption-key.pem"), signKeyID: sid.signing_key_id,
      encKeyID: id.encryption_key_id }).toString());' "$1" "${2:-}" "${3:-$1}"
}

# register_in_browser <user> <device parameters> [screenshot]: the browser's
# sign-in and registration; prints the browser's result.
register_in_browser() {
  node "$here/browser_sign_in.mjs" --url "$base/register" --intercept "$redirect" --complete "$base/register" \
    --append "$2" --user "$1" --cacert "$out/tls.crt" ${3:+--screenshot "$3"}
}

"$tool" init --dir "$out/mac1" >/dev/null
params=$(device_params "$out/mac1")
result=$(register_in_browser alice "$params" "$out/provider-sign-in.png") \
  || fail "the browser's sign-in failed" "$out/browser/server.log"
echo "browser: $result"
case $result in
  *'"status":200'*"\"url\":\"$base/register?"*) ;;
  *) fail "registration in the browser failed" "$out/browser/server.log" ;;
esac
[ -s "$out/provider-sign-in.png" ] || fail "no screenshot"
ls "$out/browser/devices"/*.json >/dev/null
login "$base" "$out/mac1" | grep -q '"sub":"uid=alice,dc=lanyard,dc=test"' \
  || fail "login of the browser-registered device failed" "$out/browser/server.log"

"$tool" init --dir "$out/mac3" >/dev/null
mac1=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1])).device)' "$out/mac1/device.json")
mac3=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1])).device)' "$out/mac3/device.json")
for attempt in "$(device_params "$out/mac3" "$mac1")" "$(device_params "$out/mac3" "" "$out/mac1")"; do
  result=$(register_in_browser bob "$attempt") || fail "bob's sign-in failed" "$out/browser/server.log"
  echo "takeover by bob: $result"
  case $result in
    *'"status":403'*) ;;
    *) fail "a second account took over the first one's device" "$out/browser/server.log" ;;
  esac
done
grep -qx "device $mac1 is registered to another account" "$out/browser/server.log" \
  || fail "the refused device id was not logged" "$out/browser/server.log"
grep -q "^key id .* of device $mac3 belongs to device $mac1 of another account\$" "$out/browser/server.log" \
  || fail "the refused key id was not logged" "$out/browser/server.log"
[ ! -e "$out/browser/devices/$mac3.json" ] || fail "the refused registration wrote a device record"
login "$base" "$out/mac1" | grep -q '"sub":"uid=alice,dc=lanyard,dc=test"' \
  || fail "the first account's device no longer logs in" "$out/browser/server.log"

# 2. The device tool registers through its loopback listener, on a port that
# the system picked as free.
listen=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });')
start_server loopback "http://127.0.0.1:$listen/callback"
"$tool" init --dir "$out/mac2" >/dev/null
"$tool" register --url "$base" --dir "$out/mac2" --cacert "$out/tls.crt" --listen --timeout 120 >"$out/register.out" 2>"$out/register.err" &
register_pid=$!
pids+=($register_pid)
for _ in $(seq 600); do grep -q '^http' "$out/register.err" 2>/dev/null && break; sleep 0.1; done
authorization=$(grep -m1 '^http' "$out/register.err") || fail "the device tool printed no sign-in address" "$out/register.err"
node "$here/browser_sign_in.mjs" --url "$authorization" --user alice >/dev/null \
  || fail "the browser's sign-in for the device tool failed" "$out/register.err"
wait "$register_pid" || fail "the device tool's registration failed" "$out/register.err" "$out/loopback/server.log"
grep -q '"registered":true' "$out/register.out" || fail "the device tool reported no registration" "$out/register.out"
login "$base" "$out/mac2" | grep -q '"sub":"uid=alice,dc=lanyard,dc=test"' \
  || fail "login of the tool-registered device failed" "$out/loopback/server.log"
echo "registered in the browser and with the loopback listener; both devices logged in; no takeover by another account"
