#!/usr/bin/env bash
# Runs one Windows test program under Wine, in a Wine prefix of the build's own that the first run makes.
# Usage: wine-run.sh PREFIX PROGRAM [ARGS...]
set -euo pipefail
prefix=$1
shift

export WINEPREFIX="$prefix" WINEDEBUG=-all
# No .NET or HTML engine: an empty prefix would otherwise offer to download them.
export WINEDLLOVERRIDES="mscoree,mshtml="
# The programs are console programs; Wine's own windowless driver serves their GDI calls.
unset DISPLAY WAYLAND_DISPLAY

if ! command -v wine >/dev/null; then
    echo "wine is not installed: bash tools/install-deps.sh --test" >&2
    exit 1
fi
mkdir -p "$(dirname "$prefix")"
# Tests start in parallel; one of them makes the prefix while the others wait for it.
(
    flock 9
    if [[ ! -f "$prefix/system.reg" ]]; then
        if ! wine wineboot --init >"$prefix.log" 2>&1; then
            echo "making the Wine prefix $prefix failed:" >&2
            cat "$prefix.log" >&2
            exit 1
        fi
        wineserver --wait
    fi
) 9>"$prefix.lock"
exec wine "$@"
