#!/usr/bin/env bash
# Reads an R CMD check log: passes when it has no error, no warning and no
# note other than the one about native routine registration (the library is
# called by name, without a registration routine, by design).
set -euo pipefail
log=$1
status=$(grep -E "^Status:" "$log")
echo "R CMD check: $status"
# a check that took long shows its time before its result: "... [14s/58s] NOTE"
notes=$(grep -cE "\.\.\. (\[[^]]*\] )?NOTE$" "$log" || true)
registration=$(grep -cE "^\* checking compiled code \.\.\. (\[[^]]*\] )?NOTE$" "$log" || true)
if grep -qE "^Status:.*(ERROR|WARNING)" <<<"$status" || [ "$notes" -ne "$registration" ]; then
  grep -E "\.\.\. (\[[^]]*\] )?(NOTE|WARNING|ERROR)$|^ (NOTE|WARNING|ERROR)$" "$log" >&2
  exit 1
fi
