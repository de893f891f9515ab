#!/usr/bin/env bash
# Starts plenar on a virtual X display and writes screenshots/main-window.png.
# Not a test: a look at the main window as a user would see it.
#   scripts/screenshot-main-window.sh [build-folder]
set -euo pipefail

if [[ "${1:-}" == --on-display ]]; then
  # Inside the virtual display: start, wait for the window, take the picture.
  "$2" &
  pid=$!
  sleep "${PLENAR_SCREENSHOT_DELAY:-3}"
  import -window root "$3"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  exit 0
fi

cd "$(dirname "$0")/.."
build=${1:-${PLENAR_BUILD_DIR:-build}}
app="$build/src/app/plenar"
[[ -x "$app" ]] || { echo "no $app: build first (./build.sh or cmake --build $build)" >&2; exit 1; }
mkdir -p screenshots
out=screenshots/main-window.png

# Settings, log and caches of its own, so the user's are left alone.
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache"
export XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset QT_QPA_PLATFORM

xvfb-run --auto-servernum --server-args="-screen 0 1024x640x24" "$0" --on-display "$app" "$out"
echo "$out"
