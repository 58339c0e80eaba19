#!/usr/bin/env bash
# The README's quick start as a user runs it (a terminal, the real clock, the
# built-in modem), N times, with a busy loop on every core; four at a time.
#   bench/quick_start_soak.sh BUILD_DIR [N]
# Prints each run's exit code and a tally; exits 1 if any run failed.
set -u
build=${1:?usage: quick_start_soak.sh BUILD_DIR [N]}
runs=${2:-20}
gev=$(cd "$build" && pwd)/gev
dir=$(mktemp -d /tmp/gev-soak-XXXXXX)
hogs=()
for _ in $(seq "$(nproc)"); do
  (while :; do :; done) &
  hogs+=($!)
done
trap 'kill "${hogs[@]}" 2>/dev/null; rm -rf "$dir"' EXIT
one() {
  local i=$1
  mkdir -p "$dir/$i"
  (cd "$dir/$i" && GEV_COM2=modem script -qefc "$gev /b=115200 /p" typescript </dev/null >/dev/null 2>&1)
  echo "$?" >"$dir/$i/rc"
}
for ((i = 1; i <= runs; i += 4)); do
  for ((j = i; j < i + 4 && j <= runs; j++)); do one "$j" & done
  for ((j = i; j < i + 4 && j <= runs; j++)); do while [ ! -f "$dir/$j/rc" ]; do sleep 0.2; done; done
done
ok=0
for ((i = 1; i <= runs; i++)); do
  rc=$(cat "$dir/$i/rc")
  echo "run $i: exit $rc"
  [ "$rc" = 0 ] && grep -q "Modem reports successful download!" "$dir/$i/typescript" && ok=$((ok + 1))
done
echo "$ok of $runs succeeded"
[ "$ok" = "$runs" ]
