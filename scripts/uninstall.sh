#!/bin/sh
# Removes an installed Velkapp: uninstall.sh [PREFIX]
# PREFIX is the folder given to `cmake --install --prefix` (default ~/.local, where the release
# installer puts it). Run as <prefix>/lib/velkapp/uninstall.sh it finds its own prefix.
# What the app keeps for the user (its data, the web view's storage, caches) stays; the
# message at the end says where.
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

# What the app and its web view keep for the user stays, as uninstalling goes; the message
# names every such folder there is, so nothing is left behind without a word. The folders are
# those the app uses: below XDG_DATA_HOME, XDG_CACHE_HOME and XDG_CONFIG_HOME when they are
# absolute paths, else below ~/.local/share, ~/.cache and ~/.config. The key of the saved
# sign-in stays too: in the desktop's keyring, which this script does not open (that may ask for
# the keyring's password), so the message says where it is and how to remove it.
data=${XDG_DATA_HOME:-}
case $data in /*) ;; *) data=${HOME:+$HOME/.local/share} ;; esac
cache=${XDG_CACHE_HOME:-}
case $cache in /*) ;; *) cache=${HOME:+$HOME/.cache} ;; esac
config=${XDG_CONFIG_HOME:-}
case $config in /*) ;; *) config=${HOME:+$HOME/.config} ;; esac
kept=
keep() {
  if [ -n "$1" ] && [ -d "$1" ]; then kept="$kept
  $1
      $2"; fi
}
keep "${data:+$data/com.varno.velk}" "your orders, history and settings"
keep "${data:+$data/velkapp}" "the web view's storage (its cookies and page storage)"
keep "${cache:+$cache/velkapp}" "the web view's cache"
keep "${cache:+$cache/com.varno.velk}" "downloaded updates"
keep "${config:+$config/com.varno.velk}" "the key of your saved sign-in, where no keyring answered"

# The outcome is the removal above; a message that cannot be written does not change it.
{
  if [ "$removed" = 1 ]; then
    echo "Velkapp is uninstalled from $prefix."
  else
    echo "Velkapp is not installed in $prefix."
  fi
  if [ -n "$kept" ]; then
    echo "Kept for you (remove a folder to delete what it holds):$kept"
  fi
  echo "Your desktop's keyring may keep the key of your saved sign-in, \"Velkapp token key\";"
  echo "remove it with your keyring's manager, or with:"
  echo "  secret-tool clear xdg:schema com.varno.velk.TokenKey purpose token-file"
} 2>/dev/null || true
