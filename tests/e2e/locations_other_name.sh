#!/bin/bash
# Home's Wi-Fi is called "Home Wi-Fi": a TUN start at Home, after a takeover
# of Automatic's Wi-Fi left running, held by switch protection or left by a
# daemon that was down at the switch, takes over Home Wi-Fi; Automatic's
# takeover is kept aside without a command, under a name that Home does not
# know, and given back once Automatic is current again.
source /e2e/locations_lib.sh

tun_up() { check_reply "$1" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'; }
automatic_back() { [ "$(dns_servers Wi-Fi)" = "$user_dns" ] && nothing_aside; }

left_running() { switch_to Home; }
protecting() {
  check_reply "$name: stop-for-switch" mara '{"action":"stop-for-switch"}' \
    '{"ok":true,"running":false,"switchProtection":true}'
  switch_to Home
}
down() { while_down switch_to Home; }

prepare_locations "Home Wi-Fi"
for how in left_running protecting down; do
  name=${how//_/ }
  tun_up "$name: TUN up at Automatic"
  $how
  tun_up "$name: TUN start at Home"
  [ $how != protecting ] ||
    check_reply "$name: finish-switch" mara '{"action":"finish-switch"}' '{"ok":true,"running":true}'
  check "$name: Home Wi-Fi taken over, Automatic's takeover kept aside" \
    "$takeover|$home_id|Automatic: Ethernet= Wi-Fi=$takeover | Home: Ethernet= Home Wi-Fi=$takeover|$automatic_id" \
    "$(dns_servers "Home Wi-Fi")|$(recorded .serviceID)|$(everywhere)|$(jq -r .serviceID "$state/$(kept_aside)")"
  check_reply "$name: stop at Home" mara '{"action":"stop"}' '{"ok":true,"running":false}'
  check "$name: Home Wi-Fi has its own servers" "$home_dns" "$(dns_servers "Home Wi-Fi")"
  switch_to Automatic
  wait_for 11 automatic_back
  check "$name: back at Automatic, a tick gives its Wi-Fi its servers back" "$user_dns|" \
    "$(dns_servers Wi-Fi)|$(kept_aside)"
  check "$name: each location's services hold their own servers" "$own" "$(everywhere)"
  check "$name: no journal" "" "$(journals)"
done

check_recovered "locations"
finish
