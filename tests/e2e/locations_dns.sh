#!/bin/bash
# A takeover on Automatic's Wi-Fi, a switch to Home, whose service is also
# called Wi-Fi, and back, with the daemon running a TUN core, holding switch
# protection, or down at each switch. No command ever runs on Automatic's
# Wi-Fi while Home is current: its takeover is kept aside, untouched, and
# given back once Automatic is current again. Home's Wi-Fi is taken over
# meanwhile only while a core runs there, and given back by the same rule.
# In the end each location's services hold their users' own servers.
source /e2e/locations_lib.sh

tun_up() { check_reply "$1: TUN up" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'; }
journal_names() { [ "$(recorded .serviceID)" = "$1" ]; }
automatic_back() { [ "$(dns_servers Wi-Fi)" = "$user_dns" ] && [ -z "$(kept_aside)" ]; }
check_end() {
  check "$1: each location's services hold their own servers" "$own" "$(everywhere)"
  check "$1: no journal" "" "$(journals)"
}

prepare_locations

# Running: the tick that finds Home current keeps Automatic's takeover aside
# and takes over Home's Wi-Fi; back at Automatic the next does the reverse.
name="running"
mark
tun_up "$name"
switch_to Home
wait_for 11 journal_names "$home_id"
check "$name: at Home, Home's Wi-Fi is taken over" "$takeover|$home_id" "$(dns_servers Wi-Fi)|$(recorded .serviceID)"
check "$name: Automatic's takeover is kept aside, untouched" \
  "Automatic: Ethernet= Wi-Fi=$takeover | Home: Ethernet= Wi-Fi=$takeover|$automatic_id" \
  "$(everywhere)|$(jq -r .serviceID "$state/$(kept_aside)")"
check "$name: the record tells it" 1 "$(recorded_lines "Kept aside the DNS takeover of a network service of another location, untouched: it is given back once that location is current again service=Wi-Fi location=Automatic")"
switch_to Automatic
wait_for 11 journal_names "$automatic_id"
check "$name: back at Automatic, its Wi-Fi is taken over again, Home's kept aside" \
  "Automatic: Ethernet= Wi-Fi=$takeover | Home: Ethernet= Wi-Fi=$takeover|$home_id" \
  "$(everywhere)|$(jq -r .serviceID "$state/$(kept_aside)")"
check "$name: the core kept running" true "$(request mara '{"action":"ping"}' | jq -r .running)"
check_reply "$name: stop" mara '{"action":"stop"}' '{"ok":true,"running":false}'
check "$name: the stop gives Automatic's Wi-Fi its servers back" "$user_dns" "$(dns_servers Wi-Fi)"
switch_to Home
wait_for 11 nothing_aside
check "$name: at Home with no core, a tick gives Home's Wi-Fi its servers back" "$home_dns|" \
  "$(dns_servers Wi-Fi)|$(kept_aside)"
switch_to Automatic
check_end "$name"

# Protecting: a tick keeps the switch's takeover while protection holds; the
# stop at Home keeps it aside without a command, as it would after the
# watchdog's stop; back at Automatic a tick gives it back.
name="protecting"
mark
tun_up "$name"
check_reply "$name: stop-for-switch" mara '{"action":"stop-for-switch"}' \
  '{"ok":true,"running":false,"switchProtection":true}'
switch_to Home
sleep 6
check "$name: a tick at Home keeps the journal and touches no service" \
  "$automatic_id|Automatic: Ethernet= Wi-Fi=$takeover | Home: Ethernet= Wi-Fi=$home_dns" \
  "$(recorded .serviceID)|$(everywhere)"
check_reply "$name: stop at Home" mara '{"action":"stop"}' '{"ok":true,"running":false}'
check "$name: Home's Wi-Fi untouched, Automatic's kept aside" \
  "$home_dns|Automatic: Ethernet= Wi-Fi=$takeover | Home: Ethernet= Wi-Fi=$home_dns|$automatic_id" \
  "$(dns_servers Wi-Fi)|$(everywhere)|$(jq -r .serviceID "$state/$(kept_aside)")"
switch_to Automatic
wait_for 11 automatic_back
check "$name: back at Automatic, a tick gives its Wi-Fi its servers back" "$user_dns|" \
  "$(dns_servers Wi-Fi)|$(kept_aside)"
check "$name: the record tells it" 1 "$(recorded_lines "Gave a network service its own DNS servers back: its location is current again service=Wi-Fi location=Automatic")"
check_end "$name"

# Down at each switch: the relaunch at Home keeps the takeover aside, the
# relaunch back at Automatic gives it back.
name="down"
tun_up "$name"
while_down switch_to Home
check "$name: the relaunch at Home keeps Automatic's takeover aside, Home's Wi-Fi untouched" \
  "$home_dns|Automatic: Ethernet= Wi-Fi=$takeover | Home: Ethernet= Wi-Fi=$home_dns||$automatic_id" \
  "$(dns_servers Wi-Fi)|$(everywhere)|$(journals | grep -v other-location)|$(jq -r .serviceID "$state/$(kept_aside)")"
while_down switch_to Automatic
check "$name: the relaunch at Automatic gives its Wi-Fi its servers back" "$user_dns|" "$(dns_servers Wi-Fi)|$(kept_aside)"
check_end "$name"

# The user sets Automatic's servers before the daemon is back there: they
# stay as the user set them.
name="changed by the user"
mark
tun_up "$name"
while_down switch_to Home
daemon=$(daemon_pid)
kill -STOP "$daemon"
switch_to Automatic
/usr/sbin/networksetup -setdnsservers Wi-Fi 5.5.5.5
kill -CONT "$daemon"
wait_for 11 nothing_aside
check "$name: a tick leaves the user's servers" "5.5.5.5|" "$(dns_servers Wi-Fi)|$(kept_aside)"
check "$name: the record tells it" 1 "$(recorded_lines "Left the DNS servers of a network service whose location is current again as they are: they were changed since the takeover service=Wi-Fi location=Automatic")"
/usr/sbin/networksetup -setdnsservers Wi-Fi "$user_dns"
check_end "$name"

check_recovered "locations"
finish
