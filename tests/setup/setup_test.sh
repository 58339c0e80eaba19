#!/usr/bin/env bash
# ./setup --dry-run on a machine where nothing is installed: each set asks for its own
# packages and those of the sets below it, each once; a bad option is refused. Then on
# this machine (which built the tests, so has what they need): nothing to install.
set -euo pipefail
setup=$1
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
printf '#!/bin/sh\nexit 1\n' > "$fake/dpkg-query"
chmod +x "$fake/dpkg-query"

fail() { echo "FAIL: $*"; exit 1; }
set_of() { "$setup" --list | sed -n "s/^$1: //p"; }
asks() { PATH="$fake:$PATH" "$setup" --dry-run "$@" | sed -n 's/^setup: installing //p'; }

run=$(set_of run); tests=$(set_of tests); optional=$(set_of optional); guest=$(set_of guest)
[ -n "$run" ] && [ -n "$tests" ] && [ -n "$optional" ] && [ -n "$guest" ] || fail "--list: $("$setup" --list)"
[ "$(asks)" = "$run" ] || fail "no option: $(asks)"
[ "$(asks --tests)" = "$run $tests" ] || fail "--tests: $(asks --tests)"
[ "$(asks --all --tests)" = "$run $tests $optional" ] || fail "--all --tests: $(asks --all --tests)"
[ "$(asks --guest)" = "$run $guest" ] || fail "--guest: $(asks --guest)"
# The README's build packages are what .ci/run and the suite rely on.
for pkg in cmake g++ libgtest-dev libsqlite3-dev nlohmann-json3-dev; do
  case " $run $tests " in *" $pkg "*) ;; *) fail "$pkg in no set" ;; esac
done
if "$setup" --bogus 2>/dev/null; then fail "--bogus accepted"; fi
out=$("$setup" --tests --dry-run)
[ "$out" = "setup: the packages needed are installed" ] || fail "here: $out"
echo "setup: 1 passed, 0 failed"
