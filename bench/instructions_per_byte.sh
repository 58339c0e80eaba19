#!/bin/sh
# Instructions per byte on the wire of one whole virtual-clock download (both
# images and the script, built-in modem), counted by callgrind, which gives
# the same count on a busy machine as on an idle one:
#   bench/instructions_per_byte.sh build/gev [RATE] [CALLGRIND_OUT]
# RATE defaults to 115200. The bytes are those of a traced run of the same
# download, both ways; the count is of an untraced run. With CALLGRIND_OUT,
# the profile is kept there for callgrind_annotate.
set -eu
gev=$(realpath "$1")
rate=${2:-115200}
work=$(mktemp -d /tmp/gev-ipb-XXXXXX)
trap 'rm -rf "$work"' EXIT
profile=${3:-$work/callgrind.out}
case $profile in /*) ;; *) profile=$(pwd)/$profile ;; esac
cd "$work"
printf 'ATZ\nAT&F\nATS0=1\n' >vtl.cfg
GEV_CLOCK=virtual GEV_COM2=modem GEV_TRACE="$work/trace" "$gev" /q "/b=$rate" >/dev/null
bytes=$(grep -c ' [tr]x ' trace)
GEV_CLOCK=virtual GEV_COM2=modem valgrind --tool=callgrind --callgrind-out-file="$profile" \
    "$gev" /q "/b=$rate" >/dev/null 2>"$work/valgrind.log"
total=$(sed -n 's/^summary: *//p' "$profile")
echo "rate $rate: $total instructions, $bytes bytes on the wire, $((total / bytes)) per byte"
