#!/usr/bin/env bash
# Pictures of the settings window's panes (General, Advanced, Obscure, Debug)
# and of the first-run sheet on the main window, taken under Xvfb:
#   scripts/screenshot-settings.sh [BUILD_DIR]
# writes screenshots/settings-*.png, screenshots/first-run.png and
# screenshots/first-run-sheet.png. Not a test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${PLENAR_BUILD_DIR:-$root/build}}
cmake --build "$build" --target settings_screenshots >/dev/null
demo="$build/tests/app/settings_screenshots"

# Settings, log and caches of its own, so the user's are left alone.
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache"
export XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
mkdir -p "$root/screenshots"
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 900x640x24" "$demo" "$root/screenshots"
