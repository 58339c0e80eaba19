#!/bin/sh
# Where a download's instructions go, by part of the byte path, per byte on
# the wire, from a profile that instructions_per_byte.sh kept:
#   cmake -S . -B build-prof -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g \
#       -DGEV_BUILD_TESTS=OFF -DGEV_BUILD_BENCH=OFF && cmake --build build-prof --target gev
#   bench/instructions_per_byte.sh build-prof/gev 115200 cg   # prints the bytes on the wire
#   bench/instructions_by_part.sh cg BYTES
# The build needs -g (it compiles the same code, so the count is the same as
# the default build's): callgrind_annotate then names each line's own source
# file, so code inlined into another function still counts where it was
# written. The program's folders and modem/ count as themselves; the
# machine's lines count by the function they ran in (inlined into one of
# the model's, as the model); the UART's part of halt's short way
# (platform/uart_short.h) counts with the events, where it ran before it
# was inlined into halt.
set -eu
profile=$1
bytes=$2
callgrind_annotate --threshold=100 "$profile" 2>/dev/null | awk -v bytes="$bytes" '
/^-- (Auto|User)-annotated/ { exit }
/^ *[0-9,]+ +\(/ && /:/ {
    n = $1; gsub(",", "", n)
    line = $0; sub(/^ *[0-9,]+ +\([ 0-9.%]+\) +/, "", line)
    file = line; sub(/:.*/, "", file)
    fn = line; sub(/^[^:]*:/, "", fn)
    if (file ~ /(^|\/)(serial|protocol|driver|images|console)\//) part = "the program"
    else if (file ~ /(^|\/)modem\// || file ~ /memset/) part = "the model"
    else if (file ~ /platform\/(scheduler|uart_short)/ || fn ~ /transmitter_event|plain_stop_bit|start_shift|Timer::|Scheduler::/ || (file ~ /platform\/clock/ && fn ~ /run_due/)) part = "events and scheduling"
    else if (fn ~ /^pc::halt|halt_in_full|dispatch/) part = "halt and dispatch"
    else if (fn ~ /^pc::(in|out)|update_irq|uart_isr|Impl::(in|out)|Uart::(read|write)/) part = "port access"
    else if (fn ~ /^modem::/) part = "the model"
    else if (file ~ /(^|\/)platform\//) part = "the machine, other"
    else part = "start-up, libc, loader"
    sum[part] += n; total += n
}
END {
    for (p in sum) printf "%6.1f  %s\n", sum[p] / bytes, p
    printf "%6.1f  total\n", total / bytes
}' | sort -rn
