#!/bin/bash
# A client that goes silent has its core stopped after 30 to 35 seconds.
source /desktop/lib.sh

register
check_reply "start" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'
started=$SECONDS
running() { [ "$(request mara '{"action":"ping"}' | jq -r .running)" = true ]; }
stopped() { ! running; }
wait_for 40 stopped
took=$((SECONDS - started))
check "stopped after 30 to 35 s (took ${took} s)" "yes" "$([ $took -ge 30 ] && [ $took -le 36 ] && echo yes || echo no)"
check "the DNS is back" "There aren't any DNS Servers set on Wi-Fi." "$(dns_servers)"
check "ownership ended" "true" "$(request omar '{"action":"ping"}' | jq -r .ok)"
finish
