#!/usr/bin/env bash
# Configures and builds one flavour: "release" (the program and benchmarks) or "test"
# (Debug with AddressSanitizer and UndefinedBehaviorSanitizer, used by the tests).
# QUILLON_BUILD_DIR, when set, names the build folder instead of build/<flavour>.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-release}
shift || true
case "$flavour" in
  release) dir="$root/build/release"; flags=(-DCMAKE_BUILD_TYPE=Release -DQUILLON_TESTS=OFF) ;;
  test)    dir="$root/build/test";    flags=(-DCMAKE_BUILD_TYPE=Debug -DQUILLON_SANITIZE=ON -DQUILLON_BENCH=OFF) ;;
  *) echo "usage: $0 release|test [targets...]" >&2; exit 2 ;;
esac
dir=${QUILLON_BUILD_DIR:-$dir}
cmake -S "$root" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
ninja -C "$dir" "$@"
