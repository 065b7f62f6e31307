#!/bin/bash
# Launchd stopping the service (bootout: an unregister, an upgrade, the Mac
# shutting down) gives the network back within 2 s of its SIGTERM, whatever
# runs: a finish-switch waiting for a takeover that is slow to come, a core
# that ignores SIGTERM, both at once, or a fail-closed hold. Within those
# 2 s the daemon is gone, and so are the core and what it started, its utun
# routes and the blackholes; the user's DNS servers are back and no journal
# is left. Launchd would kill a daemon that took 5 s, and leave all of that
# behind.
source /desktop/lib.sh
source /e2e/fail_closed_lib.sh

helper_predicate='process == "velmorandi-tun-helper"'
record() { log show --info --predicate "$helper_predicate" | sed -n 's/^.* velmorandi-tun-helper: //p'; }

bound=$((2000 * slowdown))
/usr/sbin/networksetup -setdnsservers Wi-Fi $user_dns

takeover_routes() { ip -4 route show | awk '$1 == "1.0.0.0/9" || $1 == "192.0.0.0/2"'; }
given_back() {
  [ -z "$(daemon_pid)" ] && [ -z "$(core_processes)" ] && [ -z "$(takeover_routes)" ] && [ -z "$(blackholes)" ] &&
    [ "$(dns_servers)" = "$user_dns" ] && [ -z "$(journals)" ]
}
# Looks every 10 ms, up to 10 s: the bootout may return before the daemon
# has gone.
wait_given_back() {
  local deadline=$(($(now_ms) + 10000))
  until given_back; do
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.01
  done
}

# One stop. A fail-closed TUN core runs, so that blackholes lie under it;
# then, as WHAT says, a core of SETTINGS replaces it ("switch"), and
# finish-switch waits for its takeover too ("waiting"), or the core dies and
# its traffic is held ("held"). Then the bootout.
stop_while() {
  local name=$1 what=$2 settings=$3 asked took children=
  register
  check_reply "$name: a fail-closed TUN core" mara "$(fail_closed_start "$(tun_config)")" '{"ok":true,"running":true}'
  check_reply "$name: finish-switch" mara '{"action":"finish-switch"}' '{"ok":true,"running":true}'
  wait_for $((5 * slowdown)) taken_over
  if [ "$what" = held ]; then
    kill -KILL "$(one_core)"
    wait_for $((5 * slowdown)) in_state "$held"
    check "$name: traffic is held" "$held" "$(ping_state)"
  else
    check_reply "$name: the replacing start" mara \
      "$(fail_closed_start "$(tun_config "{\"ruvo-test\":$settings}")")" '{"ok":true,"running":true}'
    check "$name: traffic is held for the switch" "$all_four" "$(blackholes)"
    if [[ $settings == *stubborn-children* ]]; then
      wait_for $((5 * slowdown)) logged "ruvo: child "
      children=$(logs | sed -n 's/^ruvo: child //p' | tr '\n' ' ')
      check "$name: the core started a child" yes "$([ -n "$children" ] && echo yes)"
    fi
  fi
  check "$name: the DNS is taken over" "$taken_dns" "$(dns_servers)"
  if [ "$what" = waiting ]; then
    request mara '{"action":"finish-switch"}' >/dev/null &
    # Well into its wait for the routes.
    sleep 0.5
  fi
  asked=$(now_ms)
  launchctl bootout system "$daemon_plist" >/dev/null </dev/null
  if wait_given_back; then took=$(($(now_ms) - asked)); else took=never; fi
  echo "      $name: given back $took ms after the SIGTERM; the daemon's own figure:" \
    "$(record | sed -n 's/^The service stopped //p' | tail -n 1)"
  check "$name: given back within $bound ms of the SIGTERM" yes \
    "$([ "$took" != never ] && [ "$took" -le "$bound" ] && echo yes || echo "no: $took")"
  check "$name: the daemon is gone" "" "$(daemon_pid)"
  check "$name: nothing of the core runs" "" "$(core_processes)"
  for child in $children; do check "$name: the core's child $child is gone" yes "$(ended "$child" && echo yes)"; done
  check "$name: no takeover route" "" "$(takeover_routes)"
  check "$name: no blackhole" "" "$(blackholes)"
  check "$name: every address goes on en0" "$unprotected" "$(routes)"
  check "$name: the user's DNS is back" "$user_dns" "$(dns_servers)"
  check "$name: no journal" "" "$(journals)"
  wait
}

# A core with "route-delay-ms" lays its routes long after finish-switch has
# given up; a core forks its children only once its routes are in.
while IFS='|' read -r name what settings; do
  stop_while "$name" "$what" "$settings"
done <<'CASES'
a finish-switch waiting for a slow takeover|waiting|{"route-delay-ms":10000}
a core that ignores SIGTERM, with a child that does too|switch|{"ignore-sigterm":true,"stubborn-children":1}
both at once|waiting|{"route-delay-ms":10000,"ignore-sigterm":true}
a fail-closed hold|held|
CASES

# Each decision of a stop is in the record.
lines=$(record)
for pattern in '^The service stops' '^Cut short a wait' '^Ended switch protection why="the service stops' \
  '^Gave the network service its own DNS servers back' '^Killed the core' '^The service stopped'; do
  check "the record: /$pattern/" yes "$(grep -qE -- "$pattern" <<<"$lines" && echo yes || echo no)"
done
finish
