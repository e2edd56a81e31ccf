#!/usr/bin/env bash
# Runs the whole test suite under valgrind memcheck, the package built as
# usual (with debug information) into a library of its own. Fails on any
# memcheck error and on any definitely lost block allocated by the package
# or its test shim; R's own one-off allocations that it keeps until exit are
# not the package's and are only counted.
#
#   tools/valgrind.sh [LIBDIR]
set -euo pipefail
cd "$(dirname "$0")/.."
LIB=${1:-$PWD/.lib-vg}
mkdir -p "$LIB"
LIB=$(cd "$LIB" && pwd)
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }

R CMD INSTALL --preclean --no-multiarch -l "$LIB" .
rm -f src/*.o src/*/*.o src/*.so

profile="$LIB/Rprofile"
cat >"$profile" <<'EOF'
options(CBoundsCheck = TRUE)
EOF
export R_PROFILE_USER="$profile"

log="$LIB/valgrind.log"
rm -f "$log"
# Leaks count as errors only when definitely lost: R keeps many blocks
# reachable only through interior pointers ("possibly lost") by design.
vg="valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite"
vg="$vg --errors-for-leak-kinds=definite"
vg="$vg --suppressions=$PWD/tools/valgrind.supp"
vg="$vg --track-origins=yes --num-callers=30 --log-file=$log"
set +e
R -d "$vg" --no-echo --no-restore -f tools/run-tests.R --args "$LIB"
status=$?
set -e

errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$log" | tail -1)
# A leak record runs from one "==PID== " line to the next; it is the
# package's when one of its frames lies in the package's or the tests' own
# compiled code: a shared object of theirs, or one of their source files.
sources=$(ls src/*/*.cpp tests/testthat/shim/*.cpp 2>/dev/null | xargs -n1 basename | paste -sd'|')
package_leaks=$(awk -v own="(lormet[^ /]*|plain_raster)[.]so|[( ](${sources//./[.]}):" '
  /^==[0-9]+== $/ { if (record ~ /definitely lost in/ && record ~ own) n++; record = ""; next }
  /^==[0-9]+== +(at|by) / || /definitely lost in/ { record = record "\n" $0 }
  END { if (record ~ /definitely lost in/ && record ~ own) n++; print n + 0 }' "$log")
all_definite=$(sed -n 's/.*definitely lost: \([0-9,]*\) bytes.*/\1/p' "$log" | tail -1)
echo "valgrind: ${errors:-?} errors; definitely lost ${all_definite:-0} bytes in all, $package_leaks records from the package"
if [ "$status" -ne 0 ] || [ "${errors:-1}" -ne 0 ] || [ "$package_leaks" -ne 0 ]; then
  echo "valgrind run failed (status $status); log in $log" >&2
  exit 1
fi
