#!/bin/bash
# Virtual seconds per wall second of one whole virtual-clock download (both
# images and the script, built-in modem) at each rate:
#   bench/virtual_per_wall.sh build/gev [RUNS]
# The virtual time is the last line of a traced run; the wall time is the
# best of RUNS (default 20) untraced runs, process start included. A whole
# download takes milliseconds, so the figure moves with the machine's load:
# quote the load with it, and use instructions_per_byte.sh to compare builds.
set -eu
gev=$(realpath "$1")
runs=${2:-20}
work=$(mktemp -d /tmp/gev-vpw-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
printf 'ATZ\nAT&F\nATS0=1\n' >vtl.cfg
for rate in 9600 19200 38400 57600 115200; do
    GEV_CLOCK=virtual GEV_COM2=modem GEV_TRACE="$work/trace" "$gev" /q "/b=$rate" >/dev/null
    virtual=$(tail -n 1 trace | cut -d' ' -f1)
    best=
    for _ in $(seq "$runs"); do
        start=$(date +%s%N)
        GEV_CLOCK=virtual GEV_COM2=modem "$gev" /q "/b=$rate" >/dev/null
        end=$(date +%s%N)
        us=$(((end - start) / 1000))
        if [ -z "$best" ] || [ "$us" -lt "$best" ]; then best=$us; fi
    done
    awk -v r="$rate" -v v="$virtual" -v w="$best" \
        'BEGIN { printf "rate %6d: %8.3f virtual s, %7d us wall, %6.0f virtual per wall\n", r, v, w, v * 1e6 / w }'
done
