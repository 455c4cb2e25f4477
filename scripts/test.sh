#!/usr/bin/env bash
# Sets up the machine, builds the sanitizer flavour and runs every test: the unit tests,
# the interoperability checks against independent readers, and a short fuzzing run.
# Each run builds into a folder of its own under build/, removed when it ends, so that two
# runs in one checkout (CI beside a developer) never rebuild each other's files.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
mkdir -p "$root/build"
# Folders of runs that were killed outright; no run lasts a day.
find "$root/build" -mindepth 1 -maxdepth 1 -type d -name 'run-*' -mmin +1440 -exec rm -rf {} +
run=$(mktemp -d "$root/build/run-XXXXXX")
trap 'rm -rf "$run"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
QUILLON_BUILD_DIR="$run/test" "$root/scripts/build.sh" test
(cd "$run/test" && ctest --output-on-failure -j "$(nproc)")
"$root/tests/interop/run.sh" "$run/test"
FUZZ_OUT="$run/fuzz" "$root/fuzz/run.sh" "${QUILLON_FUZZ_SECONDS:-30}" 2>&1 | tail -n 3
