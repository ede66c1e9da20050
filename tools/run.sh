#!/usr/bin/env bash
# Installs what Zelo needs, builds it, starts the local stand-ins for the cloud services (tools/devstack) and
# runs Zelo against them. The stand-ins stop when Zelo ends.
# Without a display (a headless machine, a plain SSH login) the same program and stand-ins run inside the
# private virtual desktop the GUI tests use (tests/gui/session.sh), which is photographed every few seconds,
# until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

readonly screens_folder="$PWD/artifacts/run-screens"
readonly screen_interval=5
readonly screens_kept=100

# Processes this script started in the background; they end with it, however it ends.
background=()
stop_background() {
    local pid
    for pid in "${background[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${background[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    [[ -z "${devstack_log:-}" ]] || rm -f "$devstack_log"
}
trap stop_background EXIT

# An X display that answers, or a Wayland one.
has_display() {
    [[ -n "${WAYLAND_DISPLAY:-}" ]] && return 0
    [[ -n "${DISPLAY:-}" ]] || return 1
    # xdpyinfo comes with the test packages; without it, DISPLAY is taken at its word.
    ! command -v xdpyinfo >/dev/null || timeout 5 xdpyinfo >/dev/null 2>&1
}

# The stand-ins in the background, then Zelo in the foreground.
run_zelo_with_stand_ins() {
    # The program talks to the stand-ins on loopback; a proxy from the environment must not be asked for those.
    export NO_PROXY="127.0.0.1,localhost,::1${NO_PROXY:+,$NO_PROXY}" no_proxy="127.0.0.1,localhost,::1${no_proxy:+,$no_proxy}"

    devstack_log=$(mktemp)
    # The update server offers zelo-next, the same program built as the next version.
    build/release/zelo-devstack --update-package build/release/zelo-next >"$devstack_log" &
    local devstack_pid=$!
    background+=("$devstack_pid")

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

    # Zelo runs from a copy, which an update replaces: each run starts again at the version built.
    mkdir -p build/release/installed
    cp build/release/zelo build/release/installed/.zelo.new
    mv -f build/release/installed/.zelo.new build/release/installed/zelo
    build/release/installed/zelo "$@"
}

# A screenshot of the whole virtual screen every few seconds, the newest also as latest.png.
take_screenshots() {
    trap 'exit 0' TERM
    local shot
    while :; do
        shot="$screens_folder/$(date +%Y%m%d-%H%M%S).png"
        if import -window root "$shot" 2>/dev/null; then
            cp -f "$shot" "$screens_folder/.latest.png" && mv -f "$screens_folder/.latest.png" "$screens_folder/latest.png"
        fi
        find "$screens_folder" -maxdepth 1 -name '2*.png' | sort | head -n -"$screens_kept" | xargs -r rm -f
        sleep "$screen_interval" &
        wait $! || true
    done
}

if [[ "${1:-}" == --in-virtual-desktop ]]; then
    shift
    mkdir -p "$screens_folder"
    take_screenshots &
    background+=("$!")
    echo "No display: Zelo runs in a private virtual desktop (Xvfb $DISPLAY, its own keyring); watch it in $screens_folder/latest.png, a screenshot every $screen_interval s; Ctrl-C stops it all." >&2
    run_zelo_with_stand_ins "$@"
    exit
fi

# Before building, which takes minutes: without a display the program is run in a virtual one.
display=virtual
if has_display; then
    display=real
fi

if [[ $display == real ]]; then
    bash tools/install-deps.sh
else
    # The virtual desktop (Xvfb, D-Bus, keyring, notifications, tray, screenshots) comes with the test packages.
    bash tools/install-deps.sh --test
fi
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target zelo zelo-next zelo-devstack

if [[ $display == real ]]; then
    run_zelo_with_stand_ins "$@"
else
    trap - EXIT
    exec bash tests/gui/session.sh -- bash tools/run.sh --in-virtual-desktop "$@"
fi
