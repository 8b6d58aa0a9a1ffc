#!/usr/bin/env bash
# Installs what the server needs, builds it, and runs it in the foreground on
# a local default: plain HTTP on 127.0.0.1:8080, state under ./state, issuer
# "localhost:8080". Every setting can still be overridden from the caller's
# environment. Stop it with Ctrl-C (a graceful shutdown).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh run
cmake -S . -B build -G Ninja -DLANYARD_TESTS=OFF -DLANYARD_BENCH=OFF >/dev/null
ninja -C build lanyard

state=${LANYARD_STATE:-$PWD/state}
mkdir -p "$state"
export USE_HTTPS=${USE_HTTPS:-false}
export PSSO_ADDRESS=${PSSO_ADDRESS:-127.0.0.1:8080}
export PSSO_ISSUER=${PSSO_ISSUER:-localhost:8080}
export PSSO_JWKSFILEPATH=${PSSO_JWKSFILEPATH:-$state/jwks.json}
export PSSO_DEVICEFILEPATH=${PSSO_DEVICEFILEPATH:-$state/devices}
export PSSO_NONCEPATH=${PSSO_NONCEPATH:-$state/nonce}
export PSSO_KEYPATH=${PSSO_KEYPATH:-$state/keys}
echo "Serving on http://$PSSO_ADDRESS (state in $state)"
exec build/lanyard
