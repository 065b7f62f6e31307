#!/bin/bash
# A silent client and a fail-closed TUN core: the watchdog stops a core that
# runs as it stops any, after 30 to 35 seconds, taking its blackholes too;
# a hold it keeps, with the DNS takeover and the owner.
source /desktop/lib.sh
source /e2e/fail_closed_lib.sh

register
/usr/sbin/networksetup -setdnsservers Wi-Fi $user_dns

# The heartbeat is taken while "start" is handled: after asked, before answered.
asked=$(now_ms)
check_reply "silent while armed: start" mara "$(fail_closed_start "$(tun_config)")" '{"ok":true,"running":true}'
answered=$(now_ms)
wait_for 10 taken_over
check_armed "silent while armed"
not_running() { [ "$(request mara '{"action":"ping"}' | jq -r .running)" != true ]; }
wait_for 40 not_running
seen=$(now_ms)
earliest=$((seen - answered)) latest=$((seen - asked))
check "silent while armed: stopped after 30 to 35 s (took ${earliest} to ${latest} ms)" yes \
  "$([ $latest -gt 30000 ] && [ $earliest -le $((35000 + 1000 * slowdown)) ] && echo yes || echo no)"
# A hold would come within a second of the stop.
sleep 1.2
check_released "silent while armed: after the watchdog's stop"

check_reply "silent while held: start" mara "$(fail_closed_start "$(tun_config)")" '{"ok":true,"running":true}'
answered=$(now_ms)
wait_for 10 taken_over
kill -KILL "$(one_core)"
wait_for $((5 * slowdown)) in_state "$held"
check "silent while held: held" "$held" "$(ping_state)"
# Past the latest tick that finds the heartbeat over 30 s old.
sleep $(((answered + 36000 + 1000 * slowdown - $(now_ms)) / 1000))
check "silent while held: still held after $((($(now_ms) - answered) / 1000)) s" "$held" "$(ping_state)"
check "silent while held: the blackholes stay" "$all_four" "$(blackholes)"
check "silent while held: traffic still ends in them" "$into_blackholes" "$(routes)"
check "silent while held: the DNS takeover is kept" "$taken_dns" "$(dns_servers)"
check "silent while held: the ownership is kept" false "$(omar_admitted)"
check_reply "silent while held: stop" mara '{"action":"stop"}' '{"ok":true,"running":false}'
check_released "silent while held: after stop"
finish
