#!/bin/bash
# Nothing a core starts outlives "stop": children that ignore SIGTERM, a core
# that daemonizes and leaves the takeover to its child, children left behind
# by a core that exited by itself. A core that writes while it shuts down is
# not killed for it, and what it writes then reaches no log. The daemon going
# away (killed, or unloaded) takes them too.
source /desktop/lib.sh
# The daemon is killed here: launchd starts it again 1 s after its last start
# rather than a Mac's 10 s.
short_launchd_throttle

record=/tmp/shutdown-record

count() { local list; list=$(core_processes); set -- $list; echo $#; }
# Zombies whose parent is the daemon: orphans it has not collected.
daemon_zombies() {
  local p fields n=0
  for p in /proc/[0-9]*/stat; do
    fields=$(cat "$p" 2>/dev/null) || continue
    fields=${fields##*) }
    set -- $fields
    [ "$1" = Z ] && [ "$2" = "$daemon" ] && n=$((n + 1))
  done
  echo $n
}
logs() { request mara '{"action":"logs"}' | jq -r .logs; }
running() { request mara '{"action":"ping"}' | jq -r .running; }
is_running() { [ "$(running)" = "$1" ]; }
logged() { [ "$(logs | grep -c "$1")" -ge "$2" ]; }
pids_logged() { logs | sed -n "s/^ruvo: $1 \([0-9]*\)$/\1/p" | tr '\n' ' ' | sed 's/ $//'; }
session_of() { ps -o sid= -p "$1" | tr -d ' '; }
parent_of() { ps -o ppid= -p "$1" | tr -d ' '; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# gone_within PID MS: the process's entry, zombie included, is gone within MS
# milliseconds.
gone_within() {
  local deadline=$(($(now_ms) + $2))
  while [ -e "/proc/$1" ]; do
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.02
  done
}

register
daemon=$(daemon_pid)

# Each form with TUN on: test members, children it forks, whether it
# daemonizes.
while IFS='|' read -r name members children daemonizes; do
  check_reply "$name: start" mara "$(start_request "$(tun_config "{\"ruvo-test\":$members}")")" \
    '{"ok":true,"running":true}'
  wait_for 10 logged "^ruvo: child " "$children"
  [ "$daemonizes" = no ] || wait_for 10 logged "^ruvo: daemon " 1
  check "$name: $((children + 1)) processes run the core" $((children + 1)) "$(count)"
  if [ "$daemonizes" = yes ]; then
    daemonized=$(pids_logged daemon)
    check "$name: the daemonized core has a session of its own" "$daemonized" "$(session_of $daemonized)"
  fi
  check "$name: the takeover is live" utun0 "$(takeover_devices)"
  check_reply "$name: the daemon counts it as its running core" mara '{"action":"tun-device"}' \
    '{"ok":true,"device":"utun0"}'
  check_reply "$name: stop" mara '{"action":"stop"}' '{"ok":true,"running":false}'
  check "$name: nothing of the core is left" "" "$(core_processes)"
  check "$name: no takeover route is left" "" "$(takeover_devices)"
  check "$name: ping says stopped" false "$(running)"
  check "$name: no orphan is left uncollected" 0 "$(daemon_zombies)"
done <<'EOF'
three children that ignore SIGTERM|{"stubborn-children":3}|3|no
a core that daemonizes|{"daemonize":true}|0|yes
a daemonized core with two stubborn children|{"daemonize":true,"stubborn-children":2}|2|yes
one child and a daemonized core that ignores SIGTERM|{"daemonize":true,"stubborn-children":1,"ignore-sigterm":true}|1|yes
EOF

# A core that exits by itself but leaves children: running until they are
# gone, whether killed by someone else or by stop.
exiting() { plain_config | jq -c --argjson test "$1" '. + {"ruvo-test": $test}'; }
check_reply "exits, leaving two children: start" mara \
  "$(start_request "$(exiting '{"stubborn-children":2,"exit":0,"exit-after-ms":200}')")" '{"ok":true,"running":true}'
wait_for 10 logged "^ruvo: exiting with status 0" 1
children=$(pids_logged child)
check "exits, leaving two children: they run" 2 "$(count)"
check "exits, leaving two children: ping says running" true "$(running)"
check_reply "exits, leaving two children: heartbeat says running" mara '{"action":"heartbeat"}' \
  '{"ok":true,"running":true}'
first=${children%% *}
check "exits, leaving two children: the first came to the daemon" "$daemon" "$(parent_of "$first")"
# Its zombie goes as it ends, with no request in between: the watchdog's next
# tick may be seconds away.
started=$(now_ms)
kill -KILL "$first"
gone=$(gone_within "$first" 1000 && echo yes || echo no)
check "one child gone: its zombie was reaped within a second (gone after $(($(now_ms) - started)) ms)" yes "$gone"
check "one child gone: still running" true "$(running)"
kill -KILL ${children#* }
wait_for 5 is_running false
check "both children gone: stopped" false "$(running)"
check "both children gone: no orphan is left uncollected" 0 "$(daemon_zombies)"
check_reply "exits, leaving two children: stop" mara '{"action":"stop"}' '{"ok":true,"running":false}'

check_reply "exits, leaving four children: start" mara \
  "$(start_request "$(exiting '{"stubborn-children":4,"exit":3}')")" '{"ok":true,"running":true}'
wait_for 10 logged "^ruvo: exiting with status 3" 1
check "exits, leaving four children: ping says running" true "$(running)"
check_reply "exits, leaving four children: stop" mara '{"action":"stop"}' '{"ok":true,"running":false}'
check "exits, leaving four children: nothing is left" "" "$(core_processes)"
check "exits, leaving four children: ping says stopped" false "$(running)"

# Output written while shutting down is drained, not delivered; every write
# succeeds and the core ends by itself, before the grace runs out.
for lines in 1 3000 80000; do
  rm -f "$record"
  check_reply "$lines shutdown lines: start" mara \
    "$(start_request "$(exiting "{\"shutdown-lines\":$lines,\"shutdown-record\":\"$record\"}")")" \
    '{"ok":true,"running":true}'
  wait_for 10 logged "^ruvo: started" 1
  started=$(date +%s%N)
  check_reply "$lines shutdown lines: stop" mara '{"action":"stop"}' '{"ok":true,"running":false}'
  took=$((($(date +%s%N) - started) / 1000000))
  check "$lines shutdown lines: every write succeeded" "all $lines written" \
    "$(cat "$record" 2>/dev/null || echo "no record: the core died before it could write one")"
  check "$lines shutdown lines: the core ended by itself (stop took ${took} ms)" yes \
    "$([ "$took" -lt 3500 ] && echo yes || echo no)"
  check "$lines shutdown lines: none reached the log" 0 "$(logs | grep -c '^ruvo: shutdown line')"
  check "$lines shutdown lines: nothing is left" "" "$(core_processes)"
done

check "the daemon's pid is unchanged" "$daemon" "$(daemon_pid)"

# The daemon killed while a core and its stubborn children run: the daemon
# launchd starts again stops what the killed one left.
check_reply "daemon killed: start" mara "$(start_request "$(tun_config '{"ruvo-test":{"stubborn-children":2}}')")" \
  '{"ok":true,"running":true}'
wait_for 10 logged "^ruvo: child " 2
kill -KILL "$daemon"
relaunched() { p=$(daemon_pid); [ -n "$p" ] && [ "$p" != "$daemon" ]; }
wait_for 20 relaunched
wait_for 20 daemon_answers
check "daemon killed: nothing of the core is left" "" "$(core_processes)"
check "daemon killed: no takeover route is left" "" "$(takeover_devices)"
check "daemon killed: ping says stopped" false "$(running)"

# Unloaded while a core and its stubborn children run: they go with it.
daemon=$(daemon_pid)
check_reply "unregister: start" mara "$(start_request "$(tun_config '{"ruvo-test":{"stubborn-children":2}}')")" \
  '{"ok":true,"running":true}'
wait_for 10 logged "^ruvo: child " 2
check_reply "unregister" mara '{"action":"unregister"}' '{"ok":true}\n'
# The bootout behind it returns before the daemon has exited.
wait_for $((30 * slowdown)) daemon_unloaded
check "unregister: the daemon is gone" "" "$(daemon_pid)"
check "unregister: nothing of the core is left" "" "$(core_processes)"
check "unregister: no takeover route is left" "" "$(takeover_devices)"
finish
