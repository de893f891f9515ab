#!/usr/bin/env bash
# ./build.sh run       set up the machine, build, launch Plenar
# ./build.sh test      set up the machine, build, run every test
# ./build.sh sanitize  the same as test, built with AddressSanitizer and
#                      UndefinedBehaviorSanitizer in a build folder of its own
# ./build.sh bench     set up the machine, build, run the copy benchmark (arguments follow)
set -euo pipefail
cd "$(dirname "$0")"
what=${1:-run}
shift || true

scripts/setup.sh

build=${PLENAR_BUILD_DIR:-build}
sanitize=OFF
if [[ "$what" == sanitize ]]; then
  build=${PLENAR_SANITIZE_BUILD_DIR:-build-sanitize}
  sanitize=ON
fi
werror=OFF
[[ -n "${CI:-}" ]] && werror=ON
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLENAR_WERROR=$werror \
  -DPLENAR_SANITIZE=$sanitize >/dev/null
cmake --build "$build" -j "$(nproc)"

case "$what" in
  run)
    exec "$build/src/app/plenar" "$@" ;;
  test|sanitize)
    export QT_QPA_PLATFORM=offscreen
    # A finding stops the program with its stack: the test fails and says where.
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
    exec ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600 "$@" ;;
  bench)
    exec "$build/bench/plenar-bench" "$@" ;;
  *)
    echo "usage: $0 run|test|sanitize|bench" >&2; exit 2 ;;
esac
