#!/usr/bin/env bash
# Builds the Debian package into a scratch directory, runs lintian on it, checks the
# hardening of the packaged programs, and runs them from the unpacked package.
set -euo pipefail
build=$1
# Fortified calls need the optimiser: an unoptimised build packs programs that no
# hardening-check can pass, whatever the flags.
case ${2:-Release} in
Release | RelWithDebInfo | MinSizeRel) ;;
*) echo "SKIP: a ${2:-unnamed} build is not optimised, so _FORTIFY_SOURCE fortifies nothing: the package is checked from a release build"
   exit 77 ;;
esac
for tool in cpack lintian hardening-check dpkg-deb; do
  command -v "$tool" > /dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/fixkit-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work" > "$work/cpack.log") || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/fixkit_*.deb)
status=0
# lintian leaves temporaries of its own (mldbm-elf-*) in TMPDIR: here they go with the rest.
mkdir "$work/tmp"
TMPDIR=$work/tmp lintian --pedantic --fail-on error,warning "$deb" || { echo "FAIL: lintian"; status=1; }
dpkg-deb -x "$deb" "$work/root"
[ -x "$work/root/usr/bin/fixkit" ] || { echo "FAIL: no fixkit"; status=1; }
[ -f "$work/root/usr/share/man/man1/fixkit.1.gz" ] || { echo "FAIL: no page for fixkit"; status=1; }
for program in sumscan fixcut fixweave; do
  bin=$work/root/usr/bin/$program
  hardening-check --nocfprotection "$bin" > "$work/hardening.txt" || { cat "$work/hardening.txt"; status=1; }
  file "$bin" | grep -q 'stripped' && ! file "$bin" | grep -q 'not stripped' || { echo "FAIL: $program is not stripped"; status=1; }
  [ "$("$bin" --version)" = "$program (fixkit) $(dpkg-deb -f "$deb" Version | cut -d- -f1)" ] ||
    { echo "FAIL: $program --version"; status=1; }
  [ -f "$work/root/usr/share/man/man1/$program.1.gz" ] || { echo "FAIL: no page for $program"; status=1; }
done
[ -f "$work/root/usr/share/doc/fixkit/copyright" ] || { echo "FAIL: no copyright file"; status=1; }
exit $status
