#!/bin/bash
# A hostile local user (omar) against the daemon's judgement of embedded
# property lists while mara's TUN connection runs: executables whose
# information property list opens tens of thousands of dictionaries or
# arrays and never closes them (a parser that builds the tree and frees it
# recursively runs out of a thread's stack), one whose identifier is
# 200,000 entities (quadratic to decode), and three that hide thousands of
# open arrays behind markup a check could end at another place than the
# parser does (a quoted "?>" in an instruction, a single-quoted '[' in a
# document type, a double quote in a single-quoted value). Each is refused
# promptly; the daemon keeps its pid, stays small and keeps answering mara.
#
# /tools/plant_info_plist makes a twin of a program whose section
# __info_plist holds the hostile list; /tools/frame_client opens connections
# from it.
source /desktop/lib.sh
source /e2e/hostile_lib.sh

socket=/var/run/xpc/$label

# The soft stack limit of a process in KiB, or "unlimited".
stack_limit_kib() {
  awk '/^Max stack size/ {print $4 == "unlimited" ? $4 : $4 / 1024}' "/proc/$1/limits"
}

register
daemon=$(daemon_pid)
if [ -n "${SIM_JOB_STACK_LIMIT:-}" ]; then
  check "the daemon runs under the stack limit the simulated Mac was given" "$SIM_JOB_STACK_LIMIT" \
    "$(stack_limit_kib "$daemon")"
fi
begin_round

# Eight connections from each executable, judged two at a time: all must be
# refused within 2 s (a sound judgement of an executable this size takes
# milliseconds). The first three lists are as large as a section could be
# before property lists had bounds of their own, so they reached the parser;
# the next two are the sizes first reported, larger than that; the last
# three fit the size bound, so their nesting and references are what is
# refused; the last three fit it too, and their markup is what is refused.
window=$((2 * slowdown))
while read -r kind count; do
  as omar /tools/plant_info_plist /tools/frame_client_other_id "$omar_tmp/client" "$kind" "$count"
  rm -f /tmp/clients-done /tmp/clients
  watch_until /tmp/clients-done >/tmp/watch &
  watcher=$!
  as omar "$omar_tmp/client" "$socket" hold 8 "$window" >/tmp/clients &
  clients=$!
  wait_for $((window + 30)) test -s /tmp/clients
  touch /tmp/clients-done
  wait $watcher
  read -r slowest largest </tmp/watch
  echo "      $kind x $count: slowest ping ${slowest} ms, daemon at most ${largest} KiB ($(cat /tmp/clients))"
  check "$kind x $count: all eight refused within $window s" "accepted 0 refused 8 pending 0" "$(cat /tmp/clients)"
  check "$kind x $count: the daemon lives on" "$daemon" "$(daemon_pid)"
  check "$kind x $count: mara's ping within $slowdown s throughout" yes \
    "$([ "$slowest" -lt $((1000 * slowdown)) ] && echo yes)"
  check_memory "$kind x $count: the daemon stays under 64 MiB" yes "$([ "$largest" -lt 65536 ] && echo yes)"
  pkill -u omar -f "$omar_tmp/client"
  wait "$clients" 2>/dev/null
done <<EOF
dicts 58000
arrays 149000
entities 200000
dicts 70000
arrays 150000
dicts 3000
arrays 9000
entities 13000
instruction 9000
doctype 9000
tag 9000
EOF

kill "$heartbeats"
check "the daemon's pid is unchanged through every attack" "$daemon" "$(daemon_pid)"
check "mara's core runs on" yes "$(mara_running && echo yes)"
check "mara's takeover is still in place" "$devices" "$(takeover_devices)"
finish
