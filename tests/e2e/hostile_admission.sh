#!/bin/bash
# A hostile local user (omar) against the daemon while mara's TUN connection
# runs: executables cut short while they are judged, executables built to
# exhaust the judge, and frames sent to make the daemon hold memory. The
# daemon must live through all of it with its pid unchanged, stay small, and
# keep answering mara.
#
# /tools/bloat_sections makes a twin of a program with a section table of
# any size that still runs; /tools/frame_client speaks the frame protocol,
# from its own executable or preloaded into the tool (in_tool), where the
# daemon admits it.
source /desktop/lib.sh
source /e2e/hostile_lib.sh

socket=/var/run/xpc/$label

in_tool() {
  local user=$1
  shift
  as "$user" env FRAME_CLIENT_IN_TOOL=1 LD_PRELOAD=/tools/libframe_client_in_tool.so "$tool" "$socket" "$@"
}

register
daemon=$(daemon_pid)
begin_round

# 1. The client connects from a large executable, then execs another program
# so that its own file no longer runs, and cuts that file short while the
# daemon judges it: the daemon reads, never maps, so a cut is a refusal and
# never a fault.
while read -r sections delay cut_after cut_to; do
  as omar /tools/bloat_sections /tools/frame_client_other_id "$omar_tmp/client" "$sections"
  as omar "$omar_tmp/client" "$socket" connect-exec "$delay" /bin/sleep 2 &
  sleep "$cut_after"
  as omar truncate -s "$cut_to" "$omar_tmp/client"
  wait $!
  check "cut to $cut_to bytes ${cut_after}s into judging $sections sections: the daemon lives on" \
    "$daemon" "$(daemon_pid)"
done <<EOF
4000000 20 0.05 0
4000000 20 0.15 4096
4000000 20 0.4 1000000
4000000 20 0.8 0
4000000 20 1.5 64
65536 10 0.1 0
3000 10 0.02 2000000
EOF

# 2. Executables with millions of sections, 32 connections at once: each is
# refused before its table is read, at most two are judged at a time, and
# mara is answered promptly throughout.
for sections in 5000 4000000; do
  as omar /tools/bloat_sections /tools/frame_client_other_id "$omar_tmp/bomb" "$sections"
  rm -f /tmp/bombs-done
  watch_until /tmp/bombs-done >/tmp/watch &
  watcher=$!
  as omar "$omar_tmp/bomb" "$socket" hold 16 >/tmp/bomb-1 &
  first=$!
  as omar "$omar_tmp/bomb" "$socket" hold 16 >/tmp/bomb-2 &
  second=$!
  wait_for 60 bash -c '[ -s /tmp/bomb-1 ] && [ -s /tmp/bomb-2 ]'
  sleep 3  # the pending judgements finish
  touch /tmp/bombs-done
  wait $watcher
  read -r slowest largest </tmp/watch
  echo "      $sections sections x 32: slowest ping ${slowest} ms, daemon at most ${largest} KiB" \
    "($(cat /tmp/bomb-1), $(cat /tmp/bomb-2))"
  # A connection still waiting for its judgement after 2 s is pending.
  check "$sections sections x 32: none admitted" "accepted 0|accepted 0" \
    "$(cut -d' ' -f1-2 /tmp/bomb-1)|$(cut -d' ' -f1-2 /tmp/bomb-2)"
  check "$sections sections x 32: mara's ping within $slowdown s throughout" yes \
    "$([ "$slowest" -lt $((1000 * slowdown)) ] && echo yes)"
  check_memory "$sections sections x 32: the daemon stays under 64 MiB" yes "$([ "$largest" -lt 65536 ] && echo yes)"
  pkill -u omar -f "$omar_tmp/bomb"
  wait "$first" "$second" 2>/dev/null
done

# 3. Admitted connections that send almost all of huge frames: the daemon
# keeps no more of a frame than the envelope can take and returns the
# memory when they leave. A whole frame over the envelope's limit is refused
# as too long, and the connection goes on.
while read -r connections announced sent; do
  # Gone before the holder starts, or the wait below could see the last
  # round's line before the holder's shell truncates the file.
  rm -f /tmp/frames
  in_tool omar partial-frames "$connections" "$announced" "$sent" >/tmp/frames &
  holder=$!
  wait_for 60 test -s /tmp/frames
  sleep 1
  held=$(resident_kib "$daemon")
  pkill -u omar -f partial-frames
  wait "$holder" 2>/dev/null
  wait_for 5 bash -c "[ \$(awk '/^VmRSS:/ {print \$2}' /proc/$daemon/status) -lt 32768 ]"
  after=$(resident_kib "$daemon")
  echo "      $connections x $sent of $announced bytes: daemon ${held} KiB while held, ${after} KiB after"
  check "$connections x $sent of $announced bytes: all sent" "sent $connections" "$(cat /tmp/frames)"
  check_memory "$connections x $sent of $announced bytes: under 64 MiB while held" yes \
    "$([ "$held" -lt 65536 ] && echo yes)"
  check_memory "$connections x $sent of $announced bytes: under 32 MiB within 5 s of leaving" yes \
    "$([ "$after" -lt 32768 ] && echo yes)"
done <<EOF
31 16777216 16777215
31 4000000 3999999
8 1100002 1100001
EOF
ping_running='{"ok":true,"running":true,"diagnostics":true,"configVersion":8,"logLifecycleVersion":2,"switchProtection":false}'
for length in 1100001 1100002 2000000 16777216; do
  check "a whole request of $length bytes is refused as too long, and the connection goes on" \
    "accepted|{\"ok\":false,\"error\":\"Invalid request\"}|$ping_running" \
    "$(in_tool mara padded-ping "$length" | paste -sd'|')"
done
check "a request of 1100000 bytes is still read whole" \
  "accepted|$ping_running|$ping_running" "$(in_tool mara padded-ping 1100000 | paste -sd'|')"

kill "$heartbeats"
check "the daemon's pid is unchanged through every attack" "$daemon" "$(daemon_pid)"
check "mara's core runs on" yes "$(mara_running && echo yes)"
check "mara's takeover is still in place" "$devices" "$(takeover_devices)"
finish
