#!/usr/bin/env bash
# Installs what Zelo needs, builds it and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
exec build/release/zelo "$@"
