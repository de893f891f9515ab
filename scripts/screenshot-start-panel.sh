#!/usr/bin/env bash
# Takes a screenshot of the start panel under Xvfb, with a backup server on a
# network of its own and two discs mounted, the most recent pair restored:
#   scripts/screenshot-start-panel.sh [BUILD_DIR] [OUTPUT.png]
# A second picture (OUTPUT less .png, then -menu.png) shows the source menu open.
# Not a test: a look at the menus as a user sees them. Needs root (a network
# and a mount namespace, loop-mounted discs).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
out=${2:-$root/screenshots/start-panel.png}
cmake --build "$build" --target start_panel_demo >/dev/null
demo="$build/tests/app/selection/start_panel_demo"
mkdir -p "$(dirname "$out")"
# Settings, log and mount points of its own, so the user's are left alone.
source "$root/scripts/own-home.sh"

cat > "$work/inside.sh" <<'INNER'
#!/usr/bin/env bash
set -euo pipefail
demo=$1 out=$2 work=$3
QT_QPA_PLATFORM=xcb "$demo" --hold 20 > "$work/demo.out" 2> "$work/demo.err" &
pid=$!
for _ in $(seq 150); do
  grep -q ready "$work/demo.out" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/demo.err" >&2; exit 1; }
  sleep 0.1
done
grep -q ready "$work/demo.out" || { echo "the selection was never made" >&2; tail -20 "$work/demo.err" >&2; kill "$pid"; exit 1; }
sleep 1 # let the window draw
import -window root "$out"
for _ in $(seq 50); do grep -q menu "$work/demo.out" && break; sleep 0.1; done
sleep 0.5
import -window root "${out%.png}-menu.png"
kill -INT "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
INNER
chmod +x "$work/inside.sh"
xvfb-run -a -s "-screen 0 700x520x24" "$work/inside.sh" "$demo" "$out" "$work"
echo "$out" "${out%.png}-menu.png"
