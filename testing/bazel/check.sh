#!/usr/bin/env bash
# Runs the tests of testing/bazel under Bazel (tools/bazel/run, offline) and
# checks what Bazel got from quelt's runner variables:
#  - each of the three shards of :sharded wrote a JUnit report to
#    XML_OUTPUT_FILE that the project's schema accepts, touched
#    TEST_SHARD_STATUS_FILE and removed TEST_PREMATURE_EXIT_FILE;
#  - the shards' tests are disjoint and together the executable's --list;
#  - :crashing fails, and the premature-exit file it left behind reaches
#    Bazel's test logs (test.exited_prematurely).
#
#   check.sh SOURCE_DIR WORK_DIR
#
# Bazel's output user root and the local repositories go under WORK_DIR; the
# Bazel server is shut down at the end.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: check.sh SOURCE_DIR WORK_DIR" >&2
  exit 2
fi
source_dir=$(cd "$1" && pwd -P)
mkdir -p "$2"
export QUELT_BAZEL_ROOT
QUELT_BAZEL_ROOT=$(cd "$2" && pwd -P)
run="$source_dir/tools/bazel/run"
schema="$source_dir/testing/junit.xsd"
shards=3
# Each Bazel command is bounded, so that a stuck one still lets the server
# be shut down below before the CTest timeout hits.
limit=${QUELT_BAZEL_COMMAND_TIMEOUT:-1200}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
trap 'timeout 60 "$run" shutdown >/dev/null 2>&1 || true' EXIT

bazel() {
  local started=$SECONDS status=0
  echo "+ tools/bazel/run $*"
  timeout "$limit" "$run" "$@" || status=$?
  echo "  (status $status, $((SECONDS - started)) s)"
  return "$status"
}

options=(--color=no --curses=no --jobs=2 --local_cpu_resources=2
  --nocache_test_results --test_output=errors)

# (The first command starts the Bazel server.)
started=$SECONDS
testlogs=$(timeout "$limit" "$run" info bazel-testlogs)
bin=$(timeout "$limit" "$run" info bazel-bin)
echo "Bazel server started in $((SECONDS - started)) s"
# Nothing of an earlier run may count as evidence.
rm -rf "$testlogs/testing/bazel/sharded" "$testlogs/testing/bazel/crashing"

# The sharded tests pass.
status=0
bazel test "${options[@]}" //testing/bazel:sharded || status=$?
if [ "$status" -ne 0 ]; then
  echo "FAIL: bazel test //testing/bazel:sharded exited with $status" >&2
  exit 1
fi

# The whole set, as the executable lists it with no shard variables.
listed=$(env -u TEST_TOTAL_SHARDS -u TEST_SHARD_INDEX -u GTEST_TOTAL_SHARDS \
  -u GTEST_SHARD_INDEX "$bin/testing/bazel/sharded" --list |
  sed -n 's/: test$//p' | sort)
if [ "$(printf '%s\n' "$listed" | grep -c .)" -lt "$shards" ]; then
  fail "--list of testing/bazel/sharded names fewer tests than shards: $listed"
fi

reported=""
for ((k = 1; k <= shards; k++)); do
  dir="$testlogs/testing/bazel/sharded/shard_${k}_of_${shards}"
  xml="$dir/test.xml"
  if [ ! -f "$xml" ]; then
    fail "no $xml"
    continue
  fi
  if ! xmllint --noout --schema "$schema" "$xml"; then
    fail "shard $k: test.xml is not a JUnit report of the schema"
  fi
  [ -e "$dir/test.shard" ] || fail "shard $k: the shard status file was not touched"
  [ ! -e "$dir/test.exited_prematurely" ] || fail "shard $k: the premature-exit file stayed"
  names=$(xmllint --xpath '//testcase/@name' "$xml" | sed -n 's/^ *name="\(.*\)"$/\1/p')
  if [ -z "$names" ]; then
    fail "shard $k ran no test"
  fi
  echo "shard $k of $shards:" $names
  reported+="$names"$'\n'
done

twice=$(printf '%s' "$reported" | sed '/^$/d' | sort | uniq -d)
[ -z "$twice" ] || fail "tests in more than one shard: $twice"
union=$(printf '%s' "$reported" | sed '/^$/d' | sort -u)
if [ "$union" != "$listed" ]; then
  fail "the shards together are not the listed tests"
  diff <(printf '%s\n' "$listed") <(printf '%s\n' "$union") >&2 || true
fi

# The crashing test fails (Bazel's status 3: tests failed) and leaves the
# premature-exit file, which Bazel keeps as test.exited_prematurely.
status=0
bazel test "${options[@]}" //testing/bazel:crashing || status=$?
if [ "$status" -ne 3 ]; then
  fail "bazel test //testing/bazel:crashing exited with $status, not 3 (a test failed)"
fi
dir="$testlogs/testing/bazel/crashing"
[ -e "$dir/test.exited_prematurely" ] ||
  fail "testing/bazel:crashing left no test.exited_prematurely in $dir"
grep -q '^error: test process crashed by signal SIGABRT' "$dir/test.log" ||
  fail "testing/bazel:crashing's test.log has no crash line"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "Bazel sharding and premature-exit checks passed"
