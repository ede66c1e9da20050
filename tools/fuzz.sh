#!/usr/bin/env bash
# Runs every fuzz target of build/fuzz for the given number of seconds, from the committed seeds, as many at
# once as there are processors this script may use. A crash, a sanitizer report or a broken invariant fails the
# run; its reproducer is kept in artifacts/fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
build=build/fuzz/tests/fuzz
out=artifacts/fuzz
mkdir -p "$out"

targets=(fuzz_url fuzz_form_urlencoded fuzz_json fuzz_bridge_message fuzz_asset_request fuzz_stored_session
         fuzz_settings fuzz_identity_answers fuzz_notification_rows fuzz_loopback_request fuzz_minisign
         fuzz_update_manifest)
# A fuzzer keeps its processor busy, so more of them than processors only share the time: a starved one reports
# a false time-out, and a dozen allowed 2 GB each can bring in the kernel's OOM killer.
slots=$(nproc)
declare -A running=()  # PID -> index into targets
statuses=()
corpora=()
trap 'rm -rf "${corpora[@]}"' EXIT

# Waits for the next fuzzer to end and keeps its exit status.
reap_one() {
    local pid
    if wait -n -p pid; then
        statuses[${running[$pid]}]=0
    else
        statuses[${running[$pid]}]=$?
    fi
    unset "running[$pid]"
}

for i in "${!targets[@]}"; do
    while ((${#running[@]} >= slots)); do
        reap_one
    done
    t=${targets[$i]}
    corpus=$(mktemp -d)
    corpora+=("$corpus")
    if [[ -d "tests/fuzz/corpus/$t" ]]; then
        cp -r "tests/fuzz/corpus/$t/." "$corpus/"
    fi
    "$build/$t" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$out/$t-" "$corpus" >"$out/$t.log" 2>&1 &
    running[$!]=$i
done
while ((${#running[@]} > 0)); do
    reap_one
done

failed=0
for i in "${!targets[@]}"; do
    if ((statuses[i] == 0)); then
        echo "fuzz: ${targets[$i]}: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$out/${targets[$i]}.log" | grep -o '[0-9]*$') runs, no finding"
    else
        echo "fuzz: ${targets[$i]} FAILED; log follows"
        tail -n 60 "$out/${targets[$i]}.log"
        failed=1
    fi
done
exit "$failed"
