#!/bin/bash
# The DNS takeover follows the Mac from one network to another while a TUN
# core runs: Ethernet becomes primary, and within two watchdog periods it
# shows the takeover servers and Wi-Fi its own again. A daemon killed in the
# middle of such a move recovers at its relaunch. A service renamed while
# the daemon runs keeps its takeover under the new name and gets its own
# servers back at the stop (renames, swaps and removals in every state of the
# daemon are in dns_services_change.sh).
source /e2e/crash_point_lib.sh

ethernet_dns=192.168.50.1
takeover="1.1.1.1 8.8.8.8"
journal=$state/dns-recovery.json

recorded_service() { [ -f "$journal" ] && jq -r .service "$journal"; }
recorded_original() { [ -f "$journal" ] && jq -r '.original | join(" ")' "$journal"; }
records_service() { [ "$(recorded_service)" = "$1" ]; }
# Every change of a service's servers ends with the cache flushes, which the
# stand-ins log.
flushes() { wc -l </var/run/sim/commands.log; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
moved_to() {
  local to=$1 from=$2 from_dns=$3
  [ "$(dns_servers "$to")" = "$takeover" ] && [ "$(dns_servers "$from")" = "$from_dns" ]
}

prepare_mac
/usr/sbin/networksetup -setdnsservers Ethernet "$ethernet_dns"

check_reply "TUN up on Wi-Fi" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'
check "Wi-Fi taken over" "$takeover" "$(dns_servers Wi-Fi)"
check "Ethernet untouched" "$ethernet_dns" "$(dns_servers Ethernet)"

began=$(now_ms)
set_primary Ethernet
wait_for 11 moved_to Ethernet Wi-Fi "$user_dns"
took=$(($(now_ms) - began))
check "within 11 s Ethernet is taken over and Wi-Fi has its own servers (took $took ms)" yes \
  "$(moved_to Ethernet Wi-Fi "$user_dns" && [ $took -le 11000 ] && echo yes || echo no)"
check "the journal names Ethernet" Ethernet "$(recorded_service)"
check "the core kept running" true "$(request mara '{"action":"ping"}' | jq -r .running)"
sleep 6
check "a later tick changes nothing" "$takeover|$user_dns" "$(dns_servers Ethernet)|$(dns_servers Wi-Fi)"

check_reply "stop" mara '{"action":"stop"}' '{"ok":true,"running":false}'
check "stop gives Ethernet its own servers back" "$ethernet_dns" "$(dns_servers Ethernet)"
check "and leaves no journal" "" "$(journals)"

# Killed while a move from Ethernet to Wi-Fi restores Ethernet or takes over
# Wi-Fi: the relaunch finds the old record or the new one and resolves it.
for call in networksetup/setdnsservers:1:after networksetup/setdnsservers:2:before \
  networksetup/setdnsservers:2:after; do
  name=$(point_name "move" "${call##*:}" "${call%:*}")
  set_primary Ethernet
  check_reply "$name: TUN up on Ethernet" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'
  crash_during "$name" "$call" 1 set_primary Wi-Fi
  check "$name: Ethernet has its own servers" "$ethernet_dns" "$(dns_servers Ethernet)"
  check "$name: Wi-Fi has its own servers" "$user_dns" "$(dns_servers Wi-Fi)"
  check "$name: no journal" "" "$(journals)"
  check_recovered "$name"
done

# Wi-Fi renamed while TUN runs: the daemon knows the service it took over by
# its identifier, so the journal follows the name and no server changes.
set_primary Wi-Fi
check_reply "rename while running: TUN up on Wi-Fi" mara "$(start_request "$(tun_config)")" \
  '{"ok":true,"running":true}'
flushed=$(flushes)
/usr/local/sbin/sim-network rename Wi-Fi "Wi-Fi 2"
wait_for 11 records_service "Wi-Fi 2"
check "rename while running: within 11 s the journal names Wi-Fi 2" "Wi-Fi 2" "$(recorded_service)"
sleep 6
check "rename while running: the user's servers are still the recorded ones" "$user_dns" "$(recorded_original)"
check "rename while running: Wi-Fi 2 keeps the takeover, no server was set" "$takeover|$flushed" \
  "$(dns_servers "Wi-Fi 2")|$(flushes)"
check_reply "rename while running: stop" mara '{"action":"stop"}' '{"ok":true,"running":false}'
check "rename while running: stop gives Wi-Fi 2 its own servers back" "$user_dns" "$(dns_servers "Wi-Fi 2")"
check "rename while running: no journal" "" "$(journals)"
/usr/local/sbin/sim-network rename "Wi-Fi 2" Wi-Fi

finish
