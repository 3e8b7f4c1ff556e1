#!/usr/bin/env bash
# Packs a built tree into the Linux release archive and its update-manifest entry:
#   scripts/package-linux.sh BUILD_DIR OUT_DIR [BASE_URL]
# OUT_DIR receives velkapp-<version>-linux-x86_64.zip, holding the one installer program
# velkapp-<version>-linux-x86_64.run, and manifest-linux.json, the "linux" asset of the update
# manifest ("file", "size", "sha256", "url"); the url is BASE_URL followed by the file name.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
build=$(cd "${1:?usage: package-linux.sh BUILD_DIR OUT_DIR [BASE_URL]}" && pwd)
out=${2:?usage: package-linux.sh BUILD_DIR OUT_DIR [BASE_URL]}
base_url=${3:-https://velk.varno.com/downloads/}
case $base_url in */) ;; *) base_url=$base_url/ ;; esac
if [[ $base_url =~ [[:cntrl:]\"\\[:space:]] ]]; then
  echo "package-linux: the base URL must not hold quotes, backslashes or white space" >&2
  exit 1
fi

version=$(sed -n "s/^CMAKE_PROJECT_VERSION:STATIC=//p" "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "package-linux: $build is not a configured build" >&2; exit 1; }
name=velkapp-$version-linux-x86_64
# One fixed time for every packed entry, so the same build packs to the same bytes wherever and
# by whomever it is packed: SOURCE_DATE_EPOCH when given; else, in a git checkout, the time of
# its last commit; else the newest modification time of the source files (an export made with
# `git archive` has its commit's time on every file, so it packs as its checkout does).
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
  epoch=$SOURCE_DATE_EPOCH
elif [ "$(git -C "$root" rev-parse --show-toplevel 2>/dev/null)" = "$root" ]; then
  epoch=$(git -C "$root" log -1 --format=%ct)
else
  epoch=$(find "$root/CMakeLists.txt" "$root/src" "$root/web" "$root/resources" "$root/packaging" \
    "$root/scripts" "$root/tools" -type f -printf '%Ts\n' | sort -n | tail -n 1)
fi
[[ $epoch =~ ^[0-9]+$ ]] || { echo "package-linux: no time for the packed files: '$epoch'" >&2; exit 1; }

stage=$(mktemp -d)
trap 'rm -rf -- "$stage"' EXIT
cmake --install "$build" --prefix "$stage/root" --strip >/dev/null
# The menu entry and the list of placed files name this temporary folder: the installer writes
# its own, and without them the payload is the same for every packing of one build.
rm -f "$stage/root/share/applications/velkapp.desktop" "$stage/root/lib/velkapp/placed.list"
mkdir -p "$stage/root/tools"
cp "$root/packaging/desktop-entry.sh" "$root/packaging/velkapp.desktop.in" "$stage/root/tools/"
# Modes are set here, not left to the umask of whoever packs: folders and programs 755, every
# other file 644.
tar -C "$stage/root" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" \
  --mode='u=rwX,go=rX' --format=gnu -cf - lib share tools | gzip -n -9 >"$stage/payload.tar.gz"
payload_sha256=$(sha256sum "$stage/payload.tar.gz" | cut -d' ' -f1)

installer=$stage/$name.run
sed -e "s/@VERSION@/$version/g" -e "s/@PAYLOAD_SHA256@/$payload_sha256/" \
  "$root/packaging/installer.sh.in" >"$installer"
cat "$stage/payload.tar.gz" >>"$installer"
chmod 755 "$installer"
touch -d "@$epoch" "$installer"

mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out/$name.zip"
(cd "$stage" && TZ=UTC zip -q -X "$out/$name.zip" "$name.run")

size=$(stat -c %s "$out/$name.zip")
sha256=$(sha256sum "$out/$name.zip" | cut -d' ' -f1)
printf '{\n  "file": "%s",\n  "size": %s,\n  "sha256": "%s",\n  "url": "%s"\n}\n' \
  "$name.zip" "$size" "$sha256" "$base_url$name.zip" >"$out/manifest-linux.json"
echo "$out/$name.zip"
echo "$out/manifest-linux.json"
