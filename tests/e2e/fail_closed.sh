#!/bin/bash
# A fail-closed TUN core: while it runs, the four blackholes lie under its
# routes; however it ends without a request ending it, everything the
# default route carries stays held, with the DNS takeover and the owner,
# until a new start and finish-switch, finish-switch-local or stop. The
# requests that end a core, the daemon's shutdown and starts without
# "failClosed": true never hold. A sender inside the Mac shows that nothing
# leaks past the core's end. (The watchdog's rounds: fail_closed_watchdog.sh.)
source /desktop/lib.sh
# The daemon is killed here: launchd starts it again 1 s after its last start
# rather than a Mac's 10 s.
short_launchd_throttle
source /e2e/fail_closed_lib.sh

register
/usr/sbin/networksetup -setdnsservers Wi-Fi $user_dns

# How each core dies: killed or sent SIGTERM by root, a segfault, an exit
# with status 3, a daemonized core that exits later, and one whose child
# outlives it. The self-timed ones die long after the armed state has been
# looked at. Each line a core logs last, and a failure it tells at the start.
late=$((3000 * slowdown))
warning='ruvo: error: this core will not last'
while IFS='|' read -r name members death last_words; do
  members=$(jq -c --arg warning "$warning" '. + {stderr: [$warning]}' <<<"$members")
  check_reply "$name: start" mara "$(fail_closed_start "$(tun_config "{\"ruvo-test\":$members}")")" \
    '{"ok":true,"running":true}'
  wait_for 10 taken_over
  case $members in
    *daemonize*)
      wait_for 10 logged '^ruvo: daemon '
      pid=$(logs | sed -n 's/^ruvo: daemon \([0-9]*\)$/\1/p')
      # The process the daemon started leaves at once: only the daemonized
      # core and its children run on.
      running_on=$((1 + $(jq '."stubborn-children" // 0' <<<"$members")))
      wait_for 5 core_count_is $running_on
      check "$name: the started process has left, the daemonized core runs on ($running_on processes)" yes \
        "$(core_count_is $running_on && echo yes || echo no)"
      ;;
    *) pid=$(one_core) ;;
  esac
  check_armed "$name"
  case $death in
    KILL | TERM)
      since=$(now_ms)
      kill -"$death" "$pid"
      ;;
    itself)
      wait_end "$pid" $((late / 1000 + 10))
      since=$(now_ms)
      ;;
    child-last)
      child=$(logs | sed -n 's/^ruvo: child \([0-9]*\)$/\1/p')
      kill -KILL "$pid"
      wait_end "$pid" 5
      sleep 0.5
      check "$name: while its child runs, the core counts as running" "$armed" "$(ping_state)"
      since=$(now_ms)
      kill -KILL "$child"
      ;;
  esac
  check_held_within "$name" "$since"
  check "$name: logs give the core's output up to its end" yes \
    "$(logs | tail -n 1 | grep -qE "$last_words" && echo yes || echo no)"
  check_reply "$name: startup-error gives what it told" mara '{"action":"startup-error"}' \
    "{\"ok\":true,\"running\":false,\"error\":\"$warning\"}"
  check_reply "$name: stop" mara '{"action":"stop"}' '{"ok":true,"running":false}'
  check_released "$name: after stop"
done <<EOF
SIGKILL from root|{}|KILL|^ruvo: tun routes installed on utun0$
SIGTERM from root|{}|TERM|^ruvo: stopping on signal 15$
a segfault|{"segfault-after-ms":$late}|itself|^ruvo: segfault$
an exit with status 3|{"exit":3,"exit-after-ms":$late}|itself|^ruvo: exiting with status 3$
a daemonized core that exits later|{"daemonize":true,"exit":3,"exit-after-ms":$late}|itself|^ruvo: exiting with status 3$
a daemonized core whose child ends last|{"daemonize":true,"stubborn-children":1}|child-last|^ruvo: child [0-9]+$
EOF

# A held core killed, then each way out of the hold: a new start and
# finish-switch (the new core's routes, or, fail-closed, its armed
# blackholes), and finish-switch-local.
hold() {
  check_reply "$1: start" mara "$(fail_closed_start "$(tun_config)")" '{"ok":true,"running":true}'
  wait_for 10 taken_over
  pid=$(one_core)
  kill -KILL "$pid"
  wait_for $((5 * slowdown)) in_state "$held"
  check "$1: held" "$held" "$(ping_state)"
}
while IFS='|' read -r name config value switching after kept traffic; do
  blackholes=
  [ "$kept" = no ] || blackholes=$all_four
  hold "$name"
  check_reply "$name: the new start" mara "$(fail_closed_start "$($config)" "$value")" '{"ok":true,"running":true}'
  check "$name: still held until finish-switch" "$switching" "$(ping_state)"
  check "$name: the blackholes stay meanwhile" "$all_four" "$(blackholes)"
  check_reply "$name: finish-switch" mara '{"action":"finish-switch"}' '{"ok":true,"running":true}'
  check "$name: ping after finish-switch" "$after" "$(ping_state)"
  check "$name: the blackholes after finish-switch (kept: $kept)" "$blackholes" "$(blackholes)"
  check "$name: where traffic goes" "$traffic" "$(routes)"
  check_reply "$name: stop" mara '{"action":"stop"}' '{"ok":true,"running":false}'
  check_released "$name: after stop"
done <<EOF
a TUN core|tun_config|absent|[true,true,null]|[true,false,null]|no|$into_core
a fail-closed TUN core|tun_config|true|[true,true,true]|$armed|yes|$into_core
a core without TUN|plain_config|absent|[true,true,null]|[true,false,null]|no|$unprotected
EOF
# The fail-closed core that took over is held in turn when it dies.
hold "held again after a switch"
check_reply "held again after a switch: a fail-closed start" mara "$(fail_closed_start "$(tun_config)")" \
  '{"ok":true,"running":true}'
check_reply "held again after a switch: finish-switch" mara '{"action":"finish-switch"}' '{"ok":true,"running":true}'
wait_for 10 taken_over
check_armed "held again after a switch"
since=$(now_ms)
kill -KILL "$(one_core)"
check_held_within "held again after a switch: the new core killed" "$since"
check_reply "held again after a switch: stop" mara '{"action":"stop"}' '{"ok":true,"running":false}'
check_released "held again after a switch: after stop"

hold "finish-switch-local"
check_reply "finish-switch-local" mara '{"action":"finish-switch-local"}' '{"ok":true}'
check_released "finish-switch-local"

# Requests that end a fail-closed core: none of them is a hold. A death
# would be held within a second, so each state is looked at after that.
armed_core() {
  check_reply "$1: start" mara "$(fail_closed_start "$(tun_config)")" '{"ok":true,"running":true}'
  wait_for 10 taken_over
  check_armed "$1"
}
armed_core "stop"
check_reply "stop" mara '{"action":"stop"}' '{"ok":true,"running":false}'
sleep 1.2
check_released "stop"

armed_core "stop-for-switch"
check_reply "stop-for-switch" mara '{"action":"stop-for-switch"}' '{"ok":true,"running":false,"switchProtection":true}'
sleep 1.2
check "stop-for-switch: a switch hold, not a fail-closed one" '[false,true,null]' "$(ping_state)"
check "stop-for-switch: the blackholes stay" "$all_four" "$(blackholes)"
check_reply "stop-for-switch: stop" mara '{"action":"stop"}' '{"ok":true,"running":false}'
check_released "stop-for-switch: after stop"

armed_core "abort-start"
check_reply "abort-start" mara '{"action":"abort-start"}' '{"ok":true,"running":false}'
sleep 1.2
check "abort-start: nothing held" "$stopped" "$(ping_state)"
check "abort-start: the armed blackholes are gone" "" "$(blackholes)"
check_reply "abort-start: stop" mara '{"action":"stop"}' '{"ok":true,"running":false}'
check_released "abort-start: after stop"

armed_core "abort-start during a switch"
check_reply "abort-start during a switch: the next fail-closed start" mara "$(fail_closed_start "$(tun_config)")" \
  '{"ok":true,"running":true}'
check_reply "abort-start during a switch" mara '{"action":"abort-start"}' '{"ok":true,"running":false}'
sleep 1.2
check "abort-start during a switch: the switch hold stays" '[false,true,null]' "$(ping_state)"
check "abort-start during a switch: the blackholes stay" "$all_four" "$(blackholes)"
check_reply "abort-start during a switch: stop" mara '{"action":"stop"}' '{"ok":true,"running":false}'
check_released "abort-start during a switch: after stop"

armed_core "a start replacing the core"
check_reply "a start replacing the core: the next start" mara "$(start_request "$(tun_config)")" \
  '{"ok":true,"running":true}'
sleep 1.2
check "a start replacing the core: a switch, not a hold" '[true,true,null]' "$(ping_state)"
check_reply "a start replacing the core: finish-switch" mara '{"action":"finish-switch"}' '{"ok":true,"running":true}'
check "a start replacing the core: no blackhole left" "" "$(blackholes)"
check "a start replacing the core: ping" '[true,false,null]' "$(ping_state)"
check_reply "a start replacing the core: stop" mara '{"action":"stop"}' '{"ok":true,"running":false}'
check_released "a start replacing the core: after stop"

# Without "failClosed": true (or without TUN) a core that dies is not held:
# no blackhole at any time, and the next heartbeat cleans up as before.
while IFS='|' read -r name config value traffic; do
  check_reply "$name: start" mara "$(fail_closed_start "$($config)" "$value")" '{"ok":true,"running":true}'
  [ "$config" = plain_config ] || wait_for 10 taken_over
  check "$name: ping says running, nothing more" '[true,false,null]' "$(ping_state)"
  check "$name: no blackhole under the core" "" "$(blackholes)"
  check "$name: where traffic goes" "$traffic" "$(routes)"
  kill -KILL "$(one_core)"
  sleep 1.2
  check "$name: killed, not held" "$stopped" "$(ping_state)"
  check "$name: killed, no blackhole" "" "$(blackholes)"
  check "$name: killed, traffic goes on en0" "$unprotected" "$(routes)"
  check_reply "$name: heartbeat" mara '{"action":"heartbeat"}' '{"ok":true,"running":false}'
  check_released "$name: after the heartbeat"
done <<EOF
without failClosed|tun_config|absent|$into_core
failClosed false|tun_config|false|$into_core
failClosed "true"|tun_config|"true"|$into_core
failClosed 1|tun_config|1|$into_core
failClosed true without TUN|plain_config|true|$unprotected
EOF

# The leak check. The gateways' addresses lead to en1, so a packet that
# leaves by the default route really arrives there; a sender inside the Mac
# sends to both outside addresses every millisecond from before the core
# ends until after what follows its end.
en1=$(ip -br link show en1 | awk '{print $3}')
ip neigh replace 192.168.1.1 lladdr "$en1" dev en0 nud permanent
ip -6 neigh replace fd00:1::1 lladdr "$en1" dev en0 nud permanent
# udp_sender.py STOP IPV4 IPV6 [EXECUTABLE]: sends until the file STOP
# exists; given an executable, only from the moment a process runs it.
# Prints its sendto calls that went out and those refused.
cat >/tmp/udp_sender.py <<'EOF'
import os, socket, sys, time
stop, targets = sys.argv[1], [(socket.AF_INET, (sys.argv[2], 9)), (socket.AF_INET6, (sys.argv[3], 9))]
executable = sys.argv[4] if len(sys.argv) > 4 else None
def executable_runs():
    for entry in os.scandir("/proc"):
        try:
            if entry.name.isdigit() and os.readlink(entry.path + "/exe") in (executable, executable + " (deleted)"):
                return True
        except OSError:
            pass
    return False
sockets = [(socket.socket(family, socket.SOCK_DGRAM), address) for family, address in targets]
sent = refused = 0
deadline = time.monotonic() + 60
while executable and not os.path.exists(stop) and time.monotonic() < deadline and not executable_runs():
    time.sleep(0.0002)
while not os.path.exists(stop) and time.monotonic() < deadline:
    for s, address in sockets:
        try:
            s.sendto(b"leak", address)
            sent += 1
        except OSError:
            refused += 1
    time.sleep(0.001)
print(sent, refused)
EOF
# leak_watch [EXECUTABLE]: the counts on en1 and the sender begin (the
# sender as above); leak_seen ends them and sets $v4 and $v6 (the packets
# counted on en1 to each address), $sent and $refused.
leak_watch() {
  rm -f /tmp/leak-stop /tmp/leak-ready4 /tmp/leak-ready6
  /tools/packet_count en1 60000 --until /tmp/leak-stop --ready /tmp/leak-ready4 $outside4 >/tmp/leak4 &
  count4=$!
  /tools/packet_count en1 60000 --until /tmp/leak-stop --ready /tmp/leak-ready6 $outside6 >/tmp/leak6 &
  count6=$!
  wait_for 5 test -e /tmp/leak-ready4 -a -e /tmp/leak-ready6
  python3 /tmp/udp_sender.py /tmp/leak-stop $outside4 $outside6 "$@" >/tmp/leak-sent &
  sender=$!
}
leak_seen() {
  touch /tmp/leak-stop
  wait $count4 $count6 $sender
  v4=$(cat /tmp/leak4) v6=$(cat /tmp/leak6)
  read -r sent refused </tmp/leak-sent
}
# leak_round NAME FAILCLOSED STATE: a TUN core started with "failClosed" as
# given is killed while the sender runs, and the sender stops a second after
# ping says STATE.
leak_round() {
  local name=$1 value=$2 after=$3
  check_reply "$name: start" mara "$(fail_closed_start "$(tun_config)" "$value")" '{"ok":true,"running":true}'
  wait_for 10 taken_over
  leak_watch
  sleep 0.5
  kill -KILL "$(one_core)"
  wait_for $((5 * slowdown)) in_state "$after"
  sleep 1
  leak_seen
}
leak_round "leak check, fail-closed" true "$held"
check "leak check, fail-closed: the sender sent into the core and was refused after (sent $sent, refused $refused)" \
  yes "$([ "${sent:-0}" -gt 0 ] && [ "${refused:-0}" -gt 0 ] && echo yes || echo no)"
check "leak check, fail-closed: no packet reached en1" "0 0" "$v4 $v6"
check_reply "leak check, fail-closed: stop" mara '{"action":"stop"}' '{"ok":true,"running":false}'
leak_round "leak check, without failClosed" absent "$stopped"
check "leak check, without failClosed: the check sees IPv4 and IPv6 leak ($v4 and $v6 packets)" yes \
  "$([ "${v4:-0}" -gt 0 ] && [ "${v6:-0}" -gt 0 ] && echo yes || echo no)"
check_reply "leak check, without failClosed: heartbeat" mara '{"action":"heartbeat"}' '{"ok":true,"running":false}'
check_released "leak check, without failClosed: after the heartbeat"

# One of the armed blackholes taken out of the kernel by hand, then the core
# killed: the hold lays it again, and the heartbeats that follow keep the
# hold. The prefix taken out is one the sender's addresses do not fall in,
# so that nothing may leak before the hold either.
check_reply "a blackhole gone: start" mara "$(fail_closed_start "$(tun_config)")" '{"ok":true,"running":true}'
wait_for 10 taken_over
ip route del blackhole 128.0.0.0/1
check "a blackhole gone: ping no longer says fail-closed" '[true,false,null]' "$(ping_state)"
leak_watch
sleep 0.3
since=$(now_ms)
kill -KILL "$(one_core)"
check_held_within "a blackhole gone" "$since"
for _ in 1 2 3; do
  send mara '{"action":"heartbeat"}'
  sleep 0.3
done
check "a blackhole gone: three heartbeats later, still held" "$held" "$(ping_state)"
leak_seen
check "a blackhole gone: the sender ran (sent $sent, refused $refused)" yes \
  "$([ $((${sent:-0} + ${refused:-0})) -gt 0 ] && echo yes || echo no)"
check "a blackhole gone: no packet reached en1" "0 0" "$v4 $v6"
check_reply "a blackhole gone: stop" mara '{"action":"stop"}' '{"ok":true,"running":false}'
check_released "a blackhole gone: after stop"

# A fail-closed core that ends at once: its blackholes are in before it is
# launched, so nothing leaks from the moment its process runs, whether it
# ended once its routes were in or before they went in.
while IFS='|' read -r name members; do
  leak_watch "$core_copy"
  check_reply "$name: start" mara "$(fail_closed_start "$(tun_config "{\"ruvo-test\":$members}")")" \
    '{"ok":true,"running":true}'
  wait_for $((5 * slowdown)) in_state "$held"
  check "$name: held" "$held" "$(ping_state)"
  sleep 0.5
  leak_seen
  check "$name: the sender ran once the core did (sent $sent, refused $refused)" yes \
    "$([ $((${sent:-0} + ${refused:-0})) -gt 0 ] && echo yes || echo no)"
  check "$name: no packet reached en1" "0 0" "$v4 $v6"
  check_reply "$name: stop" mara '{"action":"stop"}' '{"ok":true,"running":false}'
  check_released "$name: after stop"
done <<'EOF'
a core that exits once its routes are in|{"exit":3}
a core that exits before its routes go in|{"exit":3,"route-delay-ms":2000}
EOF

# A foreign blackhole on a protection prefix: the blackholes cannot be laid,
# at the start nor at the end. The start still succeeds and the core runs;
# each failure is a line that startup-error finds, and the death leaves what
# a failed stop-for-switch leaves, for stop to clean up.
helper_errors() { request mara '{"action":"startup-error"}' | jq -r .error | grep -c '^velmorandi-tun-helper: error: '; }
ip route add blackhole 0.0.0.0/1
check_reply "a foreign blackhole: start" mara "$(fail_closed_start "$(tun_config)")" '{"ok":true,"running":true}'
wait_for 10 taken_over
check "a foreign blackhole: ping says running, not fail-closed: the kernel lacks a blackhole" '[true,false,null]' \
  "$(ping_state)"
check "a foreign blackhole: startup-error tells the blackholes could not be laid" 1 "$(helper_errors)"
check "a foreign blackhole: nothing of ours was laid" "0.0.0.0/1" "$(blackholes)"
kill -KILL "$(one_core)"
sleep 1.2
check "a foreign blackhole: the hold failed, nothing is held" "$stopped" "$(ping_state)"
check "a foreign blackhole: startup-error tells that too" 2 "$(helper_errors)"
check "a foreign blackhole: still nothing of ours" "0.0.0.0/1" "$(blackholes)"
check "a foreign blackhole: the DNS takeover stays until a request" "$taken_dns" "$(dns_servers)"
check_reply "a foreign blackhole: stop" mara '{"action":"stop"}' '{"ok":true,"running":false}'
check "a foreign blackhole: stop leaves it alone" "0.0.0.0/1" "$(blackholes)"
ip route del blackhole 0.0.0.0/1
check_released "a foreign blackhole: after stop"

# The daemon killed while it holds: launchd starts it again on demand (the
# next request), and the relaunched one keeps the hold from its journals, as
# a fail-closed hold owned by mara: omar's requests are refused, and only
# mara's stop lets it go.
daemon=$(daemon_pid)
hold "daemon killed while held"
kill -KILL "$daemon"
wait_end "$daemon" 5
relaunched() { daemon_answers && [ "$(daemon_pid)" != "$daemon" ]; }
wait_for $((30 * slowdown)) relaunched
check "daemon killed while held: relaunched" yes "$(relaunched && echo yes || echo no)"
check "daemon killed while held: the relaunch holds, fail-closed" "$held" "$(ping_state)"
check "daemon killed while held: the ownership is kept" false "$(omar_admitted)"
while IFS='|' read -r request json; do
  check_reply "daemon killed while held: omar's $request is refused" omar "$json" \
    '{"ok":false,"error":"TUN is owned by another login session"}'
done <<EOF
stop|{"action":"stop"}
start|$(start_request "$(tun_config)")
finish-switch|{"action":"finish-switch"}
EOF
check "daemon killed while held: after omar's requests, still held" "$held" "$(ping_state)"
check "daemon killed while held: the blackholes stay" "$all_four" "$(blackholes)"
check "daemon killed while held: traffic still ends in them" "$into_blackholes" "$(routes)"
check "daemon killed while held: the DNS takeover is kept" "$taken_dns" "$(dns_servers)"
check_reply "daemon killed while held: mara's stop" mara '{"action":"stop"}' '{"ok":true,"running":false}'
check_released "daemon killed while held: after stop"

# The daemon's own shutdown while a fail-closed core runs: nothing is left.
armed_core "bootout"
boot_out
daemon_gone() { [ -z "$(daemon_pid)" ]; }
wait_for 10 daemon_gone
check "bootout: the daemon is gone" "" "$(daemon_pid)"
check "bootout: no blackhole" "" "$(blackholes)"
check "bootout: no journal" "" "$(journals)"
check "bootout: every address goes on en0" "$unprotected" "$(routes)"
check "bootout: the user's DNS is back" "$user_dns" "$(dns_servers)"
check "bootout: nothing of the core runs" "" "$(core_processes)"
finish
