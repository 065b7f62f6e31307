#!/bin/bash
# The DNS takeover knows its service by identifier: a service renamed, or two
# trading names, while the daemon runs, while it holds protection across a
# relaunch, or while it is down (frozen, changed, killed, relaunched by
# launchd), gets its own servers back, and no other service gets them. A
# service that is removed takes its servers with it: the new primary keeps
# its own, even when they are the takeover servers. Killed across the
# journal's rewrite under a new name, or in the move that follows, the
# relaunched daemon still puts every service's servers back.
source /e2e/crash_point_lib.sh

ethernet_dns=192.168.50.1
takeover="1.1.1.1 8.8.8.8"
journal=$state/dns-recovery.json
sim_network=/usr/local/sbin/sim-network

recorded() { [ -f "$journal" ] && jq -r "$1" "$journal"; }
records_service() { [ "$(recorded .service)" = "$1" ]; }
# Every service and its servers: "Ethernet=192.168.50.1|Wi-Fi=9.9.9.9".
all_servers() {
  /usr/sbin/networksetup -listnetworkserviceorder | sed -n 's/^([0-9]*) //p' | sort | while read -r name; do
    echo "$name=$(dns_servers "$name")"
  done | paste -sd '|'
}
moved_to() { [ "$(dns_servers "$1")" = "$takeover" ] && records_service "$1"; }
tun_up() { check_reply "$1: TUN up" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'; }
stop_and_check() {
  check_reply "$1: stop" mara '{"action":"stop"}' '{"ok":true,"running":false}'
  check "$1: every service holds its user's servers" "$2" "$(all_servers)"
  check "$1: no journal" "" "$(journals)"
}

prepare_mac
/usr/sbin/networksetup -setdnsservers Ethernet "$ethernet_dns"
ours="Ethernet=$ethernet_dns|Wi-Fi=$user_dns"

tun_up "journal"
wifi_id=$(recorded .serviceID)
check "journal: it names Wi-Fi by its key in the preferences" "3F9A1C52-7D4E-4B8A-9E21-0C5D6B7A8F13" "$wifi_id"
check "journal: the four members" "original owned service serviceID" "$(recorded 'keys_unsorted | sort | join(" ")')"
check_reply "journal: stop" mara '{"action":"stop"}' '{"ok":true,"running":false}'

# Protection held across a relaunch keeps the journal for as long as it
# holds; Wi-Fi renamed meanwhile gets its servers back at the stop.
name="rename while held"
tun_up "$name"
check_reply "$name: stop-for-switch" mara '{"action":"stop-for-switch"}' \
  '{"ok":true,"running":false,"switchProtection":true}'
while_down true
check "$name: the relaunch keeps protection and the journal" "true|Wi-Fi" \
  "$(protection_reported)|$(recorded .service)"
$sim_network rename Wi-Fi "Home Wi-Fi"
sleep 6
check "$name: a tick restores nothing while protection holds" "$takeover" "$(dns_servers "Home Wi-Fi")"
stop_and_check "$name" "Ethernet=$ethernet_dns|Home Wi-Fi=$user_dns"
$sim_network rename "Home Wi-Fi" Wi-Fi

# Renamed while the daemon is down: the relaunch restores it under its new name.
name="rename while down"
tun_up "$name"
while_down $sim_network rename Wi-Fi "Home Wi-Fi"
check "$name: the relaunch gave Home Wi-Fi its servers back" "Ethernet=$ethernet_dns|Home Wi-Fi=$user_dns" \
  "$(all_servers)"
check "$name: and removed the journal" "" "$(journals)"
tun_up "$name: the next start"
check "$name: it took over the renamed service" "Home Wi-Fi|$wifi_id" "$(recorded .service)|$(recorded .serviceID)"
stop_and_check "$name" "Ethernet=$ethernet_dns|Home Wi-Fi=$user_dns"
$sim_network rename "Home Wi-Fi" Wi-Fi

# Wi-Fi and Ethernet trade names; Ethernet's own servers are the takeover
# servers, so a restore by name would give the other service Wi-Fi's.
name="swap while down"
/usr/sbin/networksetup -setdnsservers Ethernet 1.1.1.1 8.8.8.8
tun_up "$name"
while_down $sim_network swap Wi-Fi Ethernet
check "$name: the service taken over, now Ethernet, has its servers back" "Ethernet=$user_dns|Wi-Fi=$takeover" \
  "$(all_servers)"
stop_and_check "$name" "Ethernet=$user_dns|Wi-Fi=$takeover"
$sim_network swap Wi-Fi Ethernet
/usr/sbin/networksetup -setdnsservers Ethernet "$ethernet_dns"

name="swap while running"
tun_up "$name"
$sim_network swap Wi-Fi Ethernet
wait_for 11 records_service Ethernet
check "$name: within 11 s the journal names the service by its new name" "Ethernet|$wifi_id" \
  "$(recorded .service)|$(recorded .serviceID)"
check "$name: no server changed" "Ethernet=$takeover|Wi-Fi=$ethernet_dns" "$(all_servers)"
stop_and_check "$name" "Ethernet=$user_dns|Wi-Fi=$ethernet_dns"
$sim_network swap Wi-Fi Ethernet

# Renamed, then no longer primary: the move restores it under its new name.
name="rename plus another primary"
tun_up "$name"
$sim_network rename Wi-Fi "Home Wi-Fi"
set_primary Ethernet
wait_for 11 moved_to Ethernet
check "$name: the takeover moved to Ethernet, Home Wi-Fi has its own servers" \
  "Ethernet=$takeover|Home Wi-Fi=$user_dns" "$(all_servers)"
stop_and_check "$name" "Ethernet=$ethernet_dns|Home Wi-Fi=$user_dns"
$sim_network rename "Home Wi-Fi" Wi-Fi
set_primary Wi-Fi

# Killed across the rewrite under the new name and in the move after it.
for call in networksetup/getdnsservers:1:before networksetup/setdnsservers:1:after \
  networksetup/setdnsservers:2:before networksetup/setdnsservers:2:after; do
  name=$(point_name "move after a rename" "${call##*:}" "${call%:*}")
  tun_up "$name"
  $sim_network rename Wi-Fi "Home Wi-Fi"
  crash_during "$name" "$call" 1 set_primary Ethernet
  check "$name: every service holds its user's servers" "Ethernet=$ethernet_dns|Home Wi-Fi=$user_dns" \
    "$(all_servers)"
  check "$name: no journal" "" "$(journals)"
  $sim_network rename "Home Wi-Fi" Wi-Fi
  set_primary Wi-Fi
  check_recovered "$name"
done
for when in before after; do
  name="restore after a rename while held: $when networksetup/getdnsservers #1"
  tun_up "$name"
  check_reply "$name: stop-for-switch" mara '{"action":"stop-for-switch"}' \
    '{"ok":true,"running":false,"switchProtection":true}'
  $sim_network rename Wi-Fi "Home Wi-Fi"
  crash_during "$name" "networksetup/getdnsservers:1:$when" 1 ignore_reply mara '{"action":"stop"}'
  check "$name: the relaunch gave Home Wi-Fi its servers back" "Ethernet=$ethernet_dns|Home Wi-Fi=$user_dns" \
    "$(all_servers)"
  check "$name: no journal" "" "$(journals)"
  $sim_network rename "Home Wi-Fi" Wi-Fi
  check_recovered "$name"
done

# Wi-Fi removed: its servers go with it. Ethernet, now primary, has the
# takeover servers as its own and keeps them.
name="removal plus a new primary"
/usr/sbin/networksetup -setdnsservers Ethernet 1.1.1.1 8.8.8.8
tun_up "$name"
$sim_network remove Wi-Fi
set_primary Ethernet
wait_for 11 records_service Ethernet
check "$name: the takeover moved to Ethernet, recording its own servers" "Ethernet|$takeover" \
  "$(recorded .service)|$(recorded '.original | join(" ")')"
stop_and_check "$name" "Ethernet=$takeover"

# Wi-Fi added back is a new service, with no servers yet; removed while the
# daemon is down, its journal is dropped at the relaunch and nothing else
# changes.
name="removal while down"
$sim_network add Wi-Fi en0 >/dev/null
/usr/sbin/networksetup -setdnsservers Wi-Fi "$user_dns"
/usr/sbin/networksetup -setdnsservers Ethernet "$ethernet_dns"
set_primary Wi-Fi
tun_up "$name"
check "$name: the new Wi-Fi is another service" yes "$([ "$(recorded .serviceID)" != "$wifi_id" ] && echo yes)"
while_down sh -c "$sim_network remove Wi-Fi && $sim_network primary Ethernet"
check "$name: the relaunch dropped the journal, Ethernet is untouched" "|Ethernet=$ethernet_dns" \
  "$(journals)|$(all_servers)"
tun_up "$name: the next start"
stop_and_check "$name" "Ethernet=$ethernet_dns"
finish
