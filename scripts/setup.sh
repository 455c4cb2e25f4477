#!/usr/bin/env bash
# Installs every Debian package the project builds and tests with. Idempotent and quiet
# when everything is already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev nlohmann-json3-dev libyaml-dev libspdlog-dev libfmt-dev
  libhowardhinnant-date-dev libsqlite3-dev libsnappy-dev libzstd-dev zlib1g-dev liblz4-dev libbrotli-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev tzdata
  clang libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# The interoperability checks run independent readers from the npm registry.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "setup: installing ${missing[*]}" >&2
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
