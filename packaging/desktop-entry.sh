#!/bin/sh
# Writes Velkapp's desktop entry for one executable path:
#   desktop-entry.sh TEMPLATE EXECUTABLE OUTPUT
# The path is quoted as a desktop entry's Exec key requires, so spaces, quotes, "$" and "%" in
# a home or prefix folder reach the program unchanged. The entry is written beside OUTPUT first
# and then renamed over it, so a desktop never reads half an entry.
set -eu
template=$1
executable=$2
output=$3
case $executable in
  /*) ;;
  *) echo "desktop-entry: the executable must be an absolute path: $executable" >&2; exit 1 ;;
esac
case $executable in
  *'
'*) echo "desktop-entry: a path with a line break cannot be named in a desktop entry" >&2; exit 1 ;;
esac
# Inside double quotes of an Exec value, '"', '`', '$' and '\' take a backslash; the key's text
# then doubles every backslash, and a literal '%' is written '%%'.
quoted=$(printf '%s' "$executable" | sed -e 's/[\\"`$]/\\&/g')
exec_value=$(printf '"%s"' "$quoted" | sed -e 's/\\/\\\\/g' -e 's/%/%%/g')
mkdir -p "$(dirname "$output")"
temporary="$output.tmp.$$"
trap 'rm -f "$temporary"' EXIT
EXEC_VALUE=$exec_value awk '{
  at = index($0, "@EXEC@")
  if (at) $0 = substr($0, 1, at - 1) ENVIRON["EXEC_VALUE"] substr($0, at + 6)
  print
}' "$template" >"$temporary"
chmod 644 "$temporary"
mv -f "$temporary" "$output"
trap - EXIT
