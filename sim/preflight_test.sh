#!/usr/bin/env bash
# sim/preflight against machines that lack one need each: stand-ins for id,
# unshare, mount, ip and bwrap fail as such a machine's would, and the check
# must name that need (and only the needs that follow from it) and exit 77,
# which the end-to-end tests take as a skip rather than a failure. Nothing
# real is mounted or created, so it needs no root.
#
#   sim/preflight_test.sh PREFLIGHT
set -uo pipefail
preflight=$1
# The device is the host's own, tried for real.
if [ ! -c /dev/net/tun ]; then
  echo "skip: this machine has no /dev/net/tun"
  exit 77
fi

stubs=$(mktemp -d /tmp/preflight-test.XXXXXX)
trap 'rm -rf "$stubs"' EXIT
# The real commands the check itself uses; the ones it tries are stand-ins.
for tool in bash cat head grep sed mktemp mkdir rm setpriv jq ps shasum; do
  ln -s "$(command -v "$tool")" "$stubs/$tool"
done
cat >"$stubs/id" <<'EOF'
#!/bin/bash
echo "${STUB_UID:-0}"
EOF
# unshare: refuses what STUB_FAIL names, as the kernel would; otherwise runs
# the command after its options (a stand-in of its own where there is one).
cat >"$stubs/unshare" <<'EOF'
#!/bin/bash
propagation=private mount=no net=no
while [ $# -gt 0 ]; do
  case $1 in
    --propagation) propagation=$2; shift 2 ;;
    --mount) mount=yes; shift ;;
    --net) net=yes; shift ;;
    --*) shift ;;
    *) break ;;
  esac
done
case ${STUB_FAIL:-} in
  chroot)
    if [ $mount = yes ] && [ "$propagation" != unchanged ]; then
      echo "unshare: cannot change root filesystem propagation: Invalid argument" >&2
      exit 1
    fi ;;
  netns)
    if [ $net = yes ]; then
      echo "unshare: unshare failed: Operation not permitted" >&2
      exit 1
    fi ;;
esac
[ "$1" = /usr/bin/true ] && exit 0
exec "$@"
EOF
cat >"$stubs/mount" <<'EOF'
#!/bin/bash
[ "${STUB_FAIL:-}" != overlay ] && exit 0
echo "mount: $5: wrong fs type, bad option, bad superblock on overlay, missing codepage or helper program, or other error." >&2
exit 32
EOF
cat >"$stubs/ip" <<'EOF'
#!/bin/bash
[ "${STUB_FAIL:-}" != veth ] && exit 0
echo "Error: Unknown device type." >&2
exit 2
EOF
cat >"$stubs/bwrap" <<'EOF'
#!/bin/bash
[ "${STUB_FAIL:-}" != bwrap ] && exit 0
echo "bwrap: Creating new namespace failed: Operation not permitted" >&2
exit 1
EOF
chmod +x "$stubs"/id "$stubs"/unshare "$stubs"/mount "$stubs"/ip "$stubs"/bwrap

# NAME|STUB_UID|STUB_FAIL|ARGUMENTS|STATUS|EXPECTED: EXPECTED is an extended
# regular expression that the one line about a missing need matches, or
# empty when no need may be missing.
cases=(
  "all there|0|||0|"
  "not root|1000|||77|^  - root: .*run it as root"
  "chroot into a plain directory|0|chroot||77|^  - the root directory is not a mount point .*cannot change root filesystem propagation: Invalid argument.*mount --bind DIR DIR"
  "network namespaces refused|0|netns||77|^  - network namespaces: unshare --net failed \(unshare: unshare failed: Operation not permitted\)"
  "no overlay of /usr|0|overlay||77|^  - overlayfs: .*wrong fs type"
  "no veth|0|veth||77|^  - veth devices: a trial pair failed \(Error: Unknown device type.\); .*modprobe veth"
  "bubblewrap refused|0|bwrap||77|^  - bubblewrap cannot build its sandbox: bwrap: Creating new namespace failed"
  "commands not installed|0|no-commands||77|^  - commands: ip \(Debian package iproute2\), bwrap \(Debian package bubblewrap\) not installed; scripts/bootstrap mac"
  "commands not installed, before installing|0|no-commands|--installed-only|0|"
)

failures=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name uid fail arguments want_status expected <<<"$entry"
  if [ "$fail" = no-commands ]; then
    mv "$stubs/ip" "$stubs/ip.off"
    mv "$stubs/bwrap" "$stubs/bwrap.off"
  fi
  # shellcheck disable=SC2086 # no argument or one
  output=$(env -i PATH="$stubs" STUB_UID="$uid" STUB_FAIL="$fail" "$stubs/bash" "$preflight" $arguments 2>&1)
  status=$?
  if [ "$fail" = no-commands ]; then
    mv "$stubs/ip.off" "$stubs/ip"
    mv "$stubs/bwrap.off" "$stubs/bwrap"
  fi
  needs=$(grep '^  - ' <<<"$output")
  problem=
  [ "$status" = "$want_status" ] || problem=" exit status $status, not $want_status"
  if [ -z "$expected" ]; then
    [ -z "$needs" ] || problem+=" a need is named"
  elif [ "$(grep -c . <<<"$needs")" != 1 ]; then
    problem+=" not one need named"
  elif ! grep -Eq -- "$expected" <<<"$needs"; then
    problem+=" the need named does not match /$expected/"
  fi
  if [ -n "$problem" ]; then
    echo "FAIL  $name:$problem; the output was:"
    printf '%s\n' "$output" | sed 's/^/      /'
    failures=$((failures + 1))
  else
    echo "ok    $name"
  fi
done
[ $failures -eq 0 ]
