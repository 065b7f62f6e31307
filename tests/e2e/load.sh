#!/bin/bash
# Load: 32 connections of the tool's user, each sending ping, logs, heartbeat
# and startup-error in a row for 30 s, while the core prints 10,000 lines a
# second. Every request is answered in order, the log stays bounded, and the
# daemon's memory stays flat.
source /desktop/lib.sh

socket=/var/run/xpc/$label
clients=32
seconds=${LOAD_SECONDS:-30}

in_tool() {
  local user=$1
  shift
  as "$user" env FRAME_CLIENT_IN_TOOL=1 LD_PRELOAD=/tools/libframe_client_in_tool.so "$tool" "$@"
}

register
daemon=$(daemon_pid)
# Ten lines every millisecond, for longer than the load lasts.
text=$(printf 'ruvo: load line %s\n' 1 2 3 4 5 6 7 8 9)$'\n'"ruvo: load line 10"
config=$(plain_config | jq -c --arg text "$text" \
  '. + {"ruvo-test": {repeat: {text: $text, count: 40000, "interval-ms": 1}}}')
check_reply "start a core that prints 10,000 lines a second" mara "$(start_request "$config")" '{"ok":true,"running":true}'

rss() { awk '/^VmRSS/ {print $2}' "/proc/$daemon/status"; }
( for second in $(seq $((seconds + 2))); do echo "$second $(rss)"; sleep 1; done ) >/tmp/rss &
sampler=$!
started=$(date +%s%N)
for client in $(seq "$clients"); do
  in_tool mara "$socket" load "$seconds" '{"action":"ping"}' '{"action":"logs"}' \
    '{"action":"heartbeat"}' '{"action":"startup-error"}' >"/tmp/load.$client" 2>"/tmp/load.$client.err" &
done
wait_for $((seconds + 20 * slowdown)) bash -c "[ \$(cat /tmp/load.* 2>/dev/null | grep -c '^requests') -eq $clients ]"
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
wait "$sampler"

summary=$(cat /tmp/load.[0-9]* | awk '$1 == "requests" {n++; r += $2; m += $4; e += $6; if ($8 > l) l = $8; if ($10 > t) t = $10}
  END {printf "%d %d %d %d %d %.0f", n, r, m, e, l, t}')
read -r finished requests mismatches errors max_lines max_latency <<<"$summary"
check "every client finished" "$clients" "$finished"
check "every request answered, none dropped" "0" "$errors"
check "every reply matches its request, in order" "0" "$mismatches"
check "the logs reply never holds more than 2000 lines" "yes" "$([ "$max_lines" -le 2000 ] && echo yes || echo "no: $max_lines")"
check "the log was full at times (the core really printed)" "2000" "$max_lines"
check "the daemon still answers" "true" "$(request mara '{"action":"ping"}' | jq -r .ok)"
check "the same daemon throughout" "$daemon" "$(daemon_pid)"

# Flat: after the first five seconds the resident size grows by no more
# than 2 MiB.
settled=$(awk '$1 == 5 {print $2}' /tmp/rss)
peak=$(awk '$2 > p {p = $2} END {print p}' /tmp/rss)
late_peak=$(awk '$1 > 5 && $2 > p {p = $2} END {print p}' /tmp/rss)
check_memory "the daemon's memory is flat after the first seconds" "yes" \
  "$([ $((late_peak - settled)) -le 2048 ] && echo yes || echo "no: $(paste -sd' ' /tmp/rss)")"

# Bounded: admitting a connection costs the daemon no more than a bounded
# amount, whatever the client's executable weighs.
check_memory "the daemon's peak resident memory stays under 128 MiB" "yes" \
  "$([ "$peak" -le 131072 ] && echo yes || echo "no: $peak kB")"

echo "      $requests requests in ${elapsed_ms} ms by $clients connections: $((requests * 1000 / elapsed_ms)) requests a second"
echo "      resident kB each second: $(cut -d" " -f2 /tmp/rss | paste -sd" ")"
echo "      slowest round of four requests: ${max_latency} ms; daemon resident: ${settled} kB at 5 s, peak ${peak} kB"
request mara '{"action":"stop"}' >/dev/null
finish
