#!/usr/bin/env bash
# `cmake --install` into a scratch prefix lays out exactly the bundle and the
# manual pages, the executables as built (the pins describe those bytes),
# signed, and without debug information.
#   layout_test.sh BUILD_DIR READELF
set -euo pipefail
build=$1
readelf=$2
prefix=$(mktemp -d "${TMPDIR:-/tmp}/velmorandi-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

app=Velmorandi.app/Contents
expected="644 $app/Info.plist
755 $app/MacOS/velmorandi-tun-helper
755 $app/MacOS/velmorandi-tunctl
755 $app/Resources/resources/cores/ruvo
644 share/man/man8/velmorandi-tun-helper.8
644 share/man/man8/velmorandi-tunctl.8"
actual=$(cd "$prefix" && find . ! -type d -printf '%m %P\n' | LC_ALL=C sort -k2)
[ "$actual" = "$expected" ] || fail "installed files:"$'\n'"$actual"$'\n'"expected:"$'\n'"$expected"

for program in tunctl/velmorandi-tunctl service/velmorandi-tun-helper; do
  installed=$prefix/$app/MacOS/${program#*/}
  cmp -s "$build/$program" "$installed" || fail "$installed differs from $build/$program"
  sections=$("$readelf" -SW "$installed")
  grep -q ' __info_plist ' <<<"$sections" || fail "$installed carries no information property list"
  ! grep -q ' \.debug_' <<<"$sections" || fail "$installed carries debug information"
done
core=$(sed -n 's/^VELMORANDI_RUVO_CORE:FILEPATH=//p' "$build/CMakeCache.txt")
cmp -s "${core:-$build/sim/ruvo/ruvo}" "$prefix/$app/Resources/resources/cores/ruvo" || fail "the core is not the pinned one"
grep -q '<string>APPL</string>' "$prefix/$app/Info.plist" || fail "Info.plist is not an application's"

[ "$failures" -eq 0 ]
