#!/usr/bin/env bash
# Packs a built tree into the Linux release archive and its update-manifest entry:
#   scripts/package-linux.sh BUILD_DIR OUT_DIR [BASE_URL]
# OUT_DIR receives velkapp-<version>-linux-x86_64.zip, holding the one installer program
# velkapp-<version>-linux-x86_64.run, and manifest-linux.json, the "linux" asset of the update
# manifest ("file", "size", "sha256", "url"); the url is BASE_URL followed by the file name.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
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
# One fixed time for every packed file, so packing the same build twice gives the same bytes.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}

stage=$(mktemp -d)
trap 'rm -rf -- "$stage"' EXIT
cmake --install "$build" --prefix "$stage/root" --strip >/dev/null
# The menu entry and the list of placed files name this temporary folder: the installer writes
# its own, and without them the payload is the same for every packing of one build.
rm -f "$stage/root/share/applications/velkapp.desktop" "$stage/root/lib/velkapp/placed.list"
mkdir -p "$stage/root/tools"
cp "$root/packaging/desktop-entry.sh" "$root/packaging/velkapp.desktop.in" "$stage/root/tools/"
tar -C "$stage/root" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" \
  -cf - lib share tools | gzip -n -9 >"$stage/payload.tar.gz"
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
