#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer into
# a library of its own and runs the whole test suite under it, in JOBS
# processes that share the test files; any report aborts its R process, so
# the run fails on the first one.
#
#   tools/sanitize.sh [LIBDIR [SOURCE]]   SANITIZER=clang (default) or gcc
#
# SOURCE is the package directory (default: this one) or a built tarball,
# which R unpacks and builds elsewhere, so that other builds may read the
# source tree meanwhile.
#
# R itself is not instrumented: the sanitizer runtime is preloaded into it,
# leak detection is off (R keeps its heap until exit by design), and .C
# arguments get R's own guard bytes (CBoundsCheck) as an extra check on
# writes past the end of a vector. The test shim is compiled with the same
# flags, since R CMD SHLIB reads the same private Makevars.
set -euo pipefail
cd "$(dirname "$0")/.."
LIB=${1:-$PWD/.lib-san}
SOURCE=${2:-.}
SANITIZER=${SANITIZER:-clang}
mkdir -p "$LIB"
LIB=$(cd "$LIB" && pwd)

flags="-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all"
case "$SANITIZER" in
  clang)
    cc=clang; cxx=clang++
    # The shared runtime, so that R (not linked against it) can preload it.
    ldflags="-fsanitize=address,undefined -shared-libasan"
    runtime=$(clang -print-file-name=libclang_rt.asan-x86_64.so)
    ;;
  gcc)
    cc=gcc; cxx=g++
    ldflags="-fsanitize=address,undefined"
    runtime="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
    ;;
  *) echo "SANITIZER must be clang or gcc, not '$SANITIZER'" >&2; exit 2 ;;
esac
for lib in ${runtime//:/ }; do
  if [ ! -f "$lib" ]; then
    echo "sanitizer runtime not found: $lib (install the compiler's sanitizer runtime)" >&2
    exit 2
  fi
done

makevars="$LIB/Makevars"
cat >"$makevars" <<EOF
CC = $cc
CXX = $cxx -std=gnu++17
CXX17 = $cxx
CFLAGS = $flags
CXXFLAGS = $flags
CXX17FLAGS = $flags
LDFLAGS = $ldflags
EOF

profile="$LIB/Rprofile"
cat >"$profile" <<'EOF'
options(CBoundsCheck = TRUE)
EOF

export R_MAKEVARS_USER="$makevars"
export R_PROFILE_USER="$profile"
# Without the runtime preloaded, R could not load the instrumented library to
# test it during installation; the tests below load it.
R CMD INSTALL --preclean --no-multiarch --no-test-load -l "$LIB" "$SOURCE"
# Object files built with the sanitizer flags must not leak into other builds.
[ "$SOURCE" != . ] || rm -f src/*.o src/*/*.o src/*.so

# JOBS processes (default: the number of cores) share the test files
# through a queue, largest first.
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
queue="$LIB/queue"
rm -rf "$queue" && mkdir -p "$queue"
n=0
for f in $(ls -S tests/testthat/test-*.R | xargs -n1 basename); do
  echo "$f" >"$queue/$(printf '%03d' $n)"; n=$((n + 1))
done

export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:abort_on_error=1"
status=0
pids=()
for j in $(seq 1 "$JOBS"); do
  LD_PRELOAD="$runtime" Rscript tools/run-tests.R "$LIB" --queue "$queue" >"$LIB/sanitize.$j.log" 2>&1 &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
cat "$LIB"/sanitize.*.log
passed=0; failed=0
for log in "$LIB"/sanitize.*.log; do
  read -r p f < <(sed -n 's/^\([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' "$log" | tail -1)
  [ -n "${p:-}" ] || { echo "no test summary in $log" >&2; status=1; continue; }
  passed=$((passed + p)); failed=$((failed + f))
done
[ "$(ls "$queue" | grep -c -v taken || true)" -eq 0 ] || { echo "batches of tests were not run" >&2; status=1; }
reports=$(cat "$LIB"/sanitize.*.log | grep -cE "ERROR: AddressSanitizer|runtime error:|SUMMARY: (Address|UndefinedBehavior)Sanitizer" || true)
echo "$passed passed, $failed failed in $JOBS processes"
echo "sanitizer ($SANITIZER): $reports reports"
if [ "$reports" -ne 0 ] || [ "$status" -ne 0 ] || [ "$failed" -ne 0 ]; then
  echo "sanitized test run failed; logs in $LIB/sanitize.*.log" >&2
  exit 1
fi
