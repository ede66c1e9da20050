#!/usr/bin/env bash
# Remakes the minisign fixtures with the real minisign CLI (Debian's minisign 0.11): two fresh key pairs without
# a password, a small file signed three ways and a file of a few MB signed prehashed. The secret keys live in a
# temporary folder and are thrown away; the unit tests only need the public keys and the signatures.
set -euo pipefail
cd "$(dirname "$0")"

keys=$(mktemp -d)
trap 'rm -rf "$keys"' EXIT

minisign -G -W -p test.pub -s "$keys/test.key" -f
minisign -G -W -p other.pub -s "$keys/other.key" -f

printf 'Zelo 0.4.0 for Linux\nA small package that stands in for the real one.\n' >message.txt
# Default form: prehashed ("ED"), with a trusted comment that is not plain ASCII.
minisign -S -s "$keys/test.key" -m message.txt -x message.txt.minisig -t 'zelo 0.4.0 — signed for tests'
# Legacy form ("Ed"): the file itself is signed.
minisign -S -l -s "$keys/test.key" -m message.txt -x message.txt.legacy.minisig -t 'zelo 0.4.0 legacy'
# The same file signed by the other key.
minisign -S -s "$keys/other.key" -m message.txt -x message.txt.other.minisig -t 'zelo 0.4.0 other key'

# The large file is not committed: the tests write the same numbered lines before they check this signature.
big=$(mktemp)
awk 'BEGIN { for (i = 1; i <= 400000; i++) printf "%07d\n", i }' >"$big"
minisign -S -s "$keys/test.key" -m "$big" -x numbers.minisig -t 'numbered lines 1 to 400000'
rm -f "$big"
