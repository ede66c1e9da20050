#!/usr/bin/env bash
# Installs what the tests need, builds Zelo with sanitizers, runs the fuzz targets briefly, the Windows pieces'
# tests under Wine, then every test.
# Environment: ZELO_FUZZ_SECONDS (default 30) is how long each fuzz target runs; 0 skips fuzzing.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh --test

# The tests talk to servers on loopback; a proxy from the environment must not be asked for those.
export NO_PROXY="127.0.0.1,localhost,::1${NO_PROXY:+,$NO_PROXY}" no_proxy="127.0.0.1,localhost,::1${no_proxy:+,$no_proxy}"

jobs=$(nproc)
fuzz_seconds=${ZELO_FUZZ_SECONDS:-30}

cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"

if [[ "$fuzz_seconds" != 0 ]]; then
    cmake --preset fuzz >/dev/null
    cmake --build --preset fuzz -j "$jobs"
    bash tools/fuzz.sh "$fuzz_seconds"
fi

# The Windows pieces, cross-compiled and run under Wine.
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
ctest --preset windows -j "$jobs"

# GUI tests keep screenshots and other evidence here; the GUI cases need the private desktop session, and
# here one that cannot reach it fails instead of skipping.
mkdir -p artifacts
export ZELO_ARTIFACTS_DIR="$PWD/artifacts" ZELO_REQUIRE_TEST_DESKTOP=1
bash tests/gui/session.sh -- ctest --preset ci -j "$jobs"
