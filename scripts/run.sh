#!/usr/bin/env bash
# Builds what is needed and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh core
cmake --preset release >/dev/null
cmake --build --preset release
echo "The desktop shell has not landed yet: the core library and its tests are built, there is no window to show."
