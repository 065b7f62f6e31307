#!/bin/bash
# A sanitizer report of any program in a simulated Mac fails the run: the
# sanitized tools/sanitizer_fault commits each fault in a fresh Mac, as a
# login user or as root, and sim/macos must exit 1 with the report on its
# standard error; a program without a fault leaves the run's status alone.
#
#   tests/sanitizer_reports.sh BUILD_DIRECTORY
set -u
[ "$(id -u)" -eq 0 ] || exit 77  # the simulated Mac needs root
top=$(cd "$(dirname "$0")/.." && pwd)
build=$1
failures=0

while read -r fault user status report; do
  output=$("$top/sim/macos" --build "$build" --user "$user" --bind "$build/tests/tools" /tools \
    -- /tools/sanitizer_fault "$fault" 2>&1)
  actual=$?
  if [ "$actual" -ne "$status" ] || { [ "$report" != - ] && ! grep -q -- "$report" <<<"$output"; } ||
    { [ "$report" = - ] && grep -q "sanitizer report" <<<"$output"; }; then
    failures=$((failures + 1))
    echo "FAIL  $fault as $user: status $actual, expected $status and $([ "$report" = - ] && echo "no report" ||
      echo "\"$report\"")"
    sed 's/^/        /' <<<"$output"
  else
    echo "ok    $fault as $user: status $status, $([ "$report" = - ] && echo "no report" || echo "reported")"
  fi
done <<'EOF_CASES'
leak mara 1 ERROR: LeakSanitizer: detected memory leaks
use-after-free root 1 ERROR: AddressSanitizer: heap-use-after-free
overflow mara 1 runtime error: signed integer overflow
none mara 0 -
EOF_CASES
[ "$failures" -eq 0 ]
