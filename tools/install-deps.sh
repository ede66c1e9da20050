#!/usr/bin/env bash
# Installs the Debian 12 packages that building (and, with --test, testing) Zelo needs; --bench adds to the
# test packages the browser that tools/bench.sh compares Zelo with.
# Safe to run again: when everything is present it only checks.
set -euo pipefail

build_packages=(
    build-essential cmake ninja-build pkg-config
    libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libnotify-dev
    libcurl4-openssl-dev nlohmann-json3-dev libsodium-dev libbrotli-dev brotli libidn2-dev libexpected-dev
    libgtest-dev libcpp-httplib-dev libssl-dev
)
test_packages=(
    clang libclang-rt-14-dev
    xvfb xauth xdotool x11-utils trayer dunst gnome-keyring libsecret-tools dbus imagemagick
    xdg-utils desktop-file-utils libnotify-bin minisign
    haskell-gtk-sni-tray-utils haskell-status-notifier-item-utils weston
    g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine wine64 python3
)
bench_packages=(chromium)

packages=("${build_packages[@]}")
case "${1:-}" in
--test) packages+=("${test_packages[@]}") ;;
--bench) packages+=("${test_packages[@]}" "${bench_packages[@]}") ;;
esac

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
if ((${#missing[@]} == 0)); then
    exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then
    sudo=(sudo)
fi
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
