#!/bin/bash
# A core whose output is shaped to hurt the daemon: lines of a megabyte,
# invalid UTF-8 without line feeds (each byte decodes to three), characters
# of thousands of combining marks, control characters (six bytes each in
# JSON). While each floods, "logs" and "startup-error" are answered in well
# under a second, the logs reply arrives and holds at most 2 MiB of text,
# and the daemon's memory stays bounded; the same daemon serves throughout.
source /desktop/lib.sh

register
daemon=$(daemon_pid)

rss() { awk '/^VmRSS/ {print $2}' "/proc/$daemon/status"; }
# A request by the tool, timed: the reply in $reply, the milliseconds in $elapsed.
timed() {
  local started=$(date +%s%N)
  send mara "$1"
  elapsed=$((($(date +%s%N) - started) / 1000000))
}

# name|flood: the core's "ruvo-test" member
floods=$(cat <<'EOF'
lines of 1,000,000 bytes|{"line-bytes": 1000000, "count": 300, "text": "error: "}
lines of 100,000 bytes|{"line-bytes": 100000, "count": 1000, "text": "Failed! ", "stream": "stderr"}
lines just over 64 KiB|{"line-bytes": 65537, "count": 2000, "text": "fatal "}
invalid UTF-8 without line feeds|{"line-bytes": 1000000, "count": 300, "text": "invalid-utf8", "newline": false}
invalid UTF-8 in lines of 3,000 bytes|{"line-bytes": 3000, "count": 20000, "text": "invalid-utf8"}
a letter and 500,000 combining marks a line|{"line-bytes": 1000001, "count": 100, "text": "combining"}
a letter and 30,000 combining marks a line|{"line-bytes": 60001, "count": 2000, "text": "combining", "stream": "stderr"}
control characters without line feeds|{"line-bytes": 1000000, "count": 100, "text": "\u0001", "newline": false}
EOF
)

worst_logs=0 worst_errors=0 worst_daemon_side=0 peak_rss=0
while IFS='|' read -r name flood; do
  # The sanitized core writes and the sanitized daemon reads several times
  # slower: a tenth of the lines still overflows the log many times over.
  if sanitized; then flood=$(jq -c '.count = ([.count / 10 | floor, 10] | max)' <<<"$flood"); fi
  config=$(plain_config | jq -c --argjson flood "$flood" '. + {"ruvo-test": {flood: $flood}}')
  check_reply "$name: the core starts" mara "$(start_request "$config")" '{"ok":true,"running":true}'

  slowest_logs=0 slowest_errors=0 slowest_ping=0 largest=0 longest_line=0 answered=yes rounds=0 done=no
  deadline=$((SECONDS + 120))
  while [ $SECONDS -lt $deadline ]; do
    rounds=$((rounds + 1))
    timed '{"action":"ping"}'
    ping=$elapsed
    [ "$ping" -gt "$slowest_ping" ] && slowest_ping=$ping
    timed '{"action":"logs"}'
    [ "$elapsed" -gt "$slowest_logs" ] && slowest_logs=$elapsed
    # What the daemon adds to a ping's round trip: finding the text, sending it.
    [ $((elapsed - ping)) -gt "$worst_daemon_side" ] && worst_daemon_side=$((elapsed - ping))
    printf '%s' "$reply" | jq -j .logs >/tmp/logs 2>/dev/null
    [ "$(printf '%s' "$reply" | jq -r .ok 2>/dev/null)" = true ] || answered="no: ${reply:0:200}"
    size=$(wc -c </tmp/logs)
    [ "$size" -gt "$largest" ] && largest=$size
    line=$(LC_ALL=C awk '{ if (length($0) > m) m = length($0) } END { print m + 0 }' /tmp/logs)
    [ "$line" -gt "$longest_line" ] && longest_line=$line
    timed '{"action":"startup-error"}'
    [ "$elapsed" -gt "$slowest_errors" ] && slowest_errors=$elapsed
    [ "$(printf '%s' "$reply" | jq -r .ok 2>/dev/null)" = true ] || answered="no: ${reply:0:200}"
    resident=$(rss)
    [ "$resident" -gt "$peak_rss" ] && peak_rss=$resident
    # The newest text is kept: the core's last line ends the reply once it is done.
    if [ "$(tail -c 16 /tmp/logs)" = "ruvo: flood done" ]; then done=yes; break; fi
  done
  check "$name: the core's last line ends the logs reply" "yes" "$done"
  check "$name: logs and startup-error answered (ok true)" "yes" "$answered"
  check "$name: logs and startup-error answered in under $slowdown s (slowest of $rounds rounds)" "yes" \
    "$([ "$slowest_logs" -lt $((1000 * slowdown)) ] && [ "$slowest_errors" -lt $((1000 * slowdown)) ] && echo yes ||
      echo "no: logs $slowest_logs ms, startup-error $slowest_errors ms")"
  check "$name: the logs reply holds at most 2 MiB" "yes" \
    "$([ "$largest" -le 2097152 ] && echo yes || echo "no: $largest bytes")"
  check "$name: no line kept longer than 64 KiB" "yes" \
    "$([ "$longest_line" -le 65536 ] && echo yes || echo "no: $longest_line bytes")"
  echo "      slowest round trips: logs $slowest_logs ms, startup-error $slowest_errors ms, ping $slowest_ping ms;" \
    "largest logs text $largest bytes; daemon resident now $(rss) kB"
  [ "$slowest_logs" -gt "$worst_logs" ] && worst_logs=$slowest_logs
  [ "$slowest_errors" -gt "$worst_errors" ] && worst_errors=$slowest_errors
done <<<"$floods"

check_memory "the daemon's resident memory stayed under 64 MiB" "yes" \
  "$([ "$peak_rss" -lt 65536 ] && echo yes || echo "no: $peak_rss kB")"
check "the same daemon throughout" "$daemon" "$(daemon_pid)"
check_reply "the core stops" mara '{"action":"stop"}' '{"ok":true,"running":false}'
echo "      slowest of all: logs $worst_logs ms, startup-error $worst_errors ms;" \
  "a logs round trip beyond the ping before it at most $worst_daemon_side ms; daemon peak resident $peak_rss kB"
finish
