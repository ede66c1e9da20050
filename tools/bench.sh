#!/usr/bin/env bash
# Builds the optimised program without sanitizers and measures it: its start-up (time to the main window and
# to the painted sign-in page, the memory of zelo and its web processes, inside the private test desktop) and
# the CPU time of one notifications pass without the network, and how often the idle, signed-in program wakes.
#   bash tools/bench.sh [--runs N] [--idle-ms MS] [ZELO_BINARY]
# Prints figures and fails only when the program does not start or paint; CI does not run it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh --test

# The program may talk to servers on loopback; a proxy from the environment must not be asked for those.
export NO_PROXY="127.0.0.1,localhost,::1${NO_PROXY:+,$NO_PROXY}" no_proxy="127.0.0.1,localhost,::1${no_proxy:+,$no_proxy}"

cmake --preset bench >/dev/null
# The build preset names its targets: zelo and the benchmarks, not every test.
cmake --build --preset bench -j "$(nproc)"

# A screenshot of a page that never painted goes where the GUI tests keep theirs.
mkdir -p artifacts
export ZELO_ARTIFACTS_DIR="$PWD/artifacts"
bash tests/gui/session.sh -- build/bench/tests/bench/zelo_startup_bench "$@"
build/bench/tests/bench/zelo_poll_bench
bash tests/gui/session.sh -- build/bench/tests/bench/zelo_idle_bench
