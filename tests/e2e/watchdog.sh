#!/bin/bash
# A client that goes silent has its core stopped after 30 to 35 seconds.
source /desktop/lib.sh

register
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# The heartbeat is taken while "start" is handled: after asked, before answered.
asked=$(now_ms)
check_reply "start" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'
answered=$(now_ms)
running() { [ "$(request mara '{"action":"ping"}' | jq -r .running)" = true ]; }
stopped() { ! running; }
wait_for 40 stopped
seen=$(now_ms)
# The tick that finds the heartbeat over 30 s old comes within 5 s of that;
# the stop itself and the polling add up to a second (more when sanitized).
earliest=$((seen - answered)) latest=$((seen - asked))
check "stopped after 30 to 35 s (took ${earliest} to ${latest} ms)" "yes" \
  "$([ $latest -gt 30000 ] && [ $earliest -le $((35000 + 1000 * slowdown)) ] && echo yes || echo no)"
check "the DNS is back" "There aren't any DNS Servers set on Wi-Fi." "$(dns_servers)"
check "ownership ended" "true" "$(request omar '{"action":"ping"}' | jq -r .ok)"
finish
