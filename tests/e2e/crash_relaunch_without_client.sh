#!/bin/bash
# The daemon killed with no client left to ask for anything: launchd starts
# it again by itself (KeepAlive), no sooner than a Mac's ThrottleInterval of
# 10 s after its last start, and the relaunched daemon recovers from its
# journals. Nothing is sent to the daemon between a kill and the checks of
# its recovery, so no demand starts it.
#   - Killed while a switch's protection holds and the DNS is taken over:
#     the relaunch holds the protection (laying again the blackholes removed
#     meanwhile) and keeps the takeover for the switch, until the owner's stop.
#   - Killed while the DNS is taken over: the relaunch gives it back.
source /desktop/lib.sh

all_four=$'0.0.0.0/1\n128.0.0.0/1\n::/1\n8000::/1'
user_dns=9.9.9.9
taken_dns="1.1.1.1 8.8.8.8"
journals() { ls "$state" | grep -E 'switch-routes|switch-protection|dns-recovery' | tr '\n' ' ' | sed 's/ $//'; }

# Kills the daemon, runs the command given while it is down, and waits,
# sending nothing, for launchd to start it again; checks that it came no
# sooner than the throttle allows.
kill_and_await_relaunch() {
  local name=$1 old ran killed came
  shift
  old=$(daemon_pid)
  ran=$(ps -o etimes= -p "$old" | tr -d ' ')
  kill -KILL "$old"
  killed=$SECONDS
  "$@"
  relaunched() { local p; p=$(daemon_pid); [ -n "$p" ] && [ "$p" != "$old" ]; }
  wait_for $((25 * slowdown)) relaunched
  came=$((SECONDS - killed))
  check "$name: relaunched with no request" yes "$(relaunched && echo yes || echo no)"
  # Whole seconds: the old daemon's age is rounded down, the wait up.
  check "$name: not before the throttle (ran ${ran} s, back ${came} s after the kill)" yes \
    "$([ $((ran + came)) -ge 9 ] && echo yes || echo no)"
}

register
/usr/sbin/networksetup -setdnsservers Wi-Fi $user_dns
check_reply "start" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'
check_reply "finish-switch" mara '{"action":"finish-switch"}' '{"ok":true,"running":true}'
check_reply "stop-for-switch" mara '{"action":"stop-for-switch"}' \
  '{"ok":true,"running":false,"switchProtection":true}'
check "in a switch: protection holds" "$all_four" "$(blackholes)"
check "in a switch: DNS taken over" "$taken_dns" "$(dns_servers)"

# Two blackholes removed while the daemon is down: only the daemon lays them.
remove_two() {
  ip -4 route del blackhole 0.0.0.0/1
  ip -6 route del blackhole ::/1
  check "in a switch: two blackholes removed while the daemon is down" $'128.0.0.0/1\n8000::/1' "$(blackholes)"
}
kill_and_await_relaunch "in a switch" remove_two
relaid() { [ "$(blackholes)" = "$all_four" ]; }
wait_for $((10 * slowdown)) relaid
check "in a switch: the relaunch holds the protection whole" "$all_four" "$(blackholes)"
check "in a switch: the takeover waits for the switch" "$taken_dns" "$(dns_servers)"
check "in a switch: the journals stay" "dns-recovery.json switch-protection.json switch-routes.json" "$(journals)"
check_reply "in a switch: the owner's stop" mara '{"action":"stop"}' '{"ok":true,"running":false}'
check "in a switch: the stop lifted the protection" "" "$(blackholes)"
check "in a switch: the user's DNS is back" "$user_dns" "$(dns_servers)"

check_reply "connected: start" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'
check_reply "connected: finish-switch" mara '{"action":"finish-switch"}' '{"ok":true,"running":true}'
check "connected: DNS taken over" "$taken_dns" "$(dns_servers)"
kill_and_await_relaunch "connected" true
given_back() { [ "$(dns_servers)" = $user_dns ] && [ -z "$(journals)" ]; }
wait_for $((10 * slowdown)) given_back
check "connected: the relaunch gave the user's DNS back" "$user_dns" "$(dns_servers)"
check "connected: and removed the journal" "" "$(journals)"
check "connected: the core's routes went with it" "" "$(takeover_devices)"
check "connected: no blackhole" "" "$(blackholes)"
check_reply "connected: the relaunched daemon answers" mara '{"action":"ping"}' \
  '{"ok":true,"running":false,"diagnostics":true,"configVersion":8,"logLifecycleVersion":2,"switchProtection":false}'
finish
