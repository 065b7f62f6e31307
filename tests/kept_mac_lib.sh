# Sourced by the tests that start a kept simulated Mac from the host, with
# the build directory as their argument: the checks they count, and a
# scratch directory that holds the kept Mac and goes with the test.
#
#   source kept_mac_lib.sh NAME BUILD_DIRECTORY
[ "$(id -u)" -eq 0 ] || exit 77  # the simulated Mac needs root
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$2
failures=0 checks=0
scratch=$(mktemp -d "/tmp/$1.XXXXXX")
trap 'rm -rf --one-file-system "$scratch"' EXIT
kept=$scratch/mac

check() {
  checks=$((checks + 1))
  if [ "$2" = "$3" ]; then
    echo "ok    $1"
  else
    failures=$((failures + 1))
    printf 'FAIL  %s\n        expected: %s\n        actual:   %s\n' "$1" "$2" "$3"
  fi
}

# The closing count, and the test's status.
finish() {
  echo "$((checks - failures)) passed, $failures failed"
  [ "$failures" -eq 0 ]
}
