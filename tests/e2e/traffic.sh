#!/bin/bash
# Traffic through the stand-in core, as the login user sends it: through the
# mixed port by each way it speaks, and in TUN mode through utun0 to the test
# server, held (failing fast) during switch protection and back through the
# new core after. The test server's page names the core's server and the way.
source /desktop/lib.sh

page() { as mara curl -sS --max-time 5 "$@" 2>&1; }
came() { sed -n 's/.*You came through the proxy core, \(server [^,]*, by [^,]*\),.*/\1/p' <<<"$1"; }
proxy_up() { [ -n "$(came "$(page -x http://127.0.0.1:7890 http://test.example/)")" ]; }
tunnel_up() { [ -n "$(came "$(page http://203.0.113.10/)")" ]; }
# A configuration whose one server is the one named.
with_server() { jq -c --arg name "$1" '. + {proxies: [{name: $name, type: "vmess", server: "\($name).example.net", port: 443}]}'; }
milliseconds() { echo $(($(date +%s%N) / 1000000)); }

register

check_reply "start in proxy mode" mara "$(start_request "$(plain_config | with_server tokyo)")" '{"ok":true,"running":true}'
wait_for $((5 * slowdown)) proxy_up
check "HTTP CONNECT reaches the test server" "server tokyo, by HTTP CONNECT" \
  "$(came "$(page -p -x http://127.0.0.1:7890 http://test.example/)")"
check "an absolute-form request too" "server tokyo, by HTTP proxy" \
  "$(came "$(page -x http://127.0.0.1:7890 http://203.0.113.10/)")"
check "SOCKS5 too" "server tokyo, by SOCKS5" "$(came "$(page --socks5-hostname 127.0.0.1:7890 http://test.example/)")"
start=$(milliseconds)
check "a destination beyond the test network is refused" "502" \
  "$(as mara curl -s -o /dev/null -w '%{http_code}' --max-time 5 -x http://127.0.0.1:7890 http://93.184.216.34/)"
check "at once" yes "$([ $(($(milliseconds) - start)) -lt $((1000 * slowdown)) ] && echo yes || echo no)"
check "the core logs each connection with its own time stamp" 1 "$(request mara '{"action":"logs"}' | jq -r .logs |
  grep -cE '^time="[0-9-]{10}T[0-9:]{8}\.[0-9]{3}Z" level=info msg="socks5 127\.0\.0\.1:[0-9]+ to test\.example:80 through tokyo"$')"
check_reply "stop" mara '{"action":"stop"}' '{"ok":true,"running":false}'

check_reply "start in TUN mode" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'
check_reply "finish-switch" mara '{"action":"finish-switch"}' '{"ok":true,"running":true}'
check "ping through utun0" 0 "$(as mara ping -c 1 -W $((2 * slowdown)) 203.0.113.10 >/dev/null 2>&1; echo $?)"
check "curl through utun0" "server tokyo, by TUN utun0" "$(came "$(page http://203.0.113.10/)")"
check "route get names the tunnel" "interface: utun0" "$(/sbin/route -n get 203.0.113.10 | grep -o 'interface: .*')"

check_reply "stop-for-switch" mara '{"action":"stop-for-switch"}' '{"ok":true,"running":false,"switchProtection":true}'
start=$(milliseconds)
held=$(page http://203.0.113.10/)
check "held during the switch: the request fails" "" "$(came "$held")"
check "and fails at once" yes "$([ $(($(milliseconds) - start)) -lt $((2000 * slowdown)) ] && echo yes || echo "no: $held")"
check_reply "start the next core" mara \
  "$(start_request "$(tun_config | with_server frankfurt)")" \
  '{"ok":true,"running":true}'
check_reply "finish-switch" mara '{"action":"finish-switch"}' '{"ok":true,"running":true}'
wait_for $((5 * slowdown)) tunnel_up
check "back after the switch, through the new core" "server frankfurt, by TUN utun0" "$(came "$(page http://203.0.113.10/)")"
check_reply "stop" mara '{"action":"stop"}' '{"ok":true,"running":false}'
check "no takeover left" "" "$(takeover_devices)"

finish
