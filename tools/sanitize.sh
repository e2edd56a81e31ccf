#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer into
# a library of its own and runs the whole test suite under it; any report
# aborts R, so the run fails on the first one.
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

log="$LIB/sanitize.log"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:abort_on_error=1"
set +e
LD_PRELOAD="$runtime" Rscript tools/run-tests.R "$LIB" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
reports=$(grep -cE "ERROR: AddressSanitizer|runtime error:|SUMMARY: (Address|UndefinedBehavior)Sanitizer" "$log" || true)
echo "sanitizer ($SANITIZER): $reports reports"
if [ "$reports" -ne 0 ] || [ "$status" -ne 0 ]; then
  echo "sanitized test run failed (status $status); log in $log" >&2
  exit 1
fi
