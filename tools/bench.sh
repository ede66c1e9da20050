#!/usr/bin/env bash
# Builds the optimised program without sanitizers and measures it inside the private test desktop: its start
# side by side with the engine floor and chromium --app (time to the painted sign-in page, summed PSS, warm and
# empty caches, interleaved rounds), the idle wake-ups of its UI process, its signed-in start to the dashboard;
# then the CPU time of one notifications pass without the network, and how often the idle, signed-in program
# wakes on the dashboard.
#   bash tools/bench.sh [--rounds N] [--zelo PATH] [--idle-s S] [--no-chromium | --chromium PATH] [--settle-ms MS]
# --zelo measures another zelo binary (a saved older build, say) against the same floor and chromium.
# ZELO_DEPLOYMENT, when set, names the deployment file to configure with (deploy/NAME.cmake).
# Prints figures and judges none; CI does not run it.
set -euo pipefail
cd "$(dirname "$0")/.."

bench_args=()
while (($#)); do
    case "$1" in
    --rounds | --zelo | --idle-s | --settle-ms | --poll-ms | --chromium)
        (($# >= 2)) || { echo "bench.sh: $1 needs a value" >&2; exit 2; }
        bench_args+=("$1" "$2")
        shift 2
        ;;
    --no-chromium)
        bench_args+=("$1")
        shift
        ;;
    *)
        echo "bench.sh: unknown option $1" >&2
        exit 2
        ;;
    esac
done

# Chromium is only the yardstick: without it the bench still measures the floor and Zelo.
if ! bash tools/install-deps.sh --bench; then
    bash tools/install-deps.sh --test
    echo "bench.sh: chromium could not be installed; the bench runs without it" >&2
fi
# A chromium named with --chromium is the bench's to check.
if [[ ! -x /usr/bin/chromium && " ${bench_args[*]} " != *" --no-chromium "* && " ${bench_args[*]} " != *" --chromium "* ]]; then
    echo "bench.sh: /usr/bin/chromium is missing; comparing with the floor only" >&2
    bench_args+=(--no-chromium)
fi

# The program may talk to servers on loopback; a proxy from the environment must not be asked for those.
export NO_PROXY="127.0.0.1,localhost,::1${NO_PROXY:+,$NO_PROXY}" no_proxy="127.0.0.1,localhost,::1${no_proxy:+,$no_proxy}"

cmake --preset bench ${ZELO_DEPLOYMENT:+-DZELO_DEPLOYMENT="$ZELO_DEPLOYMENT"} >/dev/null
# The build preset names its targets: zelo, the floor and the benchmarks, not every test.
cmake --build --preset bench -j "$(nproc)"

# Screenshots of each painted page, and of a page that never painted, go where the GUI tests keep theirs.
mkdir -p artifacts
export ZELO_ARTIFACTS_DIR="$PWD/artifacts"
bash tests/gui/session.sh -- build/bench/tests/bench/zelo_startup_bench "${bench_args[@]}"
build/bench/tests/bench/zelo_poll_bench
bash tests/gui/session.sh -- build/bench/tests/bench/zelo_idle_bench
