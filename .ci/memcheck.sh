#!/bin/sh
# Valgrind memcheck over the test suite: every test program of a build tree
# must run without a memory error and without a definite leak, apart from
# the suppressions in .ci/valgrind.supp.
#
#   .ci/memcheck.sh [build-dir]      (default: build; any non-sanitizer build)
#
# Child processes (the kvioc and cmake runs of shell_test and install_test,
# gtest's death tests) run natively: only the test programs themselves are
# checked, so no test needs to be left out. Children forked without an exec
# (libca's repeater when its program is not installed) are not reported.
# Fair scheduling: valgrind runs one thread at a time, and by default busy
# threads can keep a sleeping one (a scan thread, the test's own) from ever
# waking.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
logs="$build/memcheck"
mkdir -p "$logs"

command -v valgrind >/dev/null || { echo "memcheck: valgrind is not installed" >&2; exit 2; }
ls "$build"/bin/*_test >/dev/null 2>&1 || { echo "memcheck: no tests in $build/bin" >&2; exit 2; }

failed=""
start=$(date +%s)
for test in "$build"/bin/*_test; do
  name=$(basename "$test")
  t0=$(date +%s)
  # Tests run where ctest runs them: in the build tree.
  if (cd "$build" && valgrind -q --fair-sched=yes --error-exitcode=1 --leak-check=full --child-silent-after-fork=yes \
        --errors-for-leak-kinds=definite --show-leak-kinds=definite \
        --suppressions="$here/valgrind.supp" "$test") >"$logs/$name.log" 2>&1; then
    echo "memcheck: $name clean ($(( $(date +%s) - t0 )) s)"
  else
    echo "memcheck: $name FAILED ($(( $(date +%s) - t0 )) s), log: $logs/$name.log"
    tail -n 40 "$logs/$name.log"
    failed="$failed $name"
  fi
done
echo "memcheck: $(( $(date +%s) - start )) s in all"
if [ -n "$failed" ]; then
  echo "memcheck: failed:$failed" >&2
  exit 1
fi
