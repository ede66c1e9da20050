#!/usr/bin/env bash
# Runs a command inside a private headless desktop and exits with the command's exit code:
#   bash tests/gui/session.sh -- CMD [ARGS...]
# The desktop is Xvfb (1920x1080x24), a private D-Bus session bus that auto-starts nothing, an unlocked
# gnome-keyring (Secret Service), dunst (notifications) and trayer (system tray). The command sees DISPLAY,
# DBUS_SESSION_BUS_ADDRESS, ZELO_GUI_SESSION=1 and ZELO_TEST_KEYRING_PASSWORD; each test is expected to give
# the program under test its own HOME and XDG folders (tests/support/test_home.hpp).
#
# Every helper is started here, remembered by PID and stopped by PID: on normal exit, on Ctrl-C, TERM and HUP.
# Helpers also get a parent-death signal, so even a SIGKILL of this script takes the desktop down with it.
# Every wait is bounded. Exit code 125 means the desktop itself could not be set up.
# The cleanup functions run from traps, which shellcheck does not follow:
# shellcheck disable=SC2317
set -uo pipefail

readonly setup_failed=125
readonly keyring_password=zelo-test-keyring
script=$(readlink -f "${BASH_SOURCE[0]}")
readonly script
readonly config_dir="${script%/*}/session"

say() {
    printf '[gui-session] %s\n' "$*" >&2
}

# ---- process bookkeeping --------------------------------------------------------------------------------

# Field 22 of /proc/PID/stat, the start time in clock ticks since boot: with the PID it names one process
# for good, so a PID that was reused by an unrelated process is never signalled.
start_time() {
    local stat fields
    { stat=$(<"/proc/$1/stat"); } 2>/dev/null || return 1
    read -ra fields <<<"${stat##*) }"
    printf '%s' "${fields[19]}"
}

# True while PID still runs as the process that started at START. A zombie has ended and only waits for
# its parent to reap it, so it counts as gone.
still_running() {
    local stat fields
    { stat=$(<"/proc/$1/stat"); } 2>/dev/null || return 1
    read -ra fields <<<"${stat##*) }"
    [[ ${fields[0]} != Z && ${fields[19]} == "$2" ]]
}

# Waits up to TENTHS tenths of a second until none of the "pid:start" entries runs any more.
wait_all_gone() {
    local tenths=$1 i entry busy
    shift
    for ((i = 0; i <= tenths; i++)); do
        busy=0
        for entry in "$@"; do
            still_running "${entry%:*}" "${entry#*:}" && busy=1 && break
        done
        ((busy)) || return 0
        ((i < tenths)) && sleep 0.1
    done
    return 1
}

# TERM, up to GRACE tenths of a second to finish, then KILL; reaps it when it is a child of this shell.
stop_process() {
    local name=$1 pid=$2 start=$3 grace=$4
    if still_running "$pid" "$start"; then
        kill -TERM "$pid" 2>/dev/null
        if ! wait_all_gone "$grace" "$pid:$start"; then
            say "$name (pid $pid) ignored TERM; killing it"
            kill -KILL "$pid" 2>/dev/null
            wait_all_gone 30 "$pid:$start" || say "$name (pid $pid) survived KILL"
        fi
    fi
    # Only reap once it has ended: waiting on a live child would block.
    still_running "$pid" "$start" || wait "$pid" 2>/dev/null
    return 0
}

# "pid:start" of every descendant of PID (not PID itself), from one snapshot of the process table.
descendants() {
    local -A children=()
    local pid ppid next start
    while read -r pid ppid; do
        children[$ppid]+="$pid "
    done < <(ps -e -o pid=,ppid=)
    local queue=("$1")
    while ((${#queue[@]} > 0)); do
        next=${queue[0]}
        queue=("${queue[@]:1}")
        for pid in ${children[$next]-}; do
            start=$(start_time "$pid") && printf '%s:%s\n' "$pid" "$start"
            queue+=("$pid")
        done
    done
}

# Stops ROOT and everything below it. ROOT is frozen first so that it cannot start new processes (a test
# runner would start the next test) while its children are being stopped; then TERM to all, up to GRACE
# tenths of a second for them to finish, and KILL for whatever is left, late arrivals included.
stop_tree() {
    local name=$1 root=$2 root_start=$3 grace=$4 entry
    still_running "$root" "$root_start" || return 0
    kill -STOP "$root" 2>/dev/null
    local -a tree
    mapfile -t tree < <(descendants "$root")
    for entry in "${tree[@]}"; do
        kill -TERM "${entry%:*}" 2>/dev/null
    done
    kill -TERM "$root" 2>/dev/null
    kill -CONT "$root" 2>/dev/null
    wait_all_gone "$grace" "$root:$root_start" "${tree[@]}"
    local -a late
    mapfile -t late < <(descendants "$root")
    for entry in "${tree[@]}" "${late[@]}"; do
        if still_running "${entry%:*}" "${entry#*:}"; then
            say "killing ${entry%:*} ($(ps -o comm= -p "${entry%:*}")), left running by $name"
            kill -KILL "${entry%:*}" 2>/dev/null
        fi
    done
    stop_process "$name" "$root" "$root_start" 1
}

# Helpers of the current stage, in start order: "name pid start log".
helpers=()

# Starts a helper in the background with its output in LOG; it gets TERM if this shell dies.
start_helper() {
    local name=$1 log=$2 pid start
    shift 2
    setpriv --pdeathsig TERM -- "$@" </dev/null >"$log" 2>&1 4<&- &
    pid=$!
    start=$(start_time "$pid") || start=gone
    helpers+=("$name $pid $start $log")
}

stop_helpers() {
    local i name pid start log
    for ((i = ${#helpers[@]} - 1; i >= 0; i--)); do
        read -r name pid start log <<<"${helpers[$i]}"
        stop_process "$name" "$pid" "$start" 30
    done
    helpers=()
}

# Field LOG (4) or the liveness of the helper called NAME.
helper_field() {
    local wanted=$1 entry name pid start log
    for entry in "${helpers[@]}"; do
        read -r name pid start log <<<"$entry"
        if [[ "$name" == "$wanted" ]]; then
            case $2 in
                log) printf '%s' "$log" ;;
                alive) still_running "$pid" "$start" ;;
            esac
            return
        fi
    done
    return 1
}

# Reports what failed to come up, with the end of its log, and gives up.
give_up() {
    local what=$1 log=${2-}
    say "$what"
    if [[ -n "$log" && -s "$log" ]]; then
        say "last lines of $log:"
        tail -n 20 "$log" >&2
    fi
    exit "$setup_failed"
}

# ---- inside the bus: keyring, notifications, tray, then the command --------------------------------------

bus_name_owned() {
    timeout 5 dbus-send --session --print-reply --reply-timeout=2000 --dest=org.freedesktop.DBus / \
        org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}

wait_for_bus_name() {
    local name=$1 helper=$2 i
    for ((i = 0; i < 150; i++)); do
        bus_name_owned "$name" && return 0
        helper_field "$helper" alive ||
            give_up "$helper exited before it owned $name" "$(helper_field "$helper" log)"
        sleep 0.1
    done
    give_up "nobody owned $name on the session bus after 15 s" "$(helper_field "$helper" log)"
}

inside_dir=""
outer=""
inside_cmd_pid=""
inside_cmd_start=""
bus_daemon_pid=""
bus_daemon_start=""
inside_cleaned=0

inside_cleanup() {
    local status=$1 signalled=$2
    ((inside_cleaned)) && return
    inside_cleaned=1
    trap '' TERM INT HUP
    if [[ -n "$inside_cmd_pid" ]]; then
        # Stopped from outside: the command and whatever it started go first, while the desktop is still up.
        stop_tree command "$inside_cmd_pid" "$inside_cmd_start" 100
    fi
    stop_helpers
    # Normally dbus-run-session ends its bus once this shell exits. When a signal got here, it may be gone
    # already (the whole session was killed), so the bus is stopped here as well.
    if ((signalled)) && [[ -n "$bus_daemon_pid" ]]; then
        stop_process dbus-daemon "$bus_daemon_pid" "$bus_daemon_start" 30
    fi
    [[ -e "$inside_dir/status" ]] || printf '%s\n' "$status" >"$inside_dir/status"
    # The outer script removes the folder, unless it was killed outright (it is why a signal came).
    if ((signalled)) && ! still_running "${outer%:*}" "${outer#*:}"; then
        rm -rf -- "$inside_dir"
    fi
    exit "$status"
}

run_inside_bus() {
    inside_dir=$1
    outer=$2
    shift 2
    # dbus-run-session's own output goes to a log; fds 6 and 3 are the caller's stdout and stderr.
    exec 1>&6 2>&3 3>&- 6>&-
    trap 'inside_cleanup $? 0' EXIT
    trap 'inside_cleanup 143 1' TERM
    trap 'inside_cleanup 130 1' INT
    trap 'inside_cleanup 129 1' HUP

    local reply
    reply=$(timeout 5 dbus-send --session --print-reply --reply-timeout=2000 --dest=org.freedesktop.DBus / \
        org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.DBus 2>&1) ||
        give_up "the private session bus does not answer: $reply"
    bus_daemon_pid=${reply##* }
    bus_daemon_start=$(start_time "$bus_daemon_pid") || bus_daemon_start=gone

    # Nothing of a desktop this script may run in may leak into the private one.
    unset WAYLAND_DISPLAY SESSION_MANAGER XDG_CURRENT_DESKTOP XDG_SESSION_DESKTOP DESKTOP_SESSION \
        GNOME_KEYRING_CONTROL
    export XDG_SESSION_TYPE=x11 GDK_BACKEND=x11
    # GTK's accessibility bridge stays off. WebKit's web process still asks the session bus for the accessibility
    # bus; the private bus starts no service, so no at-spi daemon comes up to outlive the run, and no unreachable
    # address is given that the web process would complain about on standard error.
    export NO_AT_BRIDGE=1
    unset AT_SPI_BUS_ADDRESS
    export XDG_RUNTIME_DIR="$inside_dir/runtime"
    mkdir -m 0700 "$XDG_RUNTIME_DIR"

    # The daemons get a home of their own, so the user's real keyring and settings are never touched.
    local home="$inside_dir/helpers"
    mkdir -p "$home/home" "$home/config" "$home/data" "$home/cache"
    local helper_env=(env "HOME=$home/home" "XDG_CONFIG_HOME=$home/config" "XDG_DATA_HOME=$home/data"
        "XDG_CACHE_HOME=$home/cache")

    # In the foreground mode the keyring daemon stays this shell's child, so it is stopped by its PID like
    # the others. --unlock reads the login keyring's password from standard input and creates that keyring.
    local password_file="$inside_dir/keyring-password" pid
    (umask 077 && printf '%s' "$keyring_password" >"$password_file")
    "${helper_env[@]}" setpriv --pdeathsig TERM -- gnome-keyring-daemon --foreground --unlock \
        --components=secrets <"$password_file" >"$inside_dir/keyring.log" 2>&1 4<&- &
    pid=$!
    helpers+=("gnome-keyring $pid $(start_time "$pid" || echo gone) $inside_dir/keyring.log")
    start_helper dunst "$inside_dir/dunst.log" "${helper_env[@]}" dunst -config "$config_dir/dunstrc"
    start_helper trayer "$inside_dir/trayer.log" "${helper_env[@]}" trayer --edge top --align right \
        --widthtype request --height 32 --SetDockType true --transparent false

    wait_for_bus_name org.freedesktop.secrets gnome-keyring
    wait_for_bus_name org.freedesktop.Notifications dunst
    local i
    for ((i = 0; i < 100; i++)); do
        xwininfo -name panel >/dev/null 2>&1 && break
        helper_field trayer alive || give_up "trayer exited" "$inside_dir/trayer.log"
        sleep 0.1
    done
    ((i < 100)) || give_up "trayer showed no panel after 10 s" "$inside_dir/trayer.log"
    rm -f "$password_file"

    # A test that locked the login keyring unlocks it again with this password through D-Bus:
    # org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface.UnlockWithMasterPassword, the secret
    # sent in a "plain" Secret Service session. `gnome-keyring-daemon --unlock` would not do: it starts
    # a second daemon, which finds the name taken and lingers until the bus ends.
    export GNOME_KEYRING_CONTROL="$XDG_RUNTIME_DIR/keyring"
    export ZELO_GUI_SESSION=1 ZELO_TEST_KEYRING_PASSWORD="$keyring_password"

    # A background command of a script ignores INT and QUIT and reads /dev/null: the command gets the usual
    # Ctrl-C behaviour back and the caller's standard input (fd 4).
    env --default-signal=INT,QUIT -- "$@" <&4 4<&- &
    inside_cmd_pid=$!
    inside_cmd_start=$(start_time "$inside_cmd_pid") || inside_cmd_start=gone
    exec 4<&-
    local status=0
    wait "$inside_cmd_pid" || status=$?
    printf '%s\n' "$status" >"$inside_dir/status"
    exit "$status"
}

# ---- outside the bus: the X server, then the bus with the rest inside --------------------------------------

session_dir=""
xvfb_pid=""
xvfb_start=""
bus_session_pid=""
bus_session_start=""
outside_cleaned=0

outside_cleanup() {
    local status=$1 child
    ((outside_cleaned)) && return
    outside_cleaned=1
    trap '' TERM INT HUP
    if [[ -n "$bus_session_pid" ]] && still_running "$bus_session_pid" "$bus_session_start"; then
        # The shell inside the bus stops the command and the daemons in order, then dbus-run-session ends
        # its bus. A TERM to dbus-run-session itself would orphan both, so it goes to that shell.
        for child in $(ps -o pid= --ppid "$bus_session_pid"); do
            [[ "$(ps -o comm= -p "$child")" != dbus-daemon ]] && kill -TERM "$child" 2>/dev/null
        done
        if ! wait_all_gone 250 "$bus_session_pid:$bus_session_start"; then
            say "the session did not end within 25 s; stopping what is left of it"
        fi
        stop_tree dbus-run-session "$bus_session_pid" "$bus_session_start" 20
    fi
    if [[ -n "$xvfb_pid" ]]; then
        stop_process Xvfb "$xvfb_pid" "$xvfb_start" 50
    fi
    if [[ -n "$session_dir" ]]; then
        rm -rf -- "$session_dir"
    fi
    exit "$status"
}

run_session() {
    trap 'outside_cleanup $?' EXIT
    trap 'outside_cleanup 143' TERM
    trap 'outside_cleanup 130' INT
    trap 'outside_cleanup 129' HUP

    local tool
    for tool in Xvfb xdpyinfo xwininfo dbus-run-session dbus-send gnome-keyring-daemon dunst trayer setpriv; do
        command -v "$tool" >/dev/null || give_up "$tool is not installed (bash tools/install-deps.sh --test)"
    done

    session_dir=$(mktemp -d "${TMPDIR:-/tmp}/zelo-gui-session.XXXXXX") || give_up "cannot make a temp folder"

    # -displayfd: Xvfb picks a free display itself (its lock files make that safe against parallel sessions)
    # and writes the number once it accepts connections. -noreset keeps the server, its selections and
    # properties alive when the last client leaves.
    setpriv --pdeathsig TERM -- Xvfb -displayfd 5 -screen 0 1920x1080x24 -dpi 96 -nolisten tcp -noreset \
        5>"$session_dir/display" </dev/null >"$session_dir/xvfb.log" 2>&1 &
    xvfb_pid=$!
    xvfb_start=$(start_time "$xvfb_pid") || xvfb_start=gone
    local i number=""
    for ((i = 0; i < 100; i++)); do
        # The background shell makes the file with its redirection, which may not have happened yet.
        number=$(cat -- "$session_dir/display" 2>/dev/null)
        [[ "$number" =~ ^[0-9]+$ ]] && break
        still_running "$xvfb_pid" "$xvfb_start" || give_up "Xvfb exited at start" "$session_dir/xvfb.log"
        sleep 0.1
    done
    [[ "$number" =~ ^[0-9]+$ ]] || give_up "Xvfb chose no display within 10 s" "$session_dir/xvfb.log"
    export DISPLAY=":$number"
    for ((i = 0; i < 100; i++)); do
        timeout 5 xdpyinfo >/dev/null 2>&1 && break
        sleep 0.1
    done
    ((i < 100)) || give_up "Xvfb on $DISPLAY does not answer xdpyinfo" "$session_dir/xvfb.log"

    # The bus listens in the private folder (XML-escaped: a TMPDIR may hold '&').
    local socket_dir=$session_dir template
    socket_dir=${socket_dir//&/&amp;}
    socket_dir=${socket_dir//</&lt;}
    socket_dir=${socket_dir//>/&gt;}
    template=$(<"$config_dir/session-bus.conf") || give_up "cannot read $config_dir/session-bus.conf"
    printf '%s\n' "${template//@SOCKET_DIR@/"$socket_dir"}" >"$session_dir/session-bus.conf"

    # A background command's stdin is /dev/null before its own redirections apply, so the caller's stdin
    # is copied aside first to reach the command as fd 4.
    exec 7<&0
    setpriv --pdeathsig TERM -- dbus-run-session --config-file="$session_dir/session-bus.conf" -- \
        setpriv --pdeathsig TERM -- bash "$script" --inside-bus "$session_dir" "$$:$(start_time $$)" -- "$@" \
        6>&1 3>&2 4<&7 7<&- >"$session_dir/bus.log" 2>&1 &
    bus_session_pid=$!
    exec 7<&-
    bus_session_start=$(start_time "$bus_session_pid") || bus_session_start=gone

    local status=0
    wait "$bus_session_pid" || status=$?
    # The shell inside the bus leaves the command's status (or its own failure) behind; without it,
    # dbus-run-session failed before that shell ran.
    if [[ -s "$session_dir/status" ]]; then
        exit "$(<"$session_dir/status")"
    fi
    give_up "the session bus ended with status $status" "$session_dir/bus.log"
}

# ---- entry -------------------------------------------------------------------------------------------------

if [[ "${1-}" == --inside-bus ]]; then
    dir=$2
    outer_process=$3
    shift 4  # --inside-bus DIR PID:START --
    run_inside_bus "$dir" "$outer_process" "$@"
fi

[[ "${1-}" == -- ]] && shift
if (($# == 0)); then
    echo "usage: bash $0 -- CMD [ARGS...]" >&2
    exit 2
fi
run_session "$@"
