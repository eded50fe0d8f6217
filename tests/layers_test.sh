#!/usr/bin/env bash
# fixkit's folders are its layers, bottom up: base, wire, link, file, then tree and web side by
# side, and the commands on top in fixkit/ itself. A file includes only from its own layer or
# those below, and tree/ and web/ never from each other: this test reads every include.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)/fixkit
status=0
rank() {
  case $1 in
  base) echo 0 ;; wire) echo 1 ;; link) echo 2 ;; file) echo 3 ;; tree | web) echo 4 ;; .) echo 5 ;; *) echo -1 ;;
  esac
}
while IFS= read -r file; do
  from=$(dirname "${file#"$root"/}")
  while IFS= read -r included; do
    [ -f "$root/$included" ] || continue # a header of common/ or of the system
    to=$(dirname "$included")
    if [ "$(rank "$to")" -lt 0 ] || [ "$(rank "$from")" -lt "$(rank "$to")" ] ||
      { [ "$from" != "$to" ] && [ "$(rank "$from")" = 4 ] && [ "$(rank "$to")" = 4 ]; }; then
      echo "FAIL: ${file#"$root"/} ($from) includes $included ($to)"
      status=1
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(find "$root" -name '*.cpp' -o -name '*.h')
[ "$status" -eq 0 ] && echo "PASS: every include of fixkit/ comes from its own layer or one below"
exit "$status"
