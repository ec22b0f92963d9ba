#!/usr/bin/env bash
# Installs every dependency, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release
ctest --test-dir build/release --output-on-failure -j "$(nproc)" --timeout 300
