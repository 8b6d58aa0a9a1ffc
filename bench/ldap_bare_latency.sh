#!/usr/bin/env bash
# Median wall time of one bare password check: the same ldapsearch command
# line that the server runs, straight from the shell, for the test user with
# the right password. The baseline for the login latency through the server.
#
#   bench/ldap_bare_latency.sh <directory dir> <uri> [runs]
#
# <directory dir> is a directory made by tests/ldap/slapd.sh start; prints
# "bare ldapsearch median_ms=<ms> runs=<n>".
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 <directory dir> <uri> [runs]" >&2; exit 2; }
dir=$1 uri=$2 runs=${3:-200}
user=uid=alice,dc=lanyard,dc=test
export LDAPTLS_CACERT=$dir/ca.crt LDAPTLS_CERT=$dir/client.crt LDAPTLS_KEY=$dir/client.key

# The password comes from a file, as it does through /dev/stdin in the
# server, and the clock is the shell's own, so that only ldapsearch is timed.
password_file=$(mktemp)
trap 'rm -f "$password_file"' EXIT
printf '%s' alice-correct-horse > "$password_file"
times=()
for _ in $(seq "$runs"); do
  start=${EPOCHREALTIME/./}
  /usr/bin/ldapsearch -LLL -H "$uri" -b "dc=$user" -D "$user" -y "$password_file" >/dev/null
  end=${EPOCHREALTIME/./}
  times+=($(( (end - start) * 1000 )))
done
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
awk -v ns="$median" -v n="$runs" 'BEGIN { printf "bare ldapsearch median_ms=%.2f runs=%d\n", ns / 1e6, n }'
