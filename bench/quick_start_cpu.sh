#!/usr/bin/env bash
# The CPU the README's quick start takes (a terminal, the real clock, the
# built-in modem at 115,200 bit/s): gev's user and system time against the
# download's wall time, for one build or for each of several side by side.
#   bench/quick_start_cpu.sh BUILD_DIR [BUILD_DIR...]
set -u
[ $# -ge 1 ] || { echo "usage: quick_start_cpu.sh BUILD_DIR [BUILD_DIR...]" >&2; exit 2; }
dir=$(mktemp -d /tmp/gev-qscpu-XXXXXX)
trap 'rm -rf "$dir"' EXIT
i=0
for build in "$@"; do
  i=$((i + 1))
  gev=$(cd "$build" && pwd)/gev
  mkdir -p "$dir/$i"
  (cd "$dir/$i" && GEV_COM2=modem script -qefc \
    "/usr/bin/time -o $dir/$i/time -f '%e %U %S' $gev /b=115200 /p" typescript \
    </dev/null >/dev/null 2>&1; echo "$?" >"$dir/$i/rc") &
done
wait
status=0
i=0
for build in "$@"; do
  i=$((i + 1))
  read -r wall user sys <"$dir/$i/time"
  ok=no
  grep -q "Modem reports successful download!" "$dir/$i/typescript" && ok=yes
  [ "$ok" = yes ] && [ "$(cat "$dir/$i/rc")" = 0 ] || status=1
  echo "$build: exit $(cat "$dir/$i/rc"), success $ok, wall ${wall} s, user ${user} s, system ${sys} s," \
    "$(echo "scale=4; ($user + $sys) / $wall" | bc) of a core"
done
exit "$status"
