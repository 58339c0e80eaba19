#!/usr/bin/env bash
# gev-fleet at scale, on the real clock: N units at once at RATE bit/s (115,200 by default), each
# a vmodem --pty modem (erase=0.5, a fast erase). Measured at the far end,
# from each vmodem's byte log: every unit's time from its first byte received
# to its last, against the same for one unit alone on a modem of its own.
# Every modem's flash at the end must be the lone run's.
# Also gev-fleet's own CPU time (from /proc, its children not counted) over
# its wall time. Fails (exit 1) when a unit failed, when a unit took more than
# 2% longer than the lone run, or, up to 16 units, when gev-fleet used 1% of a
# core or more (beyond that its CPU is said, not held to 1%: about half of it
# is the kernel freeing each succeeded unit's trace as it is removed).
#
#   bench/fleet_bench.sh BUILD [UNITS] [MAX_SLOWDOWN_PERCENT] [RATE]
#   bench/fleet_bench.sh build 16                # the benchmark: 16 at once
#   bench/fleet_bench.sh build 64 100            # 64 at once: every one must succeed
#   bench/fleet_bench.sh build 2                 # the slice CI runs
#
# FLEET_BENCH_BATCH=N runs gev-fleet with --batch N (1: each byte written
# as its stop bit ends, as a lone gev does; gev-fleet's default is 16).
# FLEET_BENCH_LOCK=S: while the N units run, another writer (a sqlite3
# process holding BEGIN EXCLUSIVE) locks their database for S seconds from
# the first unit's modem code on, so that every unit ends while it is
# locked. Then every row must be in the database at the end (moved in by
# gev-fleet report if gev-fleet ended with 3 while the lock still held them),
# and each row's seconds must be true to 1 %: the unit's time at the far end
# plus what the lone run's row has beyond its far end (the handshake before
# the first byte, the verdict and reset after the last).
#   FLEET_BENCH_LOCK=30 bench/fleet_bench.sh build 16
# FLEET_BENCH_KEEP=1 keeps the work folder (the modems' logs, the failed
# units' traces, the database) and says where it is.
set -euo pipefail
build=$(cd "${1:?usage: fleet_bench.sh BUILD [UNITS] [MAX_SLOWDOWN_PERCENT] [RATE]}" && pwd)
units=${2:-16}
max_slowdown=${3:-2}
rate=${4:-115200}
work=$(mktemp -d "${TMPDIR:-/tmp}/fleet-bench.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "${FLEET_BENCH_KEEP:-0}" = 1 ]; then
    echo "fleet_bench: kept $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

# A modem on a pty of its own, logging every byte with the host's time; it
# ends with its run, writing its flash.
start_modem() {
  "$build/vmodem" --pty "$work/$1" --log "$work/$1.log" erase=0.5 flash="$work/$1.bin" >/dev/null &
  pids+=($!)
}
# Waits (bounded) until the modems have ended by themselves, and reaps them.
wait_modems() {
  for _ in $(seq 1 200); do
    local alive=0
    for p in "$@"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ $alive = 0 ] && break
    sleep 0.05
  done
  for p in "$@"; do wait "$p" 2>/dev/null || true; done
}
# CPU seconds of this shell's children that have ended and been reaped, as
# of the last `times >"$work/times"`.
children_seconds() {
  awk 'NR == 2 { split($1, u, "m"); split($2, s, "m"); print u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$work/times"
}
# Waits (bounded) until every link named is there.
wait_links() {
  for _ in $(seq 1 200); do
    local all=1
    for l in "$@"; do [ -L "$work/$l" ] || all=0; done
    [ $all = 1 ] && return 0
    sleep 0.05
  done
  echo "fleet_bench: the modems did not start" >&2
  exit 2
}
# Seconds from the first byte the modem received to the last.
far_end_seconds() {
  awk '$2 == "rx" { if (first == "") first = $1; last = $1 }
       END { printf "%.3f\n", (last - first) / 1e9 }' "$1"
}
# The most bytes that came in after an XOFF the modem sent and had not
# already been waiting to be read when it sent it ("in" is their count, in
# hex), up to its XON: what the sender's lateness to obey it cost.
after_xoff() {
  awk 'function hex(h) { return index("0123456789ABCDEF", substr(h, 1, 1)) * 16 + index("0123456789ABCDEF", substr(h, 2, 1)) - 17 }
       $2 == "in" { waiting = hex($3) }
       $2 == "tx" && $3 == "13" { held = 1; n = 0 }
       $2 == "tx" && $3 == "11" { held = 0 }
       $2 == "rx" && held { n++; if (n - waiting > worst) worst = n - waiting }
       END { print worst + 0 }' "$1"
}
# utime + stime of a process in clock ticks, its children not counted.
cpu_ticks() {
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat" 2>/dev/null || true
}

env_fleet=(env GEV_FLEET_GEV="$build/gev" TMPDIR="$work")
batch=()
[ -n "${FLEET_BENCH_BATCH:-}" ] && batch=(--batch "$FLEET_BENCH_BATCH")

# One unit alone.
start_modem lone
wait_links lone
"${env_fleet[@]}" "$build/gev-fleet" --rate "$rate" "${batch[@]}" --db "$work/lone.db" "$work/lone" >"$work/lone.out"
lone=$(far_end_seconds "$work/lone.log")
echo "lone unit at $rate bit/s: ${lone} s at the far end, at most $(after_xoff "$work/lone.log") bytes after an XOFF"

# N at once.
links=()
for i in $(seq 1 "$units"); do start_modem "m$i"; links+=("m$i"); done
wait_links "${links[@]}"
ports=()
for l in "${links[@]}"; do ports+=("$work/$l"); done
start=$(date +%s.%N)
wait_modems "${pids[0]}"
times >"$work/times"
before=$(children_seconds)
"${env_fleet[@]}" "$build/gev-fleet" --rate "$rate" "${batch[@]}" --db "$work/fleet.db" "${ports[@]}" >"$work/fleet.out" &
fleet=$!
lock=${FLEET_BENCH_LOCK:-0}
if [ "$lock" != 0 ]; then
  (
    for _ in $(seq 1 1200); do
      grep -q ' stage modem code' "$work/fleet.out" 2>/dev/null && break
      sleep 0.05
    done
    date +%s.%N >"$work/lock.from"
    { echo "BEGIN EXCLUSIVE;"; sleep "$lock"; echo "COMMIT;"; } | sqlite3 "$work/fleet.db"
    date +%s.%N >"$work/lock.to"
  ) &
  locker=$!
  pids+=("$locker")
fi
ticks=0
while kill -0 "$fleet" 2>/dev/null; do
  t=$(cpu_ticks "$fleet")
  [ -n "$t" ] && ticks=$t
  sleep 0.2
done
fleet_rc=0
wait "$fleet" || fleet_rc=$?
end=$(date +%s.%N)
wall=$(echo "$end - $start" | bc -l)
moved=""
if [ "$lock" != 0 ]; then
  wait "$locker" || true
  # Rows the lock still held at gev-fleet's end wait in its journal.
  if [ "$fleet_rc" = 3 ]; then
    moved=$("$build/gev-fleet" report --db "$work/fleet.db" 2>&1 >/dev/null | grep -o 'moved [0-9]* rows' || true)
  fi
fi
hz=$(getconf CLK_TCK)

# What the units cost: their gevs (gev-fleet's children, once reaped) and
# their modems, in CPU seconds a unit.
# gev-fleet, its gevs and the modems (and the loop's few small commands).
wait_modems "${pids[@]:1}"
times >"$work/times"
all_cpu=$(echo "$(children_seconds) - $before" | bc -l)
# Exact: the flash each modem ended with is the lone run's.
exact=0
for i in $(seq 1 "$units"); do cmp -s "$work/lone.bin" "$work/m$i.bin" && exact=$((exact + 1)); done
failed=$(sqlite3 "$work/fleet.db" "SELECT count(*) FROM runs WHERE status != 0")
recorded=$(sqlite3 "$work/fleet.db" "SELECT count(*) FROM runs")
worst=0
times=()
late=0
for l in "${links[@]}"; do
  a=$(after_xoff "$work/$l.log")
  [ "$a" -gt "$late" ] && late=$a
  s=$(far_end_seconds "$work/$l.log")
  times+=("$s")
  worst=$(echo "if ($s > $worst) $s else $worst" | bc -l)
done
# Each row's seconds against its far end's time, less the lone run's offset.
lone_offset=$(echo "$(sqlite3 "$work/lone.db" "SELECT seconds FROM runs") - $lone" | bc -l)
deviation=0
for l in "${links[@]}"; do
  row=$(sqlite3 "$work/fleet.db" "SELECT seconds FROM runs WHERE port = '$work/$l'")
  [ -n "$row" ] || { deviation=100; continue; }
  d=$(echo "r = $row; e = $(far_end_seconds "$work/$l.log") + $lone_offset; x = (r - e) / r * 100; if (x < 0) -x else x" | bc -l)
  deviation=$(echo "if ($d > $deviation) $d else $deviation" | bc -l)
done
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
slowdown=$(echo "($worst / $lone - 1) * 100" | bc -l)
cpu=$(echo "$ticks / $hz / $wall * 100" | bc -l)
printf '%d units at once at %d bit/s: %d recorded, %d failed (gev-fleet exit %d)\n' "$units" "$rate" "$recorded" "$failed" "$fleet_rc"
if [ "$lock" != 0 ]; then
  printf 'database locked for %.1f s, from %.1f s after the start; gev-fleet ended %.1f s after the start%s\n' \
    "$(echo "$(cat "$work/lock.to") - $(cat "$work/lock.from")" | bc -l)" \
    "$(echo "$(cat "$work/lock.from") - $start" | bc -l)" "$wall" "${moved:+, then report: $moved}"
fi
printf 'rows'"'"' seconds against the far end'"'"'s (plus the lone run'"'"'s %.3f s beyond it): at most %.3f%% off%s\n' \
  "$lone_offset" "$deviation" "$([ "$lock" != 0 ] && echo ' (limit 1%)')"
printf 'gev-fleet --batch %s\n' "${FLEET_BENCH_BATCH:-16 (its default)}"
printf 'exact: %d of %d modems ended with the lone run'"'"'s flash\n' "$exact" "$units"
printf 'median unit: %.3f s at the far end\n' "$median"
printf 'slowest unit: %.3f s at the far end, %+.2f%% against the lone run (limit %s%%)\n' "$worst" "$slowdown" "$max_slowdown"
printf 'at most %d bytes after an XOFF (those already waiting not counted)\n' "$late"
printf 'load average at the end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
limit='limit 1%'
[ "$units" -le 16 ] || limit='no limit past 16 units'
printf 'gev-fleet CPU: %.3f s over %.1f s wall, %.3f%% of a core (%s)\n' "$(echo "$ticks / $hz" | bc -l)" "$wall" "$cpu" "$limit"
printf 'a unit'"'"'s CPU, its gev and its vmodem: %.2f s (with the share of this loop'"'"'s sleep and awk)\n' \
  "$(echo "($all_cpu - $ticks / $hz) / $units" | bc -l)"
tail -n +1 "$work/fleet.out" | grep -E '^(units|  )' || true

ok=1
if [ "$lock" != 0 ]; then
  # Exit 3: rows were still held by the lock at the end, and report moved them in.
  [ "$failed" = 0 ] && [ "$recorded" = "$units" ] && { [ "$fleet_rc" = 0 ] || [ "$fleet_rc" = 3 ]; } || ok=0
  [ "$(echo "$deviation <= 1" | bc -l)" = 1 ] || ok=0
else
  [ "$failed" = 0 ] && [ "$recorded" = "$units" ] && [ "$fleet_rc" = 0 ] || ok=0
fi
# The flash to match is a download's only when the lone run succeeded.
[ "$exact" = "$units" ] && [ "$(sqlite3 "$work/lone.db" "SELECT count(*) FROM runs WHERE status = 0")" = 1 ] || ok=0
[ "$(echo "$slowdown <= $max_slowdown" | bc -l)" = 1 ] || ok=0
[ "$units" -gt 16 ] || [ "$(echo "$cpu < 1" | bc -l)" = 1 ] || ok=0
[ $ok = 1 ] && echo "fleet_bench: pass" || { echo "fleet_bench: FAIL"; exit 1; }
