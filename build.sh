#!/usr/bin/env bash
# ./build.sh run    set up the machine, build, launch Plenar
# ./build.sh test   set up the machine, build, run every test
# ./build.sh bench  set up the machine, build, run the copy benchmark (arguments follow)
set -euo pipefail
cd "$(dirname "$0")"
what=${1:-run}
shift || true

scripts/setup.sh

build=${PLENAR_BUILD_DIR:-build}
werror=OFF
[[ -n "${CI:-}" ]] && werror=ON
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLENAR_WERROR=$werror >/dev/null
cmake --build "$build" -j "$(nproc)"

case "$what" in
  run)
    exec "$build/src/app/plenar" "$@" ;;
  test)
    export QT_QPA_PLATFORM=offscreen
    exec ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600 "$@" ;;
  bench)
    exec "$build/bench/plenar-bench" "$@" ;;
  *)
    echo "usage: $0 run|test|bench" >&2; exit 2 ;;
esac
