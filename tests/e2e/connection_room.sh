#!/bin/bash
# Eight local users take every connection the daemon gives, 32 admitted
# connections each, and open a new one at once for every one they lose,
# while mara owns a running TUN connection. Her tool must still be served
# promptly, again and again, and her core must run on.
#
# The users need no accounts: root runs the tool as any user id. Their
# connections come from /tools/frame_client preloaded into the real tool,
# so the daemon admits every one of them.
source /desktop/lib.sh

socket=/var/run/xpc/$label
users=(3101 3102 3103 3104 3105 3106 3107 3108)

# Run in the background: the shell becomes the client, so that $! is its pid.
renewer() {
  local uid=$1
  exec setpriv --reuid="$uid" --regid="$uid" --clear-groups \
    env FRAME_CLIENT_IN_TOOL=1 LD_PRELOAD=/tools/libframe_client_in_tool.so "$tool" "$socket" renew 32
}
holding_all() {
  local uid
  for uid in "${users[@]}"; do
    grep -qx 'holding 32' "/tmp/renew-$uid" 2>/dev/null || return 1
  done
}

register
daemon=$(daemon_pid)
check "mara's TUN connection starts" '{"ok":true,"running":true}' \
  "$(request mara "$(start_request "$(tun_config)")")"
devices=$(takeover_devices)

renewers=()
for uid in "${users[@]}"; do
  renewer "$uid" >"/tmp/renew-$uid" &
  renewers+=($!)
done
check "eight users hold 32 connections each, every one the daemon gives" yes \
  "$(wait_for $((60 * slowdown)) holding_all && echo yes)"

# Each request of mara's tool is a connection of its own, made while every
# connection is taken and its holders are waiting to take it back.
slowest=0
served=0
for round in $(seq 10); do
  for action in ping heartbeat; do
    started=$(date +%s%N)
    send mara "{\"action\":\"$action\"}"
    elapsed=$((($(date +%s%N) - started) / 1000000))
    [ "$elapsed" -gt "$slowest" ] && slowest=$elapsed
    if [ "$status" = 0 ] && [ "$(jq -r '.ok and .running' <<<"$reply" 2>/dev/null)" = true ]; then
      served=$((served + 1))
    else
      echo "      mara's $action after ${elapsed} ms: $reply" >&2
    fi
  done
  sleep 0.2
done
echo "      mara's slowest request: ${slowest} ms"
check "mara's 20 pings and heartbeats are all served, her core running" 20 "$served"
check "each within $slowdown s" yes "$([ "$slowest" -lt $((1000 * slowdown)) ] && echo yes)"

kill -TERM "${renewers[@]}"
wait "${renewers[@]}" 2>/dev/null
closed=0
for uid in "${users[@]}"; do
  read -r _ _ _ lost _ < <(tail -n 1 "/tmp/renew-$uid")
  closed=$((closed + ${lost:-0}))
done
echo "      connections the daemon closed to make room for mara: $closed"
check "the room came from the others' connections" yes "$([ "$closed" -ge 20 ] && echo yes || echo "no: $closed")"

check "the same daemon throughout" "$daemon" "$(daemon_pid)"
check "mara's core runs on" true "$(request mara '{"action":"ping"}' | jq -r .running)"
check "mara's takeover is still in place" "$devices" "$(takeover_devices)"
finish
