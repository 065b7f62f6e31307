#!/bin/bash
# A crowd of users floods the daemon at once, each with the costliest request
# the envelope lets through, while mara owns a running TUN connection and her
# heartbeats are timed. With 128 users the daemon's peak resident memory
# stays under the figure of the README's limits table, however many users
# there are. With 16 users, and the daemon, the flooders and mara's tool on
# four processors, as on a small Mac, each of her heartbeats is answered
# within 1 s.
#
# The users need no accounts: root runs the tool as any user id. Their
# requests come from /tools/frame_client preloaded into the real tool, so
# the daemon admits every connection.
source /desktop/lib.sh

# Its bounds are the release build's: a sanitized daemon holds shadow memory
# and runs several times slower, and a crowd of 256 connections would take
# many times this test's minute there. The bounds of reading are proven
# under the sanitizers by the unit tests.
if sanitized; then
  echo "skip  the crowd: its bounds of memory and time are the release build's"
  exit 77
fi

socket=/var/run/xpc/$label
costly=/tmp/costly-request.json
# The figure of the README's limits table for the daemon's resident memory
# with any number of users flooding, in MiB.
bound_mib=$(awk -F' [|] ' '/^[|] resident memory of the daemon/ { split($2, v, " "); gsub(",", "", v[1]); print v[1] }' /tools/limits.md)
milliseconds() { echo $(($(date +%s%N) / 1000000)); }

# 1.1 MB of small nested arrays: about 34 MB of tree once read.
python3 -c '
import sys
pad = "[" * 16 + "]" * 16 + ","
body = pad * ((1_100_000 - 40) // len(pad))
sys.stdout.write("{\"action\":\"ping\",\"pad\":[" + body.rstrip(",") + "]}")' >"$costly"
chmod 0644 "$costly"
check "the costly request fits the envelope" yes "$([ "$(wc -c <"$costly")" -le 1100000 ] && echo yes)"

# Two connections for each user, each sending the costly request again and
# again: with 128 users they take every connection the daemon gives, so
# mara's come from theirs.
flooders=()
start_flood() {
  local first=$1 count=$2 cpus=${3:-} uid n
  for uid in $(seq "$first" $((first + count - 1))); do
    for n in 1 2; do
      ${cpus:+taskset -c "$cpus"} setpriv --reuid="$uid" --regid="$uid" --clear-groups \
        env FRAME_CLIENT_IN_TOOL=1 LD_PRELOAD=/tools/libframe_client_in_tool.so \
        "$tool" "$socket" flood "$costly" >"/tmp/flood-$uid-$n" 2>/dev/null &
      flooders+=($!)
    done
  done
}
stop_flood() {
  kill -TERM "${flooders[@]}" 2>/dev/null
  wait "${flooders[@]}" 2>/dev/null
  flooders=()
}
# What the flooders were answered, one kind of reply a line.
flood_replies() { cat /tmp/flood-* | grep -v '^replies ' | sort -u; }
flood_count() { awk -v what="$1" '$1 == "replies" { for (i = 1; i < NF; i++) if ($i == what) s += $(i + 1) } END { print s + 0 }' /tmp/flood-*; }

# mara's heartbeats for the given seconds, one every 0.2 s: each round trip
# of the tool in $times (999999 for one that was not answered as running).
heartbeats() {
  local seconds=$1 started deadline=$((SECONDS + $1))
  times=()
  while [ $SECONDS -lt $deadline ]; do
    started=$(milliseconds)
    send mara '{"action":"heartbeat"}'
    times+=($(($(milliseconds) - started)))
    [ "$(jq -r .running <<<"$reply" 2>/dev/null)" = true ] || times[-1]=999999
    sleep 0.2
  done
  local sorted
  sorted=$(printf '%s\n' "${times[@]}" | sort -n)
  median=$(sed -n "$(((${#times[@]} + 1) / 2))p" <<<"$sorted")
  slowest=$(tail -n 1 <<<"$sorted")
}

register
check_reply "mara connects" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'
check_reply "finish-switch" mara '{"action":"finish-switch"}' '{"ok":true,"running":true}'
core_before=$(core_processes)
daemon=$(daemon_pid)
before_kib=$(awk '/^VmHWM:/ {print $2}' "/proc/$daemon/status")

# 128 users at once.
start_flood 4001 128
sleep 3
heartbeats 12
hwm_kib=$(awk '/^VmHWM:/ {print $2}' "/proc/$daemon/status")
threads=$(awk '/^Threads:/ {print $2}' "/proc/$daemon/status")
stop_flood
echo "      128 users: mara's heartbeats ${#times[@]}, median ${median} ms, slowest ${slowest} ms;" \
  "the daemon's peak resident size ${before_kib} KiB before, ${hwm_kib} KiB during ($threads threads);" \
  "the flooders' replies $(flood_count replies), connections closed $(flood_count closed), refused $(flood_count refused)"
check_memory "128 users: the daemon's peak resident size stays under ${bound_mib} MiB" yes \
  "$([ "$hwm_kib" -le $((bound_mib * 1024)) ] && echo yes || echo "no: $hwm_kib KiB")"
check "128 users: mara's heartbeats are answered, within 3 s" yes \
  "$([ "$slowest" -le $((3000 * slowdown)) ] && echo yes || echo "no: $slowest ms")"
check "128 users: the flooders were read and refused" \
  '{"ok":false,"error":"TUN is owned by another login session"}' "$(flood_replies)"
check "128 users: mara's core runs on" "$core_before" "$(core_processes)"
rm -f /tmp/flood-*

# 16 users, with everything on four processors of those this test may use.
cpus=$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ if (NF == 2) for (c = $1; c <= $2; c++) print c; else print $1 }' | head -n 4 | paste -sd,)
taskset -a -pc "$cpus" "$daemon" >/dev/null
taskset -pc "$cpus" $$ >/dev/null
start_flood 5001 16 "$cpus"
sleep 3
heartbeats 10
stop_flood
echo "      16 users on processors $cpus: mara's heartbeats ${#times[@]}, median ${median} ms, slowest ${slowest} ms;" \
  "the flooders' replies $(flood_count replies), connections closed $(flood_count closed)"
check "16 users on four processors: each of mara's heartbeats within 1 s" yes \
  "$([ "$slowest" -le $((1000 * slowdown)) ] && echo yes || echo "no: $slowest ms")"
check "16 users on four processors: the flooders were read and refused" \
  '{"ok":false,"error":"TUN is owned by another login session"}' "$(flood_replies)"
check "16 users on four processors: mara's core runs on" "$core_before" "$(core_processes)"
check "the same daemon throughout" "$daemon" "$(daemon_pid)"
finish
