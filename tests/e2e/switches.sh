#!/bin/bash
# The switch sequences, with the kernel's routing table and the DNS servers
# checked at every step: the four blackholes exactly while protection is in
# force, the takeover routes on one utun device, the user's DNS back after.
source /desktop/lib.sh

all_four=$'0.0.0.0/1\n128.0.0.0/1\n::/1\n8000::/1'
dropped() { ! ip route get 1.1.1.1 >/dev/null 2>&1; }
via() { ip route get "$1" 2>/dev/null | grep -o 'dev [a-z0-9]*' | cut -d' ' -f2; }

register
/usr/sbin/networksetup -setdnsservers Wi-Fi 9.9.9.9 149.112.112.112

# A TUN core takes over routes and DNS.
check_reply "start a TUN core" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'
check "no protection for a first start" "" "$(blackholes)"
check_reply "finish-switch" mara '{"action":"finish-switch"}' '{"ok":true,"running":true}'
check "takeover on one device" "utun0" "$(takeover_devices)"
check "traffic goes into the tunnel" "utun0" "$(via 1.1.1.1)"
check "DNS taken over" "1.1.1.1 8.8.8.8" "$(dns_servers)"
check_reply "tun-device" mara '{"action":"tun-device"}' '{"ok":true,"device":"utun0"}'

# Service core to service core: start holds traffic until finish-switch.
check_reply "start the next TUN core" mara "$(start_request "$(tun_config '{"ipv6":false}')")" \
  '{"ok":true,"running":true}'
check "blackholes held during the switch" "$all_four" "$(blackholes)"
check "ping reports the protection" "true" "$(request mara '{"action":"ping"}' | jq -r .switchProtection)"
check_reply "finish-switch confirms the takeover" mara '{"action":"finish-switch"}' '{"ok":true,"running":true}'
check "blackholes gone after the switch" "" "$(blackholes)"
check "takeover on one device" "utun0" "$(takeover_devices)"

# Old core stopped first.
check_reply "stop-for-switch" mara '{"action":"stop-for-switch"}' \
  '{"ok":true,"running":false,"switchProtection":true}'
check "blackholes held" "$all_four" "$(blackholes)"
check "traffic is dropped, not leaked" "yes" "$(dropped && echo yes || echo no)"
check "DNS still taken over" "1.1.1.1 8.8.8.8" "$(dns_servers)"
check_reply "start after stop-for-switch" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'
check_reply "finish-switch" mara '{"action":"finish-switch"}' '{"ok":true,"running":true}'
check "blackholes gone" "" "$(blackholes)"

# A core whose routes come late: finish-switch waits for them.
check_reply "start a slow TUN core" mara "$(start_request "$(tun_config '{"ruvo-test":{"route-delay-ms":1000}}')")" \
  '{"ok":true,"running":true}'
check_reply "finish-switch waits for the routes" mara '{"action":"finish-switch"}' '{"ok":true,"running":true}'
check "blackholes gone" "" "$(blackholes)"

# A core that never completes its takeover: protection stays.
check_reply "start an incomplete TUN core" mara \
  "$(start_request "$(tun_config '{"ruvo-test":{"omit-routes":["64.0.0.0/3"]}}')")" '{"ok":true,"running":true}'
check_reply "finish-switch refuses" mara '{"action":"finish-switch"}' \
  '{"ok":false,"error":"TUN 接管路由尚未完整建立，已保留切换保护"}'
check "protection stays" "$all_four" "$(blackholes)"
check_reply "a core on two devices" mara \
  "$(start_request "$(tun_config '{"ruvo-test":{"second-device-routes":["2.0.0.0/8"]}}')")" '{"ok":true,"running":true}'
check_reply "finish-switch refuses" mara '{"action":"finish-switch"}' \
  '{"ok":false,"error":"TUN 接管接口不一致，已保留切换保护"}'
check_reply "stop releases the protection" mara '{"action":"stop"}' '{"ok":true,"running":false}'
check "blackholes gone" "" "$(blackholes)"
check "the user's DNS is back" "9.9.9.9 149.112.112.112" "$(dns_servers)"

# Service core to a core outside the service.
check_reply "start" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'
check_reply "stop-for-switch" mara '{"action":"stop-for-switch"}' \
  '{"ok":true,"running":false,"switchProtection":true}'
check_reply "finish-switch-local" mara '{"action":"finish-switch-local"}' '{"ok":true}'
check "blackholes gone" "" "$(blackholes)"
check "the user's DNS is back" "9.9.9.9 149.112.112.112" "$(dns_servers)"
check "ownership ended" "$(request omar '{"action":"ping"}' | jq -r .ok)" "true"

# An empty original comes back empty; servers the user changes stay theirs.
/usr/sbin/networksetup -setdnsservers Wi-Fi Empty
check_reply "start" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'
check "DNS taken over" "1.1.1.1 8.8.8.8" "$(dns_servers)"
check_reply "stop" mara '{"action":"stop"}' '{"ok":true,"running":false}'
check "no servers, as before" "There aren't any DNS Servers set on Wi-Fi." "$(dns_servers)"
check_reply "start" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'
/usr/sbin/networksetup -setdnsservers Wi-Fi 4.4.4.4
check_reply "stop" mara '{"action":"stop"}' '{"ok":true,"running":false}'
check "the user's own change stays" "4.4.4.4" "$(dns_servers)"
check "no journal left" "" "$(ls "$state" | grep -E 'switch-routes|dns-recovery')"

# A switch between two TUN cores on the same service keeps the DNS takeover.
# The user's resolver is on en0's own subnet, reached by its on-link route,
# which the blackholes do not cover: were the user's servers given back
# during the switch, it would be asked in the clear. Nothing of the DNS is
# run from the replacing start to finish-switch's reply (the trace of the
# Mac's commands): no networksetup, no cache flush, no signal to the
# resolver; and the preferences, read every millisecond, hold the takeover
# throughout. The switch runs what its protection needs and no more: the
# blackholes looked at, laid and confirmed, the takeover's two tables, the
# blackholes released on their word.
resolver=192.168.1.53
/usr/sbin/networksetup -setdnsservers Wi-Fi $resolver
check_reply "one service: start" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'
check_reply "one service: finish-switch" mara '{"action":"finish-switch"}' '{"ok":true,"running":true}'
check "one service: DNS taken over" "1.1.1.1 8.8.8.8" "$(dns_servers)"
cat >/tmp/dns_poller.py <<'EOF'
import os, plistlib, sys, time
stop, ready = sys.argv[1], sys.argv[2]
path = "/Library/Preferences/SystemConfiguration/preferences.plist"
seen = {}
while not os.path.exists(stop):
    try:
        with open(path, "rb") as f:
            services = plistlib.load(f)["NetworkServices"].values()
    except Exception:
        continue
    for service in services:
        if service.get("UserDefinedName") == "Wi-Fi":
            servers = " ".join(service.get("DNS", {}).get("ServerAddresses", [])) or "none"
            seen[servers] = seen.get(servers, 0) + 1
    open(ready, "a").close()
    time.sleep(0.001)
for servers, reads in seen.items():
    print(f"{servers}|{reads}")
EOF
rm -f /tmp/poll-stop /tmp/poll-ready
python3 /tmp/dns_poller.py /tmp/poll-stop /tmp/poll-ready >/tmp/poll-seen &
poller=$!
wait_for 5 test -e /tmp/poll-ready
trace_commands
check_reply "one service: the replacing start" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'
check "one service: the resolver is reached on en0 past the blackholes" "en0|$all_four" "$(via $resolver)|$(blackholes)"
check_reply "one service: finish-switch" mara '{"action":"finish-switch"}' '{"ok":true,"running":true}'
ran=$(traced_commands | cut -d'|' -f1)
stop_tracing
touch /tmp/poll-stop
wait $poller
check "one service: no DNS command ran in the switch" "" \
  "$(grep -vE '^(route (get|add|delete)|netstat)$' <<<"$ran" | sort | uniq -c | awk '{ $1 = $1; print }' | paste -sd,)"
# The takeover is looked for again, both tables each time, if the first
# look came before the new core's routes.
netstats=$(grep -c '^netstat$' <<<"$ran")
check "one service: what protection needs and no more" "4 route add|4 route delete|8 route get|tables in pairs" \
  "$(grep '^route' <<<"$ran" | sort | uniq -c | awk '{ print $1 " " $2 " " $3 }' | paste -sd'|')|$(
    [ "$netstats" -gt 0 ] && [ $((netstats % 2)) -eq 0 ] && echo "tables in pairs" || echo "$netstats netstat")"
check "one service: the preferences held the takeover throughout ($(cut -d'|' -f2 /tmp/poll-seen | paste -sd+) reads)" \
  "1.1.1.1 8.8.8.8" "$(cut -d'|' -f1 /tmp/poll-seen | sort | paste -sd,)"
check_reply "one service: stop" mara '{"action":"stop"}' '{"ok":true,"running":false}'
check "one service: the user's resolver is back" "$resolver" "$(dns_servers)"
finish
