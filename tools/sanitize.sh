#!/usr/bin/env bash
# Builds quorvend with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the whole test suite and the fuzzer under them. Clean means that no
# sanitizer reports anything; the script exits non-zero otherwise.
#
#   bash tools/sanitize.sh [fuzz cases, default 10000]
#
# Needs gcc's sanitizer runtimes (libasan8 and libubsan1, which Debian's
# gcc-12 brings along) and the packages of tools/install-deps.R. R itself is
# not instrumented: gcc's libasan is preloaded into it (LD_PRELOAD), and R's
# own leaks are not reported (detect_leaks=0). The sanitized build goes to a
# temporary library; the installed quorvend is left alone.
set -uo pipefail
cd "$(dirname "$0")/.."
cases="${1:-10000}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cat > "$work/Makevars" <<'MK'
CXXFLAGS = -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
LDFLAGS = -fsanitize=address,undefined
MK
mkdir -p "$work/lib"
echo "== building with -fsanitize=address,undefined"
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --preclean --no-test-load --library="$work/lib" . \
  > "$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
rm -f src/*.o src/*.so
ldd "$work/lib/quorvend/libs/quorvend.so" > "$work/ldd.txt"
grep -q libasan "$work/ldd.txt" || { echo "the build is not instrumented"; exit 1; }

export LD_PRELOAD="$(gcc -print-file-name=libasan.so)"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:detect_odr_violation=0:allow_user_segv_handler=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}"
export NOT_CRAN=true
log="$work/run.log"

echo "== test suite"
Rscript -e 'res <- testthat::test_dir("tests/testthat", package = "quorvend", load_package = "installed",
                                      reporter = "summary", stop_on_failure = TRUE)' 2>&1 | tee "$log"
tests_rc=${PIPESTATUS[0]}

echo "== fuzzer, $cases cases"
Rscript tools/fuzz.R --cases "$cases" --seed 1 --seconds 3000 --progress "$work/progress" 2>&1 | tee -a "$log"
fuzz_rc=${PIPESTATUS[0]}
[ "$fuzz_rc" -ne 0 ] && echo "the fuzzer stopped at case seed $(cat "$work/progress")"

if grep -q -E "ERROR: AddressSanitizer|runtime error:|SUMMARY: (Address|UndefinedBehavior)Sanitizer" "$log"; then
  echo "sanitizers: REPORTS FOUND (see above)"
  exit 1
fi
if [ "$tests_rc" -ne 0 ] || [ "$fuzz_rc" -ne 0 ]; then
  echo "sanitizers: no report, but the tests (rc $tests_rc) or the fuzzer (rc $fuzz_rc) failed"
  exit 1
fi
echo "sanitizers: clean"
