#!/usr/bin/env bash
# A throwaway OpenLDAP directory for the tests: LDAPS on a loopback port, a
# server certificate from a test CA, client certificates required.
#
#   tests/ldap/slapd.sh start <dir> <uri>   e.g. ldaps://127.0.0.1:6636
#   tests/ldap/slapd.sh stop <dir>
#
# start wipes <dir>, makes the CA, the server and client certificates and the
# directory in it, starts slapd and returns once slapd answers; stop ends that
# slapd by the process id kept in <dir>/slapd.pid. Clients point ldapsearch at
# it with LDAPTLS_CACERT=<dir>/ca.crt, LDAPTLS_CERT=<dir>/client.crt and
# LDAPTLS_KEY=<dir>/client.key. Nothing under /etc/ldap is read but the
# schema files that the slapd package ships.
#
# The users and passwords (the tests rely on them):
#   uid=alice,dc=lanyard,dc=test      "alice-correct-horse"
#   uid=bob,dc=lanyard,dc=test        "bob-secret" followed by a line feed
#   cn=Carol Jones,dc=lanyard,dc=test "carol secret, with blanks"
# Each has a search base "dc=" + its name, which the login check searches.
set -euo pipefail

usage() { echo "usage: $0 start <dir> <ldaps://127.0.0.1:port> | stop <dir>" >&2; exit 2; }

stop() {
  local dir=$1 pid
  [ -f "$dir/slapd.pid" ] || return 0
  pid=$(cat "$dir/slapd.pid")
  if kill "$pid" 2>/dev/null; then
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$dir/slapd.pid"
}

make_certificates() {
  local dir=$1
  cd "$dir"
  local ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
  openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.crt -days 2 \
    -subj "/CN=Lanyard Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  for who in server client; do
    openssl req -new "${ec[@]}" -keyout $who.key -out $who.csr \
      -subj "/CN=lanyard test $who" 2>/dev/null
  done
  printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=serverAuth" "subjectAltName=IP:127.0.0.1,DNS:localhost" > server.ext
  printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=clientAuth" > client.ext
  for who in server client; do
    openssl x509 -req -in $who.csr -CA ca.crt -CAkey ca.key -CAcreateserial \
      -days 2 -extfile $who.ext -out $who.crt 2>/dev/null
  done
  chmod 600 ./*.key
  cd - >/dev/null
}

write_config() {
  local dir=$1
  cat > "$dir/slapd.conf" <<CONF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
modulepath /usr/lib/ldap
moduleload back_mdb
pidfile "$dir/slapd.pid"
argsfile "$dir/slapd.args"
TLSCACertificateFile "$dir/ca.crt"
TLSCertificateFile "$dir/server.crt"
TLSCertificateKeyFile "$dir/server.key"
TLSVerifyClient demand

database mdb
suffix "dc=lanyard,dc=test"
directory "$dir/db"
maxsize 16777216
access to attrs=userPassword by anonymous auth by * none
access to * by * read
CONF
  # Passwords in base64 so that the exact bytes, a final line feed included,
  # are stored.
  b64() { printf '%s' "$1" | base64 -w0; }
  cat > "$dir/entries.ldif" <<LDIF
dn: dc=lanyard,dc=test
objectClass: domain
dc: lanyard

dn: uid=alice,dc=lanyard,dc=test
objectClass: account
objectClass: simpleSecurityObject
uid: alice
userPassword:: $(b64 alice-correct-horse)

dn: uid=bob,dc=lanyard,dc=test
objectClass: account
objectClass: simpleSecurityObject
uid: bob
userPassword:: $(b64 $'bob-secret\n')

dn: cn=Carol Jones,dc=lanyard,dc=test
objectClass: person
cn: Carol Jones
sn: Jones
userPassword:: $(b64 'carol secret, with blanks')

dn: dc=uid\=alice,dc=lanyard,dc=test
objectClass: domain
dc: uid=alice

dn: dc=uid\=bob,dc=lanyard,dc=test
objectClass: domain
dc: uid=bob

dn: dc=cn\=Carol Jones,dc=lanyard,dc=test
objectClass: domain
dc: cn=Carol Jones
LDIF
}

start() {
  local dir=$1 uri=$2
  stop "$dir"
  rm -rf "$dir"
  mkdir -p "$dir/db"
  dir=$(cd "$dir" && pwd)
  make_certificates "$dir"
  write_config "$dir"
  slapadd -q -f "$dir/slapd.conf" -l "$dir/entries.ldif" > "$dir/slapadd.log" 2>&1 ||
    { cat "$dir/slapadd.log" >&2; exit 1; }
  # slapd detaches and writes slapd.pid itself once it is set up.
  slapd -f "$dir/slapd.conf" -h "$uri/" </dev/null > "$dir/slapd.log" 2>&1 ||
    { cat "$dir/slapd.log" >&2; exit 1; }
  for _ in $(seq 100); do
    if LDAPTLS_CACERT="$dir/ca.crt" LDAPTLS_CERT="$dir/client.crt" LDAPTLS_KEY="$dir/client.key" \
       ldapsearch -x -LLL -H "$uri" -b dc=lanyard,dc=test -s base dn >/dev/null 2>&1; then
      echo "slapd $(cat "$dir/slapd.pid") answers at $uri"
      return 0
    fi
    sleep 0.1
  done
  echo "slapd did not answer at $uri" >&2
  stop "$dir"
  exit 1
}

case "${1:-}" in
  start) [ $# -eq 3 ] || usage; start "$2" "$3" ;;
  stop) [ $# -eq 2 ] || usage; stop "$2" ;;
  *) usage ;;
esac
