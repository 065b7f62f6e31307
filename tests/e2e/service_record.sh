#!/bin/bash
# A whole session, read back from the daemon's record in the system log as
# a user reads it (log show): the recovery at start-up, refused clients, a
# start, a switch, a move of the DNS takeover to a new network, a watchdog
# stop, a crash and relaunch with both journals, and a stop. Each decision
# is there, once, and the configuration's secret nowhere.
source /desktop/lib.sh

socket=/var/run/xpc/$label
helper_predicate='process == "velmorandi-tun-helper"'

# The texts of the daemon's lines, oldest first.
record() {
  log show --info --predicate "$helper_predicate" | sed -n 's/^.* velmorandi-tun-helper: //p'
}
# The lines written since mark was called.
mark() { seen=$(record | wc -l); }
since() { record | tail -n +$((seen + 1)); }
# Whether the lines since the mark hold one matching each extended regular
# expression given, exactly once.
has_once() { [ "$(since | grep -cE -- "$1")" -eq 1 ]; }
check_lines() {
  local what=$1 pattern
  shift
  for pattern in "$@"; do
    wait_for $((3 * slowdown)) has_once "$pattern" ||
      echo "      lines since the mark:"$'\n'"$(since | sed 's/^/        /')"
    check "$what: once, /$pattern/" 1 "$(since | grep -cE -- "$pattern")"
  done
}
quiet_since() { [ -z "$(since)" ]; }

/usr/sbin/networksetup -setdnsservers Ethernet 9.9.9.9
mark
register
check_lines "start-up" '^The service started: first what an earlier run left is looked at$' \
  '^Found no switch protection in force$' '^Found no DNS takeover to give back$'

mark
check "an unsigned client is refused" refused "$(as omar /tools/frame_client "$socket" session '{"action":"ping"}' | head -n 1)"
check "another identifier is refused" refused \
  "$(as omar /tools/frame_client_other_id "$socket" session '{"action":"ping"}' | head -n 1)"
echo '{"action":"ping"}' | "$tool" >/dev/null
check_lines "refused clients" \
  '^Refused a connection uid=502 pid=[0-9]+ executable=/tools/frame_client reason=unsigned$' \
  '^Refused a connection uid=502 pid=[0-9]+ executable=/tools/frame_client_other_id reason="another identifier"$' \
  "^Refused a connection uid=0 pid=[0-9]+ executable=$app/Contents/MacOS/velmorandi-tunctl reason=root$"

mark
check_reply "start" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'
for quiet in ping heartbeat logs startup-error tun-device; do request mara "{\"action\":\"$quiet\"}" >/dev/null; done
check_lines "start" \
  '^Launched the core pid=[0-9]+ engine=ruvo tun=yes sha256=[0-9a-f]{12} uid=501$' \
  '^Took over the DNS servers of the primary network service service=Wi-Fi$' \
  '^Request start done action=start uid=501 outcome=ok duration_ms=[0-9]+$'
check "nothing for the requests that change nothing" 3 "$(since | wc -l)"

mark
check_reply "a switch: the next core" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'
check_reply "the switch finished" mara '{"action":"finish-switch"}' '{"ok":true,"running":true}'
check_lines "switch" \
  '^Began switch protection why="start: a running TUN core is replaced"$' \
  '^The core ended: the service stopped it pid=[0-9]+ status="exit 0" ran_s=[0-9.]+ requested=yes$' \
  '^Ended switch protection why="finish-switch: the new core took over"$' \
  '^Request finish-switch done action=finish-switch uid=501 outcome=ok duration_ms=[0-9]+$'

mark
check "omar is refused while mara owns the service" false "$(request omar '{"action":"stop"}' | jq -r .ok)"
check_lines "a failed request" \
  "^Request stop failed action=stop uid=502 outcome=\"TUN is owned by another login session\" meaning=\"another user's connection holds the service; only they can control it until they disconnect\" duration_ms=[0-9]+$"

mark
set_primary Ethernet
moved() { [ "$(dns_servers Ethernet)" = "1.1.1.1 8.8.8.8" ]; }
wait_for 12 moved
check_lines "a move to a new network" \
  '^Gave the network service its own DNS servers back service=Wi-Fi$' \
  '^Took over the DNS servers of the primary network service service=Ethernet$'

# No heartbeat for more than 30 s.
mark
stopped() { [ "$(request mara '{"action":"ping"}' | jq -r .running)" = false ]; }
wait_for 45 stopped
check_lines "the watchdog" \
  '^The client went silent: the watchdog stops the core heartbeat_age_s=3[0-9] protection_kept=no$' \
  '^The core ended: the service stopped it pid=[0-9]+ status="exit 0" ran_s=[0-9.]+ requested=yes$' \
  '^Gave the network service its own DNS servers back service=Ethernet$'

# Killed during a switch, with protection held and the DNS taken over.
check_reply "start again" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'
check_reply "and switch" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'
old=$(daemon_pid)
mark
kill -KILL "$old"
relaunched() { p=$(daemon_pid); [ -n "$p" ] && [ "$p" != "$old" ] && daemon_answers; }
wait_for 20 relaunched
check_lines "the relaunch" \
  '^The service started: first what an earlier run left is looked at$' \
  '^Stopped a core that an earlier run left running engine=ruvo processes=1$' \
  '^Found switch protection in force from an earlier run: it stays until a request ends it routes=4$' \
  '^Kept the DNS takeover of an earlier run: switch protection is in force$'

# What a user reads of it: the start-up and what it found, at the level
# the service's log shows by default.
service_log=$(as mara /desktop/bin/velmorandi service-log | awk -v pid="$(daemon_pid)" '$6 == pid' |
  sed -n 's/^.* velmorandi-tun-helper: //p')
check "velmorandi service-log shows the relaunch and what it found" \
  "The service started: first what an earlier run left is looked at|Found switch protection in force from an earlier run: it stays until a request ends it routes=4" \
  "$(grep -E '^(The service started|Found switch protection)' <<<"$service_log" | cut -c1-200 | paste -sd'|')"

mark
check_reply "stop" mara '{"action":"stop"}' '{"ok":true,"running":false}'
check_lines "stop" \
  '^Ended switch protection why="the connection stops"$' \
  '^Gave the network service its own DNS servers back service=Ethernet$' \
  '^Request stop done action=stop uid=501 outcome=ok duration_ms=[0-9]+$'

# Eight switches within ten seconds, as an app that tries one server after
# another makes them: every line of the owner is kept, and none is left to
# a summary.
mark
check_reply "an app's pace: start" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'
began=$SECONDS
switched=0
for _ in 1 2 3 4 5 6 7 8; do
  [ "$(request mara "$(start_request "$(tun_config)")" | jq -r .ok)" = true ] &&
    [ "$(request mara '{"action":"finish-switch"}' | jq -r .ok)" = true ] && switched=$((switched + 1))
done
check "an app's pace: eight switches within ten seconds" "8|yes" "$switched|$([ $((SECONDS - began)) -le 10 ] && echo yes)"
check_reply "an app's pace: stop" mara '{"action":"stop"}' '{"ok":true,"running":false}'
all_told() { [ "$(since | grep -c '^Request stop done action=stop uid=501 ')" -eq 1 ]; }
wait_for $((5 * slowdown)) all_told
for line in "Began switch protection|8" "The core ended: the service stopped it|9" "Launched the core|9" \
  "Kept the DNS takeover across the switch|8" "Ended switch protection|8" "Request start done|9" \
  "Request finish-switch done|8"; do
  check "an app's pace: each \"${line%|*}\"" "${line#*|}" "$(since | grep -c "^${line%|*}")"
done
check "an app's pace: nothing of mara's left to a summary" "" "$(since | grep 'more records of requests of uid 501')"

check "velmorandi service-log shows the record" yes \
  "$(as mara /desktop/bin/velmorandi service-log | grep -q 'Request stop done action=stop uid=501' && echo yes)"
check "the configuration's secret is nowhere in the system log" 0 "$(grep -c -F "$secret" /var/log/system.log)"
check "nor the controller's address" 0 "$(grep -c -F '127.0.0.1:9090' /var/log/system.log)"
finish
