#!/usr/bin/env bash
# A throwaway OpenLDAP directory for the tests: LDAPS on a loopback port, a
# server certificate from a test CA, client certificates required.
#
#   tests/ldap/slapd.sh start <dir>
#   tests/ldap/slapd.sh exec <dir> <command> [<argument>...]
#   tests/ldap/slapd.sh stop <dir>
#
# start wipes <dir>, makes the CA, the server and client certificates and the
# directory in it, and starts slapd on a free loopback port below the
# system's ephemeral range (where no port-0 listener lands). It returns once
# that slapd holds the port and answers there with the new CA's certificate,
# and writes its URI, ldaps://127.0.0.1:<port>, to <dir>/uri; a port taken
# meanwhile costs a retry on another. exec runs a command pointed at the
# directory: LANYARD_LDAP_URI from <dir>/uri, LDAPTLS_CACERT=<dir>/ca.crt,
# LDAPTLS_CERT=<dir>/client.crt and LDAPTLS_KEY=<dir>/client.key. stop ends
# the slapd by the process id kept in <dir>/slapd.pid. Nothing under
# /etc/ldap is read but the schema files that the slapd package ships.
#
# The users and passwords (the tests rely on them):
#   uid=alice,dc=lanyard,dc=test      "alice-correct-horse"
#   uid=bob,dc=lanyard,dc=test        "bob-secret" followed by a line feed
#   cn=Carol Jones,dc=lanyard,dc=test "carol secret, with blanks"
#   cn=admin,dc=lanyard,dc=test       "directory-admin" (the root: no entry)
# Each user has a search base "dc=" + its name, which the login check
# searches. The memberof overlay keeps each user's memberOf; the groups
# (groupOfNames under ou=groups,dc=lanyard,dc=test) are added once slapd
# runs, so that the overlay writes them:
#   alice: software-install, Admins, "Smith, Family", "Gruppe Ü", staff and
#          g000 to g119; not outer, whose member is the group staff
#   bob:   staff
#   carol: none (no memberOf at all)
set -euo pipefail

usage() { echo "usage: $0 start <dir> | exec <dir> <command> [<argument>...] | stop <dir>" >&2; exit 2; }

stop() {
  local dir=$1 pid
  rm -f "$dir/uri"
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
moduleload memberof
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
rootdn "cn=admin,dc=lanyard,dc=test"
rootpw directory-admin
overlay memberof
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

# The groups, added through slapd so that the memberof overlay fills in the
# members' memberOf.
add_groups() {
  local dir=$1 uri=$2 base=dc=lanyard,dc=test i
  {
    printf 'dn: ou=groups,%s\nobjectClass: organizationalUnit\nou: groups\n\n' "$base"
    group() {  # <rdn value as LDIF dn text> <member DN>...
      printf 'dn: cn=%s,ou=groups,%s\nobjectClass: groupOfNames\n' "$1" "$base"
      shift
      for member in "$@"; do printf 'member: %s\n' "$member"; done
      printf '\n'
    }
    group software-install "uid=alice,$base"
    group Admins "uid=alice,$base"
    group 'Smith\, Family' "uid=alice,$base"
    group staff "uid=alice,$base" "uid=bob,$base"
    group outer "cn=staff,ou=groups,$base"
    for i in $(seq -f '%03g' 0 119); do group "g$i" "uid=alice,$base"; done
    printf 'dn:: %s\nobjectClass: groupOfNames\nmember: uid=alice,%s\n\n' \
      "$(printf 'cn=Gruppe \303\234,ou=groups,%s' "$base" | base64 -w0)" "$base"
  } > "$dir/groups.ldif"
  LDAPTLS_CACERT="$dir/ca.crt" LDAPTLS_CERT="$dir/client.crt" LDAPTLS_KEY="$dir/client.key" \
    ldapadd -x -H "$uri" -D "cn=admin,$base" -w directory-admin -f "$dir/groups.ldif" >"$dir/ldapadd.log" 2>&1 ||
    { cat "$dir/ldapadd.log" >&2; return 1; }
}

# Whether process $1 holds a socket listening on 127.0.0.1 port $2.
holds_port() {
  local pid=$1 port=$2 inodes
  inodes=$(find "/proc/$pid/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null | tr -dc '0-9\n')
  [ -n "$inodes" ] || return 1
  awk -v local_address="$(printf '0100007F:%04X' "$port")" -v inodes="$inodes" '
    BEGIN { n = split(inodes, list, "\n"); for (i = 1; i <= n; i++) ours[list[i]] = 1 }
    $2 == local_address && $4 == "0A" && ($10 in ours) { found = 1 }
    END { exit !found }' /proc/net/tcp
}

answers() {
  local dir=$1 uri=$2
  LDAPTLS_CACERT="$dir/ca.crt" LDAPTLS_CERT="$dir/client.crt" LDAPTLS_KEY="$dir/client.key" \
    ldapsearch -x -LLL -H "$uri" -b dc=lanyard,dc=test -s base dn >/dev/null 2>&1
}

# Starts slapd on $2 and waits until it holds the port and answers there.
try_port() {
  local dir=$1 port=$2 uri=ldaps://127.0.0.1:$2 pid
  rm -f "$dir/slapd.pid"
  # slapd binds its listener before it detaches (a port in use ends it with
  # an error) and writes slapd.pid itself once it is set up.
  slapd -f "$dir/slapd.conf" -h "$uri/" </dev/null >>"$dir/slapd.log" 2>&1 || return 1
  for _ in $(seq 100); do
    pid=$(cat "$dir/slapd.pid" 2>/dev/null || true)
    if [ -n "$pid" ] && holds_port "$pid" "$port" && answers "$dir" "$uri"; then
      add_groups "$dir" "$uri" || { stop "$dir"; exit 1; }
      echo "$uri" > "$dir/uri"
      echo "slapd $pid answers at $uri"
      return 0
    fi
    sleep 0.1
  done
  stop "$dir"
  return 1
}

start() {
  local dir=$1 low high port
  stop "$dir"
  rm -rf "$dir"
  mkdir -p "$dir/db"
  dir=$(cd "$dir" && pwd)
  make_certificates "$dir"
  write_config "$dir"
  slapadd -q -f "$dir/slapd.conf" -l "$dir/entries.ldif" > "$dir/slapadd.log" 2>&1 ||
    { cat "$dir/slapadd.log" >&2; exit 1; }
  read -r low _ < /proc/sys/net/ipv4/ip_local_port_range
  high=$((low > 11000 ? low - 1 : 65535)) low=10000
  for _ in $(seq 20); do
    port=$((low + (RANDOM * 32768 + RANDOM) % (high - low + 1)))
    try_port "$dir" "$port" && return 0
  done
  echo "slapd found no free port to answer on:" >&2
  cat "$dir/slapd.log" >&2
  exit 1
}

run() {
  local dir=$1
  shift
  [ -s "$dir/uri" ] || { echo "$0: no directory running in $dir" >&2; exit 1; }
  LANYARD_LDAP_URI=$(cat "$dir/uri")
  export LANYARD_LDAP_URI LDAPTLS_CACERT="$dir/ca.crt" LDAPTLS_CERT="$dir/client.crt" LDAPTLS_KEY="$dir/client.key"
  exec "$@"
}

case "${1:-}" in
  start) [ $# -eq 2 ] || usage; start "$2" ;;
  exec) [ $# -ge 3 ] || usage; run "$2" "${@:3}" ;;
  stop) [ $# -eq 2 ] || usage; stop "$2" ;;
  *) usage ;;
esac
