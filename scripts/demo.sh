#!/usr/bin/env bash
# Demonstration: sumscan on a generated file.
set -euo pipefail
bin=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
cd "$work"
head -c $((3 * 32768 + 1000)) /dev/urandom > data.bin
echo "damaged file: data.bin, $(stat -c %s data.bin) bytes"
"$bin/sumscan" data.bin
echo
echo "hashlist: $(stat -c %s hashlist) bytes"
