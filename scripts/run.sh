#!/usr/bin/env bash
# Installs what is missing, builds the application in release mode and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target voxelle
exec build/release/Voxelle/App/voxelle "$@"
