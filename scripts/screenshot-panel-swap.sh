#!/usr/bin/env bash
# Takes a screenshot halfway through a panel swap, under Xvfb:
#   scripts/screenshot-panel-swap.sh [BUILD_DIR] [OUTPUT.png]
# The demo window swaps a small panel for a larger one and holds the
# cross-fade halfway; the picture shows both panels fading into each other.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
out=${2:-$build/panel-swap-halfway.png}
cmake --build "$build" --target panel_swap_demo >/dev/null
demo="$build/tests/kit/ui/panel_swap_demo"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/inside.sh" <<'INNER'
#!/usr/bin/env bash
set -euo pipefail
demo=$1 out=$2 work=$3
QT_QPA_PLATFORM=xcb "$demo" --hold 8 > "$work/demo.out" 2> "$work/demo.err" &
pid=$!
for _ in $(seq 100); do
  grep -q halfway "$work/demo.out" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/demo.err" >&2; exit 1; }
  sleep 0.1
done
grep -q halfway "$work/demo.out" || { echo "the demo never reached the halfway point" >&2; kill "$pid"; exit 1; }
import -window root "$out"
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
INNER
chmod +x "$work/inside.sh"
xvfb-run -a -s "-screen 0 640x520x24" "$work/inside.sh" "$demo" "$out" "$work"
echo "$out"
