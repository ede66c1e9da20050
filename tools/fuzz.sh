#!/usr/bin/env bash
# Runs every fuzz target of build/fuzz for the given number of seconds, in parallel, from the committed seeds.
# A crash, a sanitizer report or a broken invariant fails the run; its reproducer is kept in artifacts/fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
build=build/fuzz/tests/fuzz
out=artifacts/fuzz
mkdir -p "$out"

targets=(fuzz_url fuzz_form_urlencoded fuzz_json fuzz_bridge_message fuzz_asset_request fuzz_stored_session
         fuzz_settings fuzz_identity_answers fuzz_notification_rows fuzz_loopback_request fuzz_minisign
         fuzz_update_manifest)
pids=()
for t in "${targets[@]}"; do
    corpus=$(mktemp -d)
    if [[ -d "tests/fuzz/corpus/$t" ]]; then
        cp -r "tests/fuzz/corpus/$t/." "$corpus/"
    fi
    "$build/$t" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$out/$t-" "$corpus" >"$out/$t.log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    if wait "${pids[$i]}"; then
        echo "fuzz: ${targets[$i]}: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$out/${targets[$i]}.log" | grep -o '[0-9]*$') runs, no finding"
    else
        echo "fuzz: ${targets[$i]} FAILED; log follows"
        tail -n 60 "$out/${targets[$i]}.log"
        failed=1
    fi
done
exit "$failed"
