#!/bin/sh
# Runs a fixed set of virtual-clock downloads with GEV_TRACE and writes each
# run's trace, output and exit code to OUT_DIR, for a byte-for-byte diff
# against the same set from another build:
#   bench/same_traces.sh build/gev [build-interrupts-anywhere/gev] OUT_DIR
#   diff -r BEFORE_DIR AFTER_DIR
# The second binary (optional) is an interrupts-anywhere build, run with
# GEV_PREEMPT; the first is any build.
set -eu
gev=$(realpath "$1")
if [ $# -eq 3 ]; then ia=$(realpath "$2"); out=$3; else ia=; out=$2; fi
mkdir -p "$out"
out=$(realpath "$out")
work=$(mktemp -d /tmp/gev-same-XXXXXX)
trap 'rm -rf "$work"' EXIT
printf 'ATZ\nAT&F\nATS0=1\n' >"$work/vtl.cfg"

# name binary args env...
run() {
    name=$1 bin=$2 args=$3
    shift 3
    (cd "$work" && env GEV_CLOCK=virtual GEV_TRACE="$out/$name.trace" "$@" \
        "$bin" $args >"$out/$name.out" 2>"$out/$name.err"; echo $? >"$out/$name.rc") || true
}

for rate in 9600 19200 38400 57600 115200; do
    run "rate-$rate" "$gev" "/q /b=$rate" GEV_COM2=modem
done
run verbose "$gev" "/b=115200" GEV_COM2=modem GEV_KEYS="0.5=Y"
run keys-ctrl-c "$gev" "/b=115200" GEV_COM2=modem GEV_KEYS="0.5=Y 20=^C"
run com1 "$gev" "/q /c=1 /b=115200" GEV_COM1=modem GEV_COM2=none
run cpu-at "$gev" "/q /b=115200" GEV_COM2=modem GEV_CPU=at
run cpu-xt "$gev" "/q /b=57600" GEV_COM2=modem GEV_CPU=xt
run slow-flash "$gev" "/q /b=115200" GEV_COM2=modem:program=200
run bad-checksum "$gev" "/q /b=115200" GEV_COM2=modem:fault=bad-checksum@100
run xoff-held "$gev" "/q /b=57600" GEV_COM2=modem:fault=xoff-held@3
run bad-crc "$gev" "/q /b=115200" GEV_COM2=modem:fault=bad-crc
run noise "$gev" "/q /b=115200" GEV_COM2=modem:ber=1e-6:seed=7
run silent "$gev" "/q /b=115200" GEV_COM2=modem:fault=silent
if [ -n "$ia" ]; then
    run preempt-1 "$ia" "/q /b=115200" GEV_COM2=modem GEV_PREEMPT=1
    run preempt-7-at "$ia" "/q /b=38400" GEV_COM2=modem GEV_PREEMPT=7 GEV_CPU=at
    run preempt-3-com1 "$ia" "/q /c=1 /b=115200" GEV_COM1=modem GEV_COM2=none GEV_PREEMPT=3:0.01
fi
