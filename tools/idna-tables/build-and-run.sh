#!/usr/bin/env bash
# Builds generate.cpp against ICU and libidn2 and runs it, writing src/base/url_idna_table.cpp's contents to
# the path given (relative to the current directory) or, without one, to standard output.
# From the repository root: bash tools/idna-tables/build-and-run.sh src/base/url_idna_table.cpp
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"

missing=()
for p in g++ pkg-config libicu-dev libidn2-dev; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
if ((${#missing[@]} > 0)); then
    sudo=()
    if [[ $(id -u) -ne 0 ]]; then
        sudo=(sudo)
    fi
    echo "Installing: ${missing[*]}" >&2
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# shellcheck disable=SC2046  # pkg-config prints several words on purpose
g++ -std=c++20 -O2 -Wall -Wextra -Wpedantic -Wshadow -Werror -o "$work/generate" "$here/generate.cpp" \
    $(pkg-config --cflags --libs icu-uc libidn2)

# Through a scratch file, so that a failed run leaves the table where it is.
"$work/generate" >"$work/table.cpp"
if (($# == 0)); then
    cat "$work/table.cpp"
else
    cp "$work/table.cpp" "$1"
fi
