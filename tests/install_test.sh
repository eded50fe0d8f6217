#!/usr/bin/env bash
# Installs into a scratch prefix and checks that the three programs run from there and that
# their manual pages are in place and render without a warning.
set -euo pipefail
cmake=$1
build=$2
version=$3
prefix=$(mktemp -d "${TMPDIR:-/tmp}/fixkit-install-XXXXXX")
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" > /dev/null

status=0
fail() { echo "FAIL: $*"; status=1; }
for program in sumscan fixcut fixweave fixkit; do
  bin="$prefix/bin/$program"
  page="$prefix/share/man/man1/$program.1.gz"
  if [ ! -x "$bin" ]; then fail "bin/$program is not installed"; continue; fi
  set +e
  if [ "$program" = fixkit ]; then out=$("$bin" 2>&1); else out=$("$bin"); fi # fixkit's usage goes to stderr
  code=$?
  set -e
  if [ "$program" = fixkit ]; then
    [ "$code" -eq 2 ] || fail "fixkit without an argument ended with $code"
    case "$out" in "usage: fixkit repair "*) ;; *) fail "fixkit printed: $out" ;; esac
  else
    [ "$code" -eq 255 ] || fail "$program without an argument ended with $code"
    case "$out" in "usage: $bin "*) ;; *) fail "$program printed: $out" ;; esac
  fi

  if [ ! -f "$page" ]; then fail "share/man/man1/$program.1.gz is not installed"; continue; fi
  warnings=$(zcat "$page" | groff -ww -z -man 2>&1)
  [ -z "$warnings" ] || fail "groff warns on $program.1: $warnings"
  if command -v man > /dev/null; then
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 > /dev/null)
    [ -z "$warnings" ] || fail "man warns on $program.1: $warnings"
  fi
  text=$(zcat "$page" | groff -man -Tascii -P-cbou 2>/dev/null)
  for section in NAME SYNOPSIS DESCRIPTION FILES "EXIT STATUS" EXAMPLES "REPORTING BUGS" COPYRIGHT "SEE ALSO"; do
    grep -q "^$section" <<< "$text" || fail "$program.1 has no $section section"
  done
  expected_version="$program (fixkit) $version"
  [ "$program" != fixkit ] || expected_version="fixkit $version"
  # fixkit's further lines tell what was built in.
  [ "$("$bin" --version | head -n 1)" = "$expected_version" ] || fail "$program --version printed: $("$bin" --version)"
done
[ -f "$prefix/share/doc/fixkit/copyright" ] || fail "share/doc/fixkit/copyright is not installed"
exit $status
