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
# waking. Because of that each valgrind keeps one core busy, so the test
# programs run one per core (KV_MEMCHECK_JOBS, default the number of cores).
set -eu
here=$(cd "$(dirname "$0")" && pwd)

# One test program; leaves <name>.failed beside its log when it fails.
if [ "${1:-}" = "--one" ]; then
  build=$2
  test=$3
  logs="$build/memcheck"
  name=$(basename "$test")
  t0=$(date +%s)
  # Tests run where ctest runs them: in the build tree.
  if (cd "$build" && valgrind -q --fair-sched=yes --error-exitcode=1 --leak-check=full --child-silent-after-fork=yes \
        --errors-for-leak-kinds=definite --show-leak-kinds=definite \
        --suppressions="$here/valgrind.supp" "$test") >"$logs/$name.log" 2>&1; then
    echo "memcheck: $name clean ($(( $(date +%s) - t0 )) s)"
  else
    echo "memcheck: $name FAILED ($(( $(date +%s) - t0 )) s), log: $logs/$name.log"
    : >"$logs/$name.failed"
  fi
  exit 0
fi

build=$(cd "${1:-build}" && pwd)
logs="$build/memcheck"
mkdir -p "$logs"
rm -f "$logs"/*.failed

command -v valgrind >/dev/null || { echo "memcheck: valgrind is not installed" >&2; exit 2; }
ls "$build"/bin/*_test >/dev/null 2>&1 || { echo "memcheck: no tests in $build/bin" >&2; exit 2; }

jobs=${KV_MEMCHECK_JOBS:-$(nproc 2>/dev/null || echo 2)}
start=$(date +%s)
ls "$build"/bin/*_test | xargs -P "$jobs" -n 1 "$here/memcheck.sh" --one "$build"
echo "memcheck: $(( $(date +%s) - start )) s in all"

failed=""
for marker in "$logs"/*.failed; do
  [ -e "$marker" ] || continue
  name=$(basename "$marker" .failed)
  echo "memcheck: $name failed; the end of its log:" >&2
  tail -n 40 "$logs/$name.log" >&2
  failed="$failed $name"
done
if [ -n "$failed" ]; then
  echo "memcheck: failed:$failed" >&2
  exit 1
fi
