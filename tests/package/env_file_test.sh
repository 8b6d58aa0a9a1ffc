#!/usr/bin/env bash
# The environment file lists exactly the settings of the operations guide's
# settings table, each as a commented line with its default, "#NAME=default"
# (a default the guide describes in words only needs the line), and sets
# nothing.
#
#   tests/package/env_file_test.sh docs/operations.md lanyard.env
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 docs/operations.md lanyard.env" >&2; exit 2; }
guide=$1 env_file=$2

# Rows of the table under "## Settings": | `NAME` | `default` or (empty) | ...
rows=$(sed -n '/^## Settings$/,/^## /p' "$guide" | sed -n 's/^| `\([A-Z_][A-Z0-9_]*\)` | \([^|]*\) |.*/\1 \2/p')
[ -n "$rows" ] || { echo "no settings table in $guide" >&2; exit 1; }
status=0
while read -r name default; do
  case $default in
    "(empty)") default= ;;
    \`*\`) default=${default#\`}; default=${default%\`} ;;
    *)  # described in words: the line is there, its value is the file's to say
      grep -q "^#$name=" "$env_file" || { echo "$env_file: no line \"#$name=\" for the guide's setting $name" >&2; status=1; }
      continue ;;
  esac
  if ! grep -qxF "#$name=$default" "$env_file"; then
    echo "$env_file: no line \"#$name=$default\" for the guide's setting $name" >&2
    status=1
  fi
done <<< "$rows"
for name in $(sed -n 's/^#\([A-Z_][A-Z0-9_]*\)=.*/\1/p' "$env_file"); do
  if ! grep -q "^$name " <<< "$rows"; then
    echo "$env_file: $name is not in the guide's settings table" >&2
    status=1
  fi
done
if grep -nE '^[[:space:]]*[A-Za-z_][A-Za-z0-9_]*=' "$env_file"; then
  echo "$env_file sets the settings above; every line must stay commented" >&2
  status=1
fi
exit $status
