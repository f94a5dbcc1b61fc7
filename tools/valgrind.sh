#!/usr/bin/env bash
# Runs the whole test suite under valgrind's memcheck. Clean means no memory
# error and no block definitely lost from quorvend's own code (R itself does
# not free everything at exit, and that is not counted: leaks are kept out of
# valgrind's error count and looked for in quorvend's frames instead).
#
#   bash tools/valgrind.sh
#
# Needs valgrind (Debian package valgrind) and the installed quorvend
# (make install) with the packages of tools/install-deps.R. The two tests of
# a million rows skip themselves here (QUORVEND_VALGRIND).
set -uo pipefail
cd "$(dirname "$0")/.."
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
log="$work/valgrind.log"
script="$work/tests.R"
cat > "$script" <<'RS'
res <- testthat::test_dir("tests/testthat", package = "quorvend", load_package = "installed",
                          reporter = "summary", stop_on_failure = TRUE)
RS
# The thread tests start child R processes; those run without valgrind.
NOT_CRAN=true OMP_NUM_THREADS=2 QUORVEND_VALGRIND=1 R --vanilla -d "valgrind --leak-check=full --errors-for-leak-kinds=none --error-exitcode=1 --log-file=$log --num-callers=30" \
  -f "$script"
rc=$?
cat "$log" | grep -E "ERROR SUMMARY|definitely lost|indirectly lost" | tail -3
errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$log" | tail -1)
# definitely lost blocks whose stack passes through quorvend's library
ours=$(awk '/definitely lost in loss record/{rec=1; buf=$0; next}
            rec && /^==[0-9]+== *$/{ if (buf ~ /quorvend/) n++; rec=0; buf=""; next}
            rec{buf=buf "\n" $0}
            END{print n+0}' "$log")
echo "valgrind: $errors errors; $ours definitely lost records in quorvend's code"
if [ "$rc" -ne 0 ] || [ "${errors:-1}" != "0" ] || [ "$ours" != "0" ]; then
  # every report, up to the heap summary
  sed -n '/Command:/,/HEAP SUMMARY/p' "$log" | head -150
  exit 1
fi
echo "valgrind: clean"
