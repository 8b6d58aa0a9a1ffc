#!/usr/bin/env bash
# The test OpenID provider (provider.mjs) as a CTest fixture.
#
#   tests/oidc/provider.sh start <dir>   starts it on a free loopback port
#   tests/oidc/provider.sh stop <dir>    stops it by its process id
#
# start returns once the provider serves; its issuer URL is then in
# <dir>/issuer, its process id in <dir>/provider.pid, its output in
# <dir>/provider.log. Needs `npm ci --prefix tests/oidc` first.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

stop() {
  local dir=$1 pid
  [ -f "$dir/provider.pid" ] || return 0
  pid=$(cat "$dir/provider.pid")
  if kill "$pid" 2>/dev/null; then
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$dir/provider.pid" "$dir/issuer"
}

case ${1:-} in
  start)
    dir=$2
    mkdir -p "$dir"
    stop "$dir"
    [ -d "$here/node_modules/oidc-provider" ] || { echo "run: npm ci --prefix tests/oidc" >&2; exit 1; }
    setsid node "$here/provider.mjs" --port 0 --issuer-file "$dir/issuer" >"$dir/provider.log" 2>&1 </dev/null &
    echo $! >"$dir/provider.pid"
    for _ in $(seq 300); do
      [ -s "$dir/issuer" ] && exit 0
      kill -0 "$(cat "$dir/provider.pid")" 2>/dev/null || break
      sleep 0.1
    done
    cat "$dir/provider.log" >&2
    stop "$dir"
    exit 1
    ;;
  stop) stop "$2" ;;
  *) echo "usage: $0 start|stop <dir>" >&2; exit 2 ;;
esac
