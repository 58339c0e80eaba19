#!/usr/bin/env bash
# The line's figures (docs/fleet.md): how many rows a second a push takes to
# a PostgreSQL server of its own (Unix socket, fsync on), and what the live
# page costs gev-fleet per watching page during a real-clock run.
#
#   bench/line_bench.sh BUILD_DIR [ROWS] [UNITS] [WATCHERS]
set -euo pipefail
build=$(cd "${1:?usage: bench/line_bench.sh BUILD_DIR [ROWS] [UNITS] [WATCHERS]}" && pwd)
rows=${2:-20000}
units=${3:-16}
watchers=${4:-30}
pg=/usr/lib/postgresql/15/bin
fleet=$build/gev-fleet
dir=$(mktemp -d)
as_server=()
if [ "$(id -u)" -eq 0 ]; then
  chown nobody "$dir"
  as_server=(runuser -u nobody --)  # initdb refuses root
fi
cleanup() {
  "${as_server[@]}" "$pg/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true
  jobs -p | xargs -r kill 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
"${as_server[@]}" "$pg/initdb" -D "$dir/data" -A trust -U gev --no-instructions >/dev/null
"${as_server[@]}" "$pg/pg_ctl" -D "$dir/data" -l "$dir/log" -w \
  -o "-k $dir -c listen_addresses=''" start >/dev/null
to="host=$dir user=gev dbname=postgres"

# A record of ROWS rows, with the columns gev-fleet makes.
(cd "$dir" && GEV_CLOCK=virtual GEV_FLEET_GEV="$build/gev" "$fleet" --db "$dir/big.db" modem >/dev/null)
sqlite3 "$dir/big.db" "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
  INSERT INTO runs (port, unit, started, seconds, rate, status, message, modem_id, firmware, trace)
  SELECT '/dev/ttyUSB' || (i % 16), 'usb-FTDI_FT232R_USB_UART_A' || i || '-if00-port0',
         '2027-01-02T10:00:00.000Z', 31.5, 115200, CASE WHEN i % 50 = 0 THEN 25 ELSE 0 END,
         'Modem reports successful download!', '0a1b2c3d', 'loader 12345, modem 234567', '' FROM n"
echo "push of $rows rows:"
GEV_FLEET_STATION=bench "$fleet" push --db "$dir/big.db" --to "$to"
echo "push of 1 new row:"
sqlite3 "$dir/big.db" "INSERT INTO runs (port, unit, started, seconds, rate, status, message, modem_id,
  firmware, trace) VALUES ('p', 'u', '2027-01-02T10:00:00.000Z', 1, 115200, 0, 'm', '', '', '')"
GEV_FLEET_STATION=bench "$fleet" push --db "$dir/big.db" --to "$to"

# gev-fleet's own CPU (not its units') over a real-clock run of UNITS
# built-in modems with the page, with no page watching and with WATCHERS.
ports=()
for _ in $(seq "$units"); do ports+=("modem:erase=0.5"); done
for w in 0 "$watchers"; do
  work=$(mktemp -d -p "$dir")
  (cd "$work" && GEV_CLOCK=real GEV_FLEET_GEV="$build/gev" TMPDIR="$work" \
    exec "$fleet" --db "$work/run.db" --rate 115200 --web 127.0.0.1:0 "${ports[@]}" \
    >"$work/out" 2>"$work/err") &
  pid=$!
  until port=$(grep -o '127.0.0.1:[0-9]*' "$work/err" 2>/dev/null | cut -d: -f2) && [ -n "$port" ]; do
    sleep 0.05
  done
  for i in $(seq "$w"); do
    curl -sN "http://127.0.0.1:$port/events" >"$work/events.$i" 2>/dev/null &
  done
  sleep 25  # the units are in their modem code, the page busy
  read -r user sys < <(awk '{print $14, $15}' "/proc/$pid/stat")
  ticks=$(getconf CLK_TCK)
  events=0
  [ "$w" -gt 0 ] && events=$(grep -c '^data: ' "$work/events.1" || true)
  bytes=$(curl -s "http://127.0.0.1:$port/snapshot.json" | wc -c)
  wait "$pid" || true
  printf '%2d pages watching: gev-fleet %.2f CPU s in 25 s; %d snapshots to a page, %d bytes each\n' \
    "$w" "$(echo "($user + $sys) / $ticks" | bc -l)" "$events" "$bytes"
  jobs -p | xargs -r kill 2>/dev/null || true
done
