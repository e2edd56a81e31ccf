#!/usr/bin/env bash
# Runs the whole test suite under valgrind memcheck. Fails on any memcheck
# error and on any definitely lost block allocated by the package or its
# test shim; R's own one-off allocations that it keeps until exit are not
# the package's and are only counted.
#
#   tools/valgrind.sh [LIBDIR]              builds the package as usual (with
#                                           debug information) into LIBDIR
#   tools/valgrind.sh --installed LIBDIR    tests the build already in LIBDIR
#
# JOBS (default: the number of cores) R processes share the test files
# (all but those in VALGRIND_SKIP)
# through a queue (tools/run-tests.R --queue), each under its own valgrind,
# so that each loads a package at most once: the file that sets gctorture
# comes first, in a fresh process, since every allocation then collects the
# whole heap that earlier files left; then the others, largest first.
set -euo pipefail
cd "$(dirname "$0")/.."
installed=false
if [ "${1:-}" = "--installed" ]; then installed=true; shift; fi
LIB=${1:-$PWD/.lib-vg}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
mkdir -p "$LIB"
LIB=$(cd "$LIB" && pwd)
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }

if ! $installed; then
  R CMD INSTALL --preclean --no-multiarch -l "$LIB" .
  rm -f src/*.o src/*/*.o src/*.so
fi

work=$PWD/out/valgrind
rm -rf "$work" && mkdir -p "$work/queue"
profile="$work/Rprofile"
echo 'options(CBoundsCheck = TRUE)' >"$profile"
export R_PROFILE_USER="$profile"
# The tests' guards against hangs (time limits) stretched to valgrind's pace.
export LORMET_TEST_TIME_SCALE=20
# Tests that compare this process's doubles with a worker's skip.
export LORMET_VALGRIND=1

# Files that only plot, render help, read input files and other packages'
# track classes, or convert results to sf and terra objects: the native
# calls they make are those the other files test, while loading sf, terra
# and the peers' packages under valgrind takes minutes. The sanitizers run
# them.
skip=${VALGRIND_SKIP-test-plot.R test-help-pages.R test-track-input.R test-track-classes.R test-spatial.R test-gis-out.R}

# The queue: one numbered file per test file, taken in order of their numbers.
first=$(sed -n 's/^Config\/testthat\/start-first: *//p' DESCRIPTION | tr ',' ' ' | sed 's/\([^ ]*\)/test-\1.R/g')
n=0
for f in $first $(ls -S tests/testthat/test-*.R | xargs -n1 basename); do
  case " $skip " in *" $f "*) continue ;; esac
  grep -q -x -F "$f" "$work/order" 2>/dev/null && continue
  echo "$f" >>"$work/order"
  echo "$f" >"$work/queue/$(printf '%03d' $n)"
  n=$((n + 1))
done

# Leaks count as errors only when definitely lost: R keeps many blocks
# reachable only through interior pointers ("possibly lost") by design.
vg="valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite"
vg="$vg --errors-for-leak-kinds=definite"
vg="$vg --suppressions=$PWD/tools/valgrind.supp"
# Origins of uninitialised values only explain an error that memcheck finds
# either way, at about twice the cost: VALGRIND_ORIGINS=yes to trace one.
vg="$vg --track-origins=${VALGRIND_ORIGINS:-no} --num-callers=30 --log-file=$work/memcheck.%p.log"
# terra and the peers' packages are hidden from R (their tests skip): they
# only convert results that the native code made, and terra alone takes
# about three minutes to load under valgrind in every process.
hide=${VALGRIND_HIDE-terra adehabitatLT ctmm amt ggplot2}
environ=()
if [ -n "$hide" ]; then
  HIDE="$hide" tools/without-optional.sh "$work/view" true
  export R_LIBS_SITE="$work/view" R_LIBS_USER="$work/view" R_LIBS=""
  environ=(--no-environ)
fi
pids=()
for j in $(seq 1 "$JOBS"); do
  R -d "$vg" "${environ[@]}" --no-echo --no-restore -f tools/run-tests.R --args "$LIB" --queue "$work/queue" \
    >"$work/tests.$j.log" 2>&1 &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
cat "$work"/tests.*.log

# A leak record runs from one "==PID== " line to the next; it is the
# package's when one of its frames lies in the package's or the tests' own
# compiled code: a shared object of theirs, or one of their source files.
sources=$(ls src/*/*.cpp tests/testthat/shim/*.cpp 2>/dev/null | xargs -n1 basename | paste -sd'|')
errors=0; package_leaks=0; all_definite=0; passed=0; failed=0
for log in "$work"/memcheck.*.log; do
  e=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$log" | tail -1)
  if [ -z "$e" ]; then
    # A process that R forks to run a command leaves a log of the header
    # alone before it execs the command, which valgrind does not follow.
    if [ "$(sed '1,/^==[0-9]*== $/d' "$log" | wc -l)" -eq 0 ]; then continue; fi
    echo "no memcheck summary in $log" >&2; status=1; continue
  fi
  errors=$((errors + e))
  l=$(awk -v own="(lormet[^ /]*|plain_raster)[.]so|[( ](${sources//./[.]}):" '
    /^==[0-9]+== $/ { if (record ~ /definitely lost in/ && record ~ own) n++; record = ""; next }
    /^==[0-9]+== +(at|by) / || /definitely lost in/ { record = record "\n" $0 }
    END { if (record ~ /definitely lost in/ && record ~ own) n++; print n + 0 }' "$log")
  package_leaks=$((package_leaks + l))
  d=$(sed -n 's/.*definitely lost: \([0-9,]*\) bytes.*/\1/p' "$log" | tail -1 | tr -d ,)
  all_definite=$((all_definite + ${d:-0}))
done
for log in "$work"/tests.*.log; do
  read -r p f < <(sed -n 's/^\([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' "$log" | tail -1)
  [ -n "${p:-}" ] || { echo "no test summary in $log" >&2; status=1; continue; }
  passed=$((passed + p)); failed=$((failed + f))
done
left=$(ls "$work/queue" | grep -c -v taken || true)
[ "$left" -eq 0 ] || { echo "$left batches of tests were not run" >&2; status=1; }
echo "valgrind: $errors errors; definitely lost $all_definite bytes in all, $package_leaks records from the package; $passed passed, $failed failed in $JOBS processes"
if [ "$status" -ne 0 ] || [ "$errors" -ne 0 ] || [ "$package_leaks" -ne 0 ] || [ "$failed" -ne 0 ]; then
  echo "valgrind run failed (status $status); logs in $work" >&2
  exit 1
fi
