#!/bin/bash
# The user who owns the service keeps it, and a stop of the service gives the
# Mac its network back. Three other users flood the daemon with the costliest
# requests the envelope lets through while mara's TUN connection runs: her
# heartbeats are answered promptly and her core runs on. Launchd stopping
# the daemon (unregister, a bootout) while connected, in the middle of a
# switch and during the flood leaves no core, no blackhole, no takeover
# route and no journal, and the user's own DNS servers.
source /desktop/lib.sh

all_four=$'0.0.0.0/1\n128.0.0.0/1\n::/1\n8000::/1'
user_dns="9.9.9.9 149.112.112.112"
journals() { ls "$state" | grep -E '^(switch-routes|dns-recovery)' | tr '\n' ' ' | sed 's/ $//'; }
running() { request mara '{"action":"ping"}' | jq -r .running; }
milliseconds() { echo $(($(date +%s%N) / 1000000)); }

# What launchd leaves once the service has stopped: nothing of the
# connection, and the user's DNS servers.
check_network_back() {
  local name=$1
  check "$name: nothing of the core is left" "" "$(core_processes)"
  check "$name: no blackhole" "" "$(blackholes)"
  check "$name: no takeover route" "" "$(takeover_devices)"
  check "$name: no journal" "" "$(journals)"
  check "$name: the user's DNS is back" "$user_dns" "$(dns_servers)"
}

register
/usr/sbin/networksetup -setdnsservers Wi-Fi $user_dns

# Unregistered while a TUN connection runs.
check_reply "connected: start" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'
check_reply "connected: finish-switch" mara '{"action":"finish-switch"}' '{"ok":true,"running":true}'
check "connected: DNS taken over" "1.1.1.1 8.8.8.8" "$(dns_servers)"
check_reply "connected: unregister" mara '{"action":"unregister"}' '{"ok":true}\n'
# The bootout behind it returns before the daemon has exited.
wait_for $((30 * slowdown)) daemon_unloaded
check "connected: the daemon is gone" "" "$(daemon_pid)"
check_network_back "unregistered while connected"

# Unregistered in the middle of a switch: protection is lifted, since no
# daemon is left to lift it.
register
check_reply "in a switch: start" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'
check_reply "in a switch: stop-for-switch" mara '{"action":"stop-for-switch"}' \
  '{"ok":true,"running":false,"switchProtection":true}'
check "in a switch: traffic is held" "$all_four" "$(blackholes)"
check_reply "in a switch: unregister" mara '{"action":"unregister"}' '{"ok":true}\n'
# The bootout behind it returns before the daemon has exited.
wait_for $((30 * slowdown)) daemon_unloaded
check_network_back "unregistered in a switch"

# The flood: each of three other users (omar, and two without an account)
# runs several genuine tools at once, each sending a request as costly to
# read as the envelope allows: 1.1 MB of small nested arrays, about 120 ms
# of a processor for the daemon's reader on this machine.
register
check_reply "flood: mara connects" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'
check_reply "flood: finish-switch" mara '{"action":"finish-switch"}' '{"ok":true,"running":true}'
core_before=$(core_processes)
costly=/tmp/costly-request.json
python3 -c '
import sys
pad = "[" * 16 + "]" * 16 + ","
body = pad * ((1_100_000 - 40) // len(pad))
sys.stdout.write("{\"action\":\"ping\",\"pad\":[" + body.rstrip(",") + "]}")' >"$costly"
check "flood: the costly request fits the envelope" yes "$([ "$(wc -c <"$costly")" -le 1100000 ] && echo yes)"
stop_flood=/tmp/stop-flood
# Each flooder keeps the replies it got in a file of its own.
flood() {
  local uid=$1 replies=$2
  until [ -e "$stop_flood" ]; do
    setpriv --reuid="$uid" --regid="$uid" --clear-groups env HOME=/tmp "$tool" <"$costly" 2>/dev/null |
      head -c 200 >>"$replies"
    echo >>"$replies"
  done
}
# mara's heartbeat agent meanwhile, as the desktop application runs it.
( while sleep 5; do request mara '{"action":"heartbeat"}' >/dev/null; done ) &
agent=$!
flooders=()
for uid in 502 503 504; do
  for n in 1 2 3 4 5 6 7 8; do
    flood "$uid" "/tmp/flood-replies-$uid-$n" &
    flooders+=($!)
  done
done
# The flood is on once the daemon has refused one of them (a sanitized build
# on two processors takes many seconds to read the first).
flood_answered() { cat /tmp/flood-replies-* 2>/dev/null | grep -q .; }
wait_for 120 flood_answered

# mara's heartbeats for ten seconds: every round trip of the tool, and the
# daemon's resident memory.
daemon=$(daemon_pid)
times=()
largest=0
deadline=$((SECONDS + 10))
while [ $SECONDS -lt $deadline ]; do
  started=$(milliseconds)
  send mara '{"action":"heartbeat"}'
  times+=($(($(milliseconds) - started)))
  [ "$(jq -r .running <<<"$reply")" = true ] || times+=(999999)
  kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$daemon/status")
  [ "$kib" -gt "$largest" ] && largest=$kib
  sleep 0.2
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
median=$(sed -n "$(((${#times[@]} + 1) / 2))p" <<<"$sorted")
slowest=$(tail -n 1 <<<"$sorted")
echo "      mara's heartbeats during the flood: ${#times[@]}, median ${median} ms, slowest ${slowest} ms;" \
  "the daemon's largest resident size ${largest} KiB"
check "flood: half of mara's heartbeats within 1 s" yes "$([ "$median" -le $((1000 * slowdown)) ] && echo yes)"
check "flood: none of them after more than 3 s" yes "$([ "$slowest" -le $((3000 * slowdown)) ] && echo yes)"
check "flood: mara's core runs on" "$core_before" "$(core_processes)"
# Each user's requests are read one at a time, each tree some 34 MB, and
# the others wait as frames of 1.1 MB (24 of them here); what a tree held
# goes back to the system once it is freed, though not all of it at once.
# Read without those bounds, the same flood kept 700 MB.
check_memory "flood: the daemon reads at most one request of each user" yes \
  "$([ "$largest" -le $((2 * (3 * 40 + 24 * 6 / 5 + 16) * 1024)) ] && echo yes)"
# Every reply the flooders had by now refuses them. A flooder may be between
# a reply and the line feed after it, so each file is ended here, lest its
# last reply run into the first of the next file. Each user's requests are
# read one at a time, so with a sanitized daemon on few processors the last
# of a user's eight may wait beyond the tool's 18 s: its own timeout reply
# then tells that nothing was done for it, which is allowed there.
flood_replies=$(for replies in /tmp/flood-replies-*; do cat "$replies"; echo; done | sort -u | grep -v '^$')
if sanitized; then
  flood_replies=$(grep -vxF '{"ok":false,"error":"TUN 服务响应超时，请重新安装 TUN 服务后重试"}' <<<"$flood_replies")
fi
check "flood: the other users' requests were read and refused" \
  '{"ok":false,"error":"TUN is owned by another login session"}' "$flood_replies"
check "flood: DNS still taken over" "1.1.1.1 8.8.8.8" "$(dns_servers)"

# Booted out in the middle of the flood: the daemon's stop goes ahead of
# every waiting request, and it ends on its own, long before launchd's exit
# timeout would kill it.
started=$(milliseconds)
launchctl bootout system "$daemon_plist"
wait_for $((30 * slowdown)) daemon_unloaded
took=$(($(milliseconds) - started))
echo "      the daemon ended ${took} ms after the bootout"
check "flood: the daemon ended within 2 s" yes "$([ "$took" -le $((2000 * slowdown)) ] && echo yes)"
touch "$stop_flood"
kill "$agent"
wait "${flooders[@]}"
check_network_back "booted out during the flood"

launchctl bootstrap system "$daemon_plist"
wait_for 15 daemon_answers
check "the daemon answers again" true "$(request mara '{"action":"ping"}' | jq -r .ok)"
finish
