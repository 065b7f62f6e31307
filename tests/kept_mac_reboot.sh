#!/bin/bash
# A kept Mac started again while protection holds, as after a power loss:
# the end of a start kills every process of the Mac at once (its pid
# namespace ends; no launchd stop runs) and takes the kernel's routes with
# it, while the journals stay on its disk. The next start has a new boot
# identity and no blackhole. A fail-closed hold, or an armed fail-closed
# core, is held again there, with its owner and the DNS takeover; a plain
# switch's protection is let go, with the user's DNS given back.
#
#   tests/kept_mac_reboot.sh BUILD_DIRECTORY
set -u
source "$(dirname "$0")/kept_mac_lib.sh" kept-mac-reboot "$1"
state="$kept/Library/Application Support/com.velmorandi.app.4e9d21c07ab83f5e6d10.tun"

# One start of the kept Mac: the commands run after the tests' libraries,
# each check printed, and the start fails when one of them does.
boot() {
  local name=$1 commands=$2 out
  out=$("$top/sim/macos" --build "$build" --keep "$kept" --bind "$top/tests/e2e" /e2e -- bash -c \
    'source /desktop/lib.sh; source /e2e/fail_closed_lib.sh
     '"$commands"'
     finish' 2>&1)
  local status=$?
  printf -- '--- %s\n%s\n' "$name" "$out"
  [ $status -ne 77 ] || exit 77
  check "$name: every check in the Mac passed" 0 "$status"
}
boot_id() { cat "$kept/var-run/sim/boot-id"; }
# What the first file of protection lists on the Mac's disk between starts.
journaled_on_disk() { jq -r '.[]' "$state/switch-routes.json" 2>/dev/null | tr '\n' ' ' | sed 's/ $//'; }
on_disk="0.0.0.0/1 128.0.0.0/1 ::/1 8000::/1"

# The service, started by launchd as the Mac starts, answers.
answers='
  wait_for $((30 * slowdown)) daemon_answers'
# After a start that left a fail-closed hold or core: held again, laid
# again in the kernel, mara's still, until her stop.
held_again=$answers'
  check "held again" "$held" "$(ping_state)"
  check "the four blackholes laid again" "$all_four" "$(blackholes)"
  check "outside addresses end in them" "$into_blackholes" "$(routes)"
  check "the DNS takeover kept" "$taken_dns" "$(dns_servers)"
  check "the owner kept" false "$(omar_admitted)"
  check_reply "mara stops" mara "{\"action\":\"stop\"}" "{\"ok\":true,\"running\":false}"
  check_released "after her stop"'

boot "a fail-closed hold" '
  register
  /usr/sbin/networksetup -setdnsservers Wi-Fi $user_dns
  check_reply "a fail-closed start" mara "$(fail_closed_start "$(tun_config)")" "{\"ok\":true,\"running\":true}"
  wait_for 10 taken_over
  kill -KILL "$(one_core)"
  wait_for $((5 * slowdown)) in_state "$held"
  check "held" "$held" "$(ping_state)"'
check "a fail-closed hold: the journal stays on disk" "$on_disk" "$(journaled_on_disk)"
before=$(boot_id)

boot "started again after a fail-closed hold" "$held_again"'
  check_reply "a TUN start" mara "$(start_request "$(tun_config)")" "{\"ok\":true,\"running\":true}"
  wait_for 10 taken_over
  check_reply "stop-for-switch" mara "{\"action\":\"stop-for-switch\"}" \
    "{\"ok\":true,\"running\":false,\"switchProtection\":true}"
  check "the switch is held" "$all_four" "$(blackholes)"'
check "a new boot identity at each start" yes "$([ "$(boot_id)" != "$before" ] && echo yes || echo no)"
check "a plain switch: the journal stays on disk" "$on_disk" "$(journaled_on_disk)"

boot "started again during a plain switch" "$answers"'
  check_released "its protection let go"
  check_reply "a fail-closed start" mara "$(fail_closed_start "$(tun_config)")" "{\"ok\":true,\"running\":true}"
  wait_for 10 taken_over
  check "armed" "$armed" "$(ping_state)"'
check "an armed fail-closed core: the journal stays on disk" "$on_disk" "$(journaled_on_disk)"

boot "started again under an armed fail-closed core" "$held_again"

finish
