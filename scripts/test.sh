#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; then the Debian package run away from the
# trees, the sanitizer build with the whole suite again, the bounded fuzz runs and the Windows
# module under Wine (scripts/ci-extra.sh; NOCTIVA_QUICK=1 skips them).
# Prints how long each stage took.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
start=$SECONDS
t0=$SECONDS; bash "$root/scripts/deps.sh"; echo "stage time: deps $((SECONDS - t0)) s"
# Tests and benchmarks on, whatever an earlier command (scripts/demo.sh) left in the tree's cache.
t0=$SECONDS
bash "$root/scripts/build.sh" "$root/build" -DNOCTIVA_BUILD_TESTS=ON -DNOCTIVA_BUILD_BENCH=ON
echo "stage time: build $((SECONDS - t0)) s"
t0=$SECONDS
count=$(cd "$root/build" && ctest -N | sed -n 's/^Total Tests: //p')
echo "release tests: ${count:-0}"
# A tree without tests fails here instead of passing with nothing checked.
(cd "$root/build" && ctest --output-on-failure --no-tests=error -j "$(nproc)")
echo "stage time: tests $((SECONDS - t0)) s (${count:-0} tests)"
if [ "${NOCTIVA_QUICK:-0}" != 1 ]; then
  bash "$root/scripts/ci-extra.sh"
fi
echo "stage time: total $((SECONDS - start)) s"
