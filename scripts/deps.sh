#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libsqlite3-dev libicu-dev
  libfftw3-dev libeigen3-dev libsndfile1-dev libsoxr-dev zlib1g-dev libcpp-httplib-dev uuid-dev
  portaudio19-dev libhidapi-dev libudev-dev libevdev-dev libatspi2.0-dev libxtst-dev libx11-dev
  qt6-base-dev
  python3
  # The diarization error-rate fixture's generator (tests/Sonorin/Diarization/Online/Fixtures).
  # Also the offline diarization fixtures' generators (tests/Sonorin/Diarization/Offline).
  python3-numpy python3-scipy
)
# The tokenizer tests' reference library runs on node; Debian's where the machine has none.
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
