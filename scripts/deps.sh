#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs, skipping what is there.
#   scripts/deps.sh run    what building and running the agent needs
#   scripts/deps.sh test   everything the test suite and benchmarks need
set -euo pipefail

RUN_PACKAGES=(
  g++ cmake ninja-build pkg-config
  libcpp-httplib-dev libmicrohttpd-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
  zlib1g-dev libdeflate-dev libicu-dev libsqlite3-dev libcairo2-dev
  libqrencode-dev libfontconfig-dev fonts-dejavu-core libxml2-dev libxxhash-dev
  ffmpeg libavformat-dev libavcodec-dev libavutil-dev ca-certificates openssl
)
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev
  util-linux iproute2 procps curl python3 sqlite3
  chromium nodejs npm xvfb
  zbar-tools poppler-utils xxhash
  clang libc++-dev libc++abi-dev libgnustep-gui-dev
  mold ccache
)

packages=("${RUN_PACKAGES[@]}")
if [ "${1:-run}" = "test" ]; then
  packages+=("${TEST_PACKAGES[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  # A package counts as present when dpkg knows it installed, or when an
  # equivalent command is already on the machine (Node.js from another source
  # brings its own npm).
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    continue
  fi
  case "$p" in
    nodejs) command -v node >/dev/null && continue ;;
    npm) command -v npm >/dev/null && continue ;;
  esac
  missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser tests' npm packages (playwright-core drives the chromium above;
# it never downloads a browser of its own).
if [ "${1:-run}" = "test" ]; then
  browser_tests="$(dirname "$0")/../tests/browser"
  if ! (cd "$browser_tests" && npm ls --silent >/dev/null 2>&1); then
    (cd "$browser_tests" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent)
  fi
fi
