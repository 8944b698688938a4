#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config lld
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libsqlite3-dev libicu-dev
  libfftw3-dev libeigen3-dev libsndfile1-dev libsoxr-dev zlib1g-dev libcpp-httplib-dev uuid-dev
  portaudio19-dev libhidapi-dev libudev-dev libevdev-dev libatspi2.0-dev libxtst-dev libx11-dev
  qt6-base-dev qt6-svg-dev fonts-jetbrains-mono
  libprotobuf-dev protobuf-compiler libdnnl-dev
  python3
  # Speech for the voice-activity tests; numpy, scipy and onnx for the generators of committed
  # fixtures and benchmark models; sox, a benchmark baseline; sentencepiece, the tokenizer
  # fixture's trainer and a benchmark baseline; jieba, the HMM segmentation fixtures' generator
  # and a benchmark baseline.
  espeak-ng python3-numpy python3-scipy python3-onnx sox sentencepiece libsentencepiece-dev python3-jieba
)
# The sanitizer build of the tests and the fuzz targets (libFuzzer) compile with clang.
packages+=(clang libclang-rt-14-dev)
# The tokenizer tests' reference library runs on node; Debian's where the machine has none.
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
# The desktop ends (AT-SPI, XTEST, XFixes, D-Bus) and the desktop tests' private session
# (X server, session bus, accessibility bus, the dialogs and clipboard tool they drive, the
# window manager the placement tests open the windows under); xdotool is the typing
# benchmark's baseline.
packages+=(libxfixes-dev libdbus-1-dev libglib2.0-dev xvfb dbus at-spi2-core zenity xclip xdotool openbox)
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
