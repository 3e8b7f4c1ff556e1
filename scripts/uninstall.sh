#!/bin/sh
# Removes an installed Velkapp: uninstall.sh [PREFIX]
# PREFIX is the folder given to `cmake --install --prefix` (default ~/.local, where the release
# installer puts it). Run as <prefix>/lib/velkapp/uninstall.sh it finds its own prefix.
# The user's data (~/.local/share/com.varno.velk) is kept.
set -eu

prefix=${1:-}
if [ -z "$prefix" ]; then
  here=$(dirname -- "$0")
  case $(cd -- "$here" && pwd -L) in
    */lib/velkapp) prefix=$(cd -- "$here/../.." && pwd -L) ;;
    *) prefix=${HOME:?HOME is not set}/.local ;;
  esac
fi
case $prefix in /*) ;; *) prefix=$(cd -- "$prefix" && pwd) ;; esac

removed=0
remove() {
  if [ -e "$1" ] || [ -L "$1" ]; then
    rm -rf -- "$1"
    removed=1
  fi
}

# The link in bin is ours only when it points at our program.
link=$prefix/bin/velkapp
if [ -L "$link" ]; then
  case $(readlink -- "$link") in
    */lib/velkapp/velkapp | ../lib/velkapp/velkapp) remove "$link" ;;
  esac
fi

# Outside lib/ the installers place the menu entry, the icons and the documents, and list them
# in placed.list beside this script: exactly those are removed, wherever they went. Only names
# an installer writes are taken from the list.
list=$prefix/lib/velkapp/placed.list
menus=
if [ -f "$list" ]; then
  while IFS= read -r path || [ -n "$path" ]; do
    case $path in
      /*/applications/velkapp.desktop)
        remove "$path"
        menus="$menus
${path%/velkapp.desktop}"
        ;;
      /*/icons/hicolor/*/apps/velkapp.png | /*/doc/velkapp) remove "$path" ;;
    esac
  done <"$list"
else
  # An installation from before the list: the release installer followed XDG_DATA_HOME for the
  # user's own ~/.local, an install from source always used the prefix.
  share=$prefix/share
  if [ -L "$prefix/lib/velkapp" ] && [ "$prefix" = "${HOME:-}/.local" ]; then
    case ${XDG_DATA_HOME:-} in /*) share=$XDG_DATA_HOME ;; esac
  fi
  remove "$share/applications/velkapp.desktop"
  for size in 32x32 128x128 256x256; do
    remove "$share/icons/hicolor/$size/apps/velkapp.png"
  done
  remove "$share/doc/velkapp"
  menus=$share/applications
fi
remove "$prefix/lib/velkapp"
remove "$prefix/lib/velkapp-releases"

if command -v update-desktop-database >/dev/null 2>&1; then
  printf '%s\n' "$menus" | while IFS= read -r folder; do
    if [ -n "$folder" ] && [ -d "$folder" ]; then
      update-desktop-database -q "$folder" 2>/dev/null || true
    fi
  done
fi

if [ "$removed" = 1 ]; then
  echo "Velkapp is uninstalled from $prefix. Your orders, history and settings are kept in"
  echo "${XDG_DATA_HOME:-~/.local/share}/com.varno.velk; remove that folder to delete them too."
else
  echo "Velkapp is not installed in $prefix."
fi
