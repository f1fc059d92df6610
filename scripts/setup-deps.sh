#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need. Quick when they are all present.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config git
  # libraries
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libbrotli-dev libsodium-dev libpng-dev
  libcurl4-openssl-dev libarchive-dev libdw-dev
  # host names in URLs (UTS #46)
  libicu-dev
  # the desktop backend
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libkeybinder-3.0-dev
  # a display and a session bus where there is none, and what the desktop tests drive
  xvfb xauth dbus dbus-x11 dunst xdotool
  # the desktop's MIME defaults, opener and entry checks, for the installed program
  xdg-utils desktop-file-utils
  # a headless Wayland compositor for the Wayland start-up test
  weston
  # update signatures
  minisign
  # the update package's stripped program and debug file, and their checks
  binutils
  # the reference the URL parser is compared with
  nodejs
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} > 0)); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages: ${missing[*]} — run as root, or install them first" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
