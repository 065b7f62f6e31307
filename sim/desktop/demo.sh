#!/bin/bash
# The whole road of a typical connection, played with the desktop
# application's command as the login user mara: install with the
# administrator prompt, connect in TUN mode, traffic through the tunnel to
# the test server, status, switch to the next server under protection (the
# same request held, then through the new core), logs, disconnect; then a fail-closed connection
# whose core is killed, the hold, the reconnect and the disconnect;
# uninstall. `velmorandi -v` prints every request and reply, and the routes
# and DNS after each request that changes them; the whole routing table is
# shown at the moments that matter.
source /desktop/lib.sh

if [ -t 1 ]; then
  bold=$'\e[1m' plain=$'\e[0m'
else
  bold='' plain=''
fi
step() { printf '\n%s== %s%s\n' "$bold" "$1" "$plain"; }
say() { printf '   %s\n' "$@"; }
run() {
  printf '%s$ velmorandi %s%s\n' "$bold" "$*" "$plain"
  as mara /desktop/bin/velmorandi "$@" 2>&1
}
table() { /usr/sbin/netstat -rn -f inet | sed 's/^/   /'; }

# One request of mara's for the test page through the tunnel, in one line:
# which server and way carried it, or that it was held.
test_page() {
  local page
  if page=$(as mara curl -sS --max-time 2 http://203.0.113.10/ 2>&1); then
    sed -n 's/.*You came through the proxy core, server \([^,]*\), by \([^,]*\),.*/through \1 (\2)/p' <<<"$page"
  else
    echo "held: ${page#curl: (*) }"
  fi
}
# The tries while a command runs, one every 0.1 s, shown as runs of the same
# outcome.
while_trying() {
  local tries
  tries=$(mktemp /tmp/demo-tries.XXXXXX)
  (while :; do test_page >>"$tries"; sleep 0.1; done) &
  local loop=$!
  sleep 0.3
  "$@"
  sleep 0.3
  kill "$loop"
  wait "$loop" 2>/dev/null
  uniq -c "$tries" | awk '{n = $1; $1 = ""; printf "   %2d %s:%s\n", n, n == 1 ? "try " : "tries", $0}'
  rm -f "$tries"
}

step "The user's network before anything runs"
/usr/sbin/networksetup -setdnsservers Wi-Fi 9.9.9.9
table
say "DNS servers of Wi-Fi: $(dns_servers) (the user's own)"

step "Install the privileged service (one administrator prompt)"
run -v install
prompt=$(tail -n 1 "$authorization/prompts" | jq -r .prompt)
say "the prompt shown: $prompt (in English: $(as mara /desktop/bin/velmorandi explain "$prompt"))," \
  "approved automatically here; scripts/shell shows it on the terminal, in English too, and asks y/N"

step "Connect in TUN mode"
run -v connect tun
say "While a TUN connection runs, the service points the primary network service" \
  "at its fixed resolvers 1.1.1.1 and 8.8.8.8; the user's own come back after." \
  "The takeover's routing table: the IPv4 space split into 16 routes into utun0."
table

step "Traffic through the tunnel"
say "The simulated Mac's test network, 203.0.113.0/24, exists only through the" \
  "core: its test server 203.0.113.10:80 answers with a page that names the" \
  "core's server and the way in. As mara:"
printf '%s$ ping -c 1 203.0.113.10%s\n' "$bold" "$plain"
as mara ping -c 1 -W 2 203.0.113.10 2>&1 | sed -n 's/^\(64 bytes from .*\)/   \1/p'
printf '%s$ curl http://203.0.113.10/%s\n' "$bold" "$plain"
as mara curl -sS --max-time 2 http://203.0.113.10/ 2>&1 | sed 's/^/   /'
printf '%s$ route -n get 203.0.113.10%s\n' "$bold" "$plain"
/sbin/route -n get 203.0.113.10 | sed -n '1,5p' | sed 's/^/   /'
printf '%s$ curl -x http://127.0.0.1:7890 http://test.example/%s   (the core'"'"'s mixed port)\n' "$bold" "$plain"
as mara curl -sS --max-time 2 -x http://127.0.0.1:7890 http://test.example/ 2>&1 | sed 's/^/   /'
say "Anything else fails at once: curl http://93.184.216.34/ says" \
  "\"$(as mara curl -sS --max-time 2 http://93.184.216.34/ 2>&1 | sed 's/^curl: ([0-9]*) //')\""

step "Everything on one screen"
run status

step "Switch to the next server: traffic is held until the new core has taken over"
say "stop-for-switch puts up four blackholes (0/1, 128.0/1, ::/1, 8000::/1) before" \
  "the old core stops; finish-switch takes them down once the new core's routes" \
  "are complete on one utun device. DNS stays taken over throughout."
say "Meanwhile mara requests the test page every 0.1 s."
while_trying run -v switch
say "The tries above, in order: through the old core, held while the switch" \
  "protection holds, then through the new core."
table

step "The core's recent output"
run logs

step "Disconnect: routes and DNS come back exactly as they were"
run -v disconnect
table
say "DNS servers of Wi-Fi: $(dns_servers)"

step "Fail-closed: should the core stop, traffic stays held"
say "With --fail-closed the service puts the four blackholes under the core's own" \
  "routes: traffic goes through utun0 while the core runs, and has nowhere else" \
  "to go the moment it stops."
run -v connect --fail-closed
table

step "The core dies (kill -KILL, as root): all traffic is held"
held() { [ "$(request mara '{"action":"ping"}' | jq -c '[.running, .switchProtection]')" = '[false,true]' ]; }
# shellcheck disable=SC2046 # one argument a process
kill -KILL $(core_processes)
wait_for 5 held || say "(the service does not hold traffic)"
say "The core's utun0 and its routes are gone; the blackholes are left, and DNS" \
  "stays taken over."
table
run status

step "Reconnect: a new core takes over from the hold"
run connect --fail-closed
table

step "Disconnect releases the hold: the open network again"
run disconnect
table

step "Uninstall"
run -v uninstall

step "A failure: the service's own message, and what it means"
run connect
say "(velmorandi exits with status $? after a failure, 0 after a success)"
