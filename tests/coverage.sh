#!/usr/bin/env bash
# Line coverage of the suite, the gev and vmodem processes the end-to-end
# tests start included (coverage builds write gcov's counts before _exit).
#   tests/coverage.sh [FOLDER...]     e.g. tests/coverage.sh host
# Needs gcovr (Debian package gcovr). Prints a table per file of FOLDERs
# (default host) and writes build-coverage/coverage.html.
set -euo pipefail
cd "$(dirname "$0")/.."
folders=("$@")
[ ${#folders[@]} -gt 0 ] || folders=(host)
cmake --preset coverage >/dev/null
cmake --build --preset coverage
find build-coverage -name '*.gcda' -delete
ctest --test-dir build-coverage -j"$((4 * $(nproc)))" --output-on-failure || true
filters=()
for f in "${folders[@]}"; do filters+=(--filter "$f/"); done
gcovr -r . build-coverage "${filters[@]}" --exclude-unreachable-branches --print-summary \
  --html-details build-coverage/coverage.html
gcovr -r . build-coverage "${filters[@]}" -s
