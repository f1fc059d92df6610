#!/usr/bin/env bash
# Sets up and runs Kestrelon: installs what it needs, builds it, and starts it — under a virtual display and a
# session bus of its own when there is no display.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target kestrelon-desktop

app=build/desktop/kestrelon-desktop
if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
  exec "$app" "$@"
fi
# No display: run under Xvfb and write a screenshot of the window once the page has loaded.
export KESTRELON_SCREENSHOT="${KESTRELON_SCREENSHOT:-$PWD/build/kestrelon-window.png}"
echo "no display: running under Xvfb; a screenshot of the window goes to $KESTRELON_SCREENSHOT"
exec xvfb-run -a -s "-screen 0 1440x960x24 -nolisten tcp" dbus-run-session -- "$app" "$@"
