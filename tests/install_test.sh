#!/usr/bin/env bash
# Installs into a scratch prefix and checks that the three programs run from there and that
# their manual pages are in place and render without a warning.
set -euo pipefail
cmake=$1
build=$2
prefix=$(mktemp -d "${TMPDIR:-/tmp}/fixkit-install-XXXXXX")
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" > /dev/null

status=0
fail() { echo "FAIL: $*"; status=1; }
for program in sumscan fixcut fixweave; do
  bin="$prefix/bin/$program"
  page="$prefix/share/man/man1/$program.1"
  if [ ! -x "$bin" ]; then fail "bin/$program is not installed"; continue; fi
  set +e
  out=$("$bin")
  code=$?
  set -e
  [ "$code" -eq 255 ] || fail "$program without an argument ended with $code"
  case "$out" in "usage: $bin "*) ;; *) fail "$program printed: $out" ;; esac

  if [ ! -f "$page" ]; then fail "share/man/man1/$program.1 is not installed"; continue; fi
  warnings=$(groff -ww -z -man "$page" 2>&1)
  [ -z "$warnings" ] || fail "groff warns on $program.1: $warnings"
  if command -v man > /dev/null; then
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 > /dev/null)
    [ -z "$warnings" ] || fail "man warns on $program.1: $warnings"
  fi
  text=$(groff -man -Tascii -P-cbou "$page" 2>/dev/null)
  for section in NAME SYNOPSIS DESCRIPTION FILES "EXIT STATUS" EXAMPLES "SEE ALSO"; do
    grep -q "^$section" <<< "$text" || fail "$program.1 has no $section section"
  done
done
exit $status
