#!/usr/bin/env bash
# Takes a screenshot of each job panel under Xvfb, a real copy running:
#   scripts/screenshot-job-panels.sh [BUILD_DIR] [OUTPUT_DIR]
# Writes job-start.png, job-customize.png, job-confirmation.png,
# job-progress.png (the copy held halfway) and job-end.png into OUTPUT_DIR
# (screenshots/ by default). Not a test: a look at the panels as a user sees them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
out=${2:-$root/screenshots}
cmake --build "$build" --target job_panels_demo >/dev/null
demo="$build/tests/app/job/job_panels_demo"
mkdir -p "$out"
# Settings, log and caches of its own, so the user's are left alone.
source "$root/scripts/own-home.sh"

cat > "$work/inside.sh" <<'INNER'
#!/usr/bin/env bash
set -euo pipefail
demo=$1 out=$2 work=$3
QT_QPA_PLATFORM=xcb "$demo" "$work" > "$work/demo.out" 2> "$work/demo.err" &
pid=$!
for name in start customize confirmation progress end; do
  for _ in $(seq 1200); do
    grep -q "^shot $name\$" "$work/demo.out" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || { echo "the demo ended before $name" >&2; tail -20 "$work/demo.err" >&2; exit 1; }
    sleep 0.1
  done
  grep -q "^shot $name\$" "$work/demo.out" || { echo "no $name panel" >&2; kill "$pid"; exit 1; }
  import -window root "$out/job-$name.png"
  touch "$work/$name.done"
done
wait "$pid"
INNER
chmod +x "$work/inside.sh"
xvfb-run -a -s "-screen 0 800x640x24" "$work/inside.sh" "$demo" "$out" "$work"
ls "$out"/job-*.png
