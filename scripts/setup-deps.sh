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

# Breakpad's minidump_dump, minidump_stackwalk and dump_syms, prebuilt for linux-x64 in the npm package
# "minidump": the crash tests read the program's dumps with them. The version is pinned and the archive checked
# against the digest recorded here before anything in it runs; its install script is never run.
minidump_version=0.26.0
minidump_sha512=d4227a9100ddd546b05e09a1b77a472b32cfb993dbf31ad9960acdf87ebfdf3296b1429aa53485d8513b8363638bf367562f863ac57033cb26da677a06325482
minidump_tools="$(cd "$(dirname "$0")/.." && pwd)/build/tooling/minidump"
if [[ $(uname -m) == x86_64 && $(cat "$minidump_tools/VERSION" 2>/dev/null) != "$minidump_version" ]]; then
  if ! command -v npm >/dev/null; then
    echo "npm is missing: it brings the minidump tools the crash tests use" >&2
    exit 1
  fi
  download=$(mktemp -d)
  trap 'rm -rf "$download"' EXIT
  (cd "$download" && npm pack --silent "minidump@$minidump_version" >/dev/null)
  echo "$minidump_sha512  $download/minidump-$minidump_version.tgz" | sha512sum --check --quiet -
  mkdir -p "$minidump_tools.partial"
  tar -xzf "$download/minidump-$minidump_version.tgz" -C "$minidump_tools.partial" --strip-components=3 \
    package/bin/linux-x64/minidump_dump package/bin/linux-x64/minidump_stackwalk package/bin/linux-x64/dump_syms
  echo "$minidump_version" >"$minidump_tools.partial/VERSION"
  rm -rf "$minidump_tools"
  mv "$minidump_tools.partial" "$minidump_tools"
fi
