#!/bin/bash
# omar floods the daemon with connections it refuses and with requests it
# refuses while mara's TUN connection runs: the record holds at most 20 of
# his lines of each kind in each 10 s and a summary line for the rest, whose
# counts add up to every refusal, and mara is answered in time throughout.
source /desktop/lib.sh
source /e2e/hostile_lib.sh

socket=/var/run/xpc/$label
helper_predicate='process == "velmorandi-tun-helper"'
record() { log show --info --predicate "$helper_predicate" | sed -n 's/^.* velmorandi-tun-helper: //p'; }
flood_seconds=12
total() { awk '{ s += $1 } END { print s + 0 }'; }

register
daemon=$(daemon_pid)
begin_round

# Four loops of refused connections and two of refused requests, each
# counting what it sent.
flood() {
  local what=$1 count=0 end=$((SECONDS + flood_seconds))
  while [ $SECONDS -lt $end ]; do
    if [ "$what" = connections ]; then
      /tools/frame_client "$socket" session '{"action":"ping"}' >/dev/null
    else
      echo '{"action":"stop"}' | /Applications/Velmorandi.app/Contents/MacOS/velmorandi-tunctl >/dev/null
    fi
    count=$((count + 1))
  done
  echo "$count"
}
export -f flood
export socket flood_seconds
rm -f /tmp/flood-done /tmp/flood-*.count
watch_until /tmp/flood-done >/tmp/watch &
watcher=$!
for i in 1 2 3 4; do as omar bash -c 'flood connections' >"/tmp/flood-c$i.count" & done
for i in 1 2; do as omar bash -c 'flood requests' >"/tmp/flood-r$i.count" & done
wait $(jobs -p | grep -v "^$watcher$" | grep -v "^$heartbeats$") 2>/dev/null
touch /tmp/flood-done
wait $watcher
read -r slowest largest </tmp/watch
connections=$(cat /tmp/flood-c*.count | total)
requests=$(cat /tmp/flood-r*.count | total)
echo "      omar sent $connections connections and $requests requests in ${flood_seconds} s;" \
  "mara's slowest ping ${slowest} ms, the daemon at most ${largest} KiB"
check "mara's ping answered within $((2 * slowdown)) s throughout" yes \
  "$([ "$slowest" -lt $((2000 * slowdown)) ] && echo yes)"
check "the daemon lives on" "$daemon" "$(daemon_pid)"

# Once a window of the flood has ended, the next watchdog tick (every 5 s)
# tells what it held back: within 15 s of the flood's end for the last.
summaries_of() { record | sed -n "s/^… and \([0-9,]*\) more $1 of uid 502 in the last 10 s$/\1/p" | tr -d ,; }
tally() {
  refused_lines=$(record | grep -c '^Refused a connection uid=502 ')
  request_lines=$(record | grep -c '^Request stop failed action=stop uid=502 ')
  held_connections=$(summaries_of "refused connections" | total)
  held_requests=$(summaries_of "records of requests" | total)
  [ $((refused_lines + ${held_connections:-0})) -eq "$connections" ] &&
    [ $((request_lines + ${held_requests:-0})) -eq "$requests" ]
}
wait_for $((20 * slowdown)) tally
tally
echo "      the record: $refused_lines refusals and $request_lines requests of omar's, and summaries of" \
  "${held_connections:-0} and ${held_requests:-0} more"
windows=$(((flood_seconds + 9) / 10 + 1))
check "at most 20 lines of refused connections in each of at most $windows windows" yes \
  "$([ "$refused_lines" -le $((20 * windows)) ] && echo yes)"
check "at most 20 lines of refused requests in each of at most $windows windows" yes \
  "$([ "$request_lines" -le $((20 * windows)) ] && echo yes)"
check "every refused connection is a line or counted in a summary" "$connections" \
  "$((refused_lines + ${held_connections:-0}))"
check "every refused request is a line or counted in a summary" "$requests" \
  "$((request_lines + ${held_requests:-0}))"
check "mara's connection still runs" true "$(request mara '{"action":"ping"}' | jq -r .running)"
kill "$heartbeats"
finish
