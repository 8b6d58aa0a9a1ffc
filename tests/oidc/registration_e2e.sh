#!/usr/bin/env bash
# A Mac registers through the real provider in a real browser, then logs in.
#
#   registration_e2e.sh <build dir> <ldap fixture dir> <oidc fixture dir> <output dir>
#
# 1. Chromium (headless, driven by puppeteer-core) opens the server's
#    registration route, follows it to the test provider, signs in there
#    (screenshot of the sign-in page: <output dir>/provider-sign-in.png),
#    and the provider's redirect back is taken over and completed with the
#    device's parameters in the same browser, its own cookies going along.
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

free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}

# start_server <name> <port> <redirect uri>
start_server() {
  local name=$1 port=$2
  mkdir -p "$out/$name"
  env USE_HTTPS=false PSSO_ADDRESS=127.0.0.1:$port PSSO_ISSUER=idp.lanyard.test \
    PSSO_JWKSFILEPATH="$out/$name/jwks.json" PSSO_DEVICEFILEPATH="$out/$name/devices" \
    PSSO_KEYPATH="$out/$name/keys" PSSO_NONCEPATH="$out/$name/nonce" \
    OIDCISSUER="$issuer" PSSO_CLIENT_ID=lanyard-post PSSO_CLIENT_SECRET=lanyard-post-secret \
    PSSO_REDIRECT_URI="$3" \
    LDAPTLS_CACERT="$ldap/ca.crt" LDAPTLS_CERT="$ldap/client.crt" LDAPTLS_KEY="$ldap/client.key" \
    "$build/lanyard" >"$out/$name/server.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    "$tool" nonce --url "http://127.0.0.1:$port" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  cat "$out/$name/server.log" >&2
  exit 1
}

login() {
  echo alice-correct-horse | "$tool" login --url "$1" --dir "$2" --user uid=alice,dc=lanyard,dc=test --password-stdin
}

# 1. The browser registers.
port=$(free_port)
base=http://127.0.0.1:$port
start_server browser "$port" "$base/register"
"$tool" init --dir "$out/mac1" >/dev/null
params=$(node -e '
  const [dir] = process.argv.slice(1);
  const fs = require("fs"), { execFileSync } = require("child_process");
  const id = JSON.parse(fs.readFileSync(`${dir}/device.json`));
  const pub = (f) => execFileSync("openssl", ["pkey", "-in", `${dir}/${f}`, "-pubout"]).toString();
  console.log(new URLSearchParams({ deviceUUID: id.device, deviceSigningKey: pub("signing-key.pem"),
    deviceEncryptionKey: pub("encryption-key.pem"), signKeyID: id.signing_key_id,
    encKeyID: id.encryption_key_id }).toString());' "$out/mac1")
result=$(node "$here/browser_sign_in.mjs" --url "$base/register" --intercept "$base/register" \
  --append "$params" --screenshot "$out/provider-sign-in.png" --user alice)
echo "browser: $result"
case $result in *'"status":200'*) ;; *) echo "registration in the browser failed" >&2; cat "$out/browser/server.log" >&2; exit 1 ;; esac
[ -s "$out/provider-sign-in.png" ] || { echo "no screenshot" >&2; exit 1; }
ls "$out/browser/devices"/*.json >/dev/null
login "$base" "$out/mac1" | grep -q '"sub":"uid=alice,dc=lanyard,dc=test"' \
  || { echo "login of the browser-registered device failed" >&2; cat "$out/browser/server.log" >&2; exit 1; }

# 2. The device tool registers through its loopback listener.
port=$(free_port) listen=$(free_port)
base=http://127.0.0.1:$port
start_server loopback "$port" "http://127.0.0.1:$listen/callback"
"$tool" init --dir "$out/mac2" >/dev/null
"$tool" register --url "$base" --dir "$out/mac2" --listen --timeout 60 >"$out/register.out" 2>"$out/register.err" &
register_pid=$!
for _ in $(seq 100); do grep -q '^http' "$out/register.err" 2>/dev/null && break; sleep 0.1; done
authorization=$(grep -m1 '^http' "$out/register.err")
node "$here/browser_sign_in.mjs" --url "$authorization" --user alice >/dev/null
wait "$register_pid" || { echo "the device tool's registration failed:" >&2; cat "$out/register.err" >&2; exit 1; }
grep -q '"registered":true' "$out/register.out"
login "$base" "$out/mac2" | grep -q '"sub":"uid=alice,dc=lanyard,dc=test"' \
  || { echo "login of the tool-registered device failed" >&2; cat "$out/loopback/server.log" >&2; exit 1; }
echo "1 passed, 0 failed"
