#!/usr/bin/env bash
# The folders' includes against the list in docs/architecture.md: every arrow
# (a file of folder A that includes "B/...") must be listed there, every
# listed arrow must exist, and each must point down the page (B on a line
# below A's). `arrows.sh --print [ROOT]` prints the arrows as they are.
set -euo pipefail
print=0
if [ "${1:-}" = "--print" ]; then print=1; shift; fi
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
page=$root/docs/architecture.md
cd "$root"

folders=$(find . -mindepth 1 -maxdepth 1 -type d ! -name '.*' ! -name 'build*' -printf '%f\n' | sort)
actual=$(
  for from in $folders; do
    grep -rhoE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"/]+/' "$from" 2>/dev/null |
      sed -E 's/.*"([^"/]+)\/$/\1/' | sort -u |
      while read -r to; do
        [ "$to" != "$from" ] && [ -d "$to" ] && echo "$from -> $to"
      done || true
  done | sort -u)

if [ "$print" -eq 1 ]; then
  echo "$actual"
  exit 0
fi

# The page's block: "FOLDER: TO TO ..." lines between the two markers, top first.
block=$(sed -n '/<!-- arrows -->/,/<!-- end of arrows -->/p' "$page" | sed -n 's/^    \([a-z_]*\):\(.*\)$/\1:\2/p')
[ -n "$block" ] || { echo "FAIL: no arrows block in $page"; exit 1; }
listed=$(echo "$block" | while IFS=: read -r from tos; do
  for to in $tos; do echo "$from -> $to"; done
done | sort -u)

status=0
missing=$(comm -23 <(echo "$actual") <(echo "$listed"))
stale=$(comm -13 <(echo "$actual") <(echo "$listed"))
[ -z "$missing" ] || { echo "FAIL: arrows not on the page:"; echo "$missing"; status=1; }
[ -z "$stale" ] || { echo "FAIL: arrows on the page that no include makes:"; echo "$stale"; status=1; }

# Down the page: the line of each target comes after its source's.
order=$(echo "$block" | cut -d: -f1)
line_of() { echo "$order" | grep -nx "$1" | cut -d: -f1 || true; }
while read -r from _ to; do
  [ -n "$from" ] || continue
  f=$(line_of "$from"); t=$(line_of "$to")
  if [ -z "$f" ] || [ -z "$t" ]; then
    echo "FAIL: $from -> $to: a folder without its own line on the page"; status=1
  elif [ "$t" -le "$f" ]; then
    echo "FAIL: $from -> $to points up"; status=1
  fi
done <<< "$actual"
for folder in $folders; do
  [ -n "$(line_of "$folder")" ] || { echo "FAIL: folder $folder has no line on the page"; status=1; }
done
[ "$status" -eq 0 ] && echo "arrows: 1 passed, 0 failed" || echo "arrows: 0 passed, 1 failed"
exit $status
