#!/bin/bash
# The whole road of a typical request, played as the desktop application
# would: install, start a TUN connection, switch to another under protection,
# stop, uninstall. Prints every request and reply, and the routing table and
# DNS servers at the moments that matter.
source /desktop/lib.sh

bold=$'\e[1m'
plain=$'\e[0m'
step() { printf '\n%s== %s%s\n' "$bold" "$1" "$plain"; }
show() {
  local json=$1 shown
  shown=$(printf '%s' "$json" | jq -c 'if .config then .config = (.config | fromjson | "<configuration: \(keys | join(", "))>") else . end' 2>/dev/null || printf '%s' "$json")
  printf '%s→ %s%s\n' "$bold" "$shown" "$plain"
  send mara "$json"
  printf '← %s\n' "${reply%$'\n'}"
}
routes() {
  printf '   blackholes: %s\n' "$(blackholes | paste -sd' ' -)"
  printf '   takeover routes on: %s\n' "$(takeover_devices | paste -sd' ' -)"
  printf '   1.1.1.1 goes %s\n' "$(ip route get 1.1.1.1 2>/dev/null | head -n1 | grep -o 'dev [a-z0-9]*' || echo 'nowhere: dropped')"
}
dns() { printf '   DNS servers of Wi-Fi: %s\n' "$(dns_servers)"; }

step "The user's network before anything runs"
/usr/sbin/networksetup -setdnsservers Wi-Fi 9.9.9.9
/usr/sbin/netstat -rn -f inet
dns

step "Install the privileged service (one administrator prompt)"
show '{"action":"register"}'
printf '   the prompt said: %s\n' "$(tail -n 1 "$authorization/prompts" | jq -r .prompt)"
show '{"action":"service-status"}'

step "Start a TUN connection"
show "$(start_request "$(tun_config)")"
show '{"action":"heartbeat"}'
show '{"action":"finish-switch"}'
show '{"action":"tun-device"}'
routes
dns

step "Switch to a second TUN connection: traffic is held until it has taken over"
show "$(start_request "$(tun_config '{"ipv6":false,"ruvo-test":{"route-delay-ms":800}}')")"
show '{"action":"ping"}'
routes
/usr/sbin/netstat -rn -f inet
show '{"action":"finish-switch"}'
routes

step "The core's recent output"
send mara '{"action":"logs"}'
printf '%s\n' "$reply" | jq -r .logs | sed 's/^/   /'

step "Stop: routes and DNS come back exactly as they were"
show '{"action":"stop"}'
routes
dns
/usr/sbin/netstat -rn -f inet

step "Uninstall"
show '{"action":"unregister"}'
show '{"action":"service-status"}'
