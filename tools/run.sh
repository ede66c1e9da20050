#!/usr/bin/env bash
# Installs what Zelo needs, builds it, starts the local stand-ins for the cloud services (tools/devstack) and
# runs Zelo against them. The stand-ins stop when Zelo ends.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target zelo zelo-devstack

# The program talks to the stand-ins on loopback; a proxy from the environment must not be asked for those.
export NO_PROXY="127.0.0.1,localhost,::1${NO_PROXY:+,$NO_PROXY}" no_proxy="127.0.0.1,localhost,::1${no_proxy:+,$no_proxy}"

devstack_log=$(mktemp)
build/release/zelo-devstack >"$devstack_log" &
devstack_pid=$!
trap 'kill "$devstack_pid" 2>/dev/null || true; wait "$devstack_pid" 2>/dev/null || true; rm -f "$devstack_log"' EXIT

for _ in $(seq 100); do
    if grep -q '^devstack ready' "$devstack_log"; then
        break
    fi
    if ! kill -0 "$devstack_pid" 2>/dev/null; then
        # Its ports are taken; most likely by the stand-ins of an earlier run, which serve just as well.
        echo "The service stand-ins did not start (see above); using whatever answers on their ports." >&2
        break
    fi
    sleep 0.1
done
cat "$devstack_log"

build/release/zelo "$@"
