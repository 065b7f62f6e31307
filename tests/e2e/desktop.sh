#!/bin/bash
# The desktop application's command, as the login user runs it: install,
# connect, status, switch, logs, disconnect, uninstall. Each step is judged
# by the system it leaves (routes, DNS, processes), not only by what it says.
source /desktop/lib.sh
source /e2e/desktop_lib.sh

# The value of one field of `velmorandi status` (its first line).
field() { awk -v label="$1" 'substr($0, 1, 12) ~ "^" label " *$" {print substr($0, 14); exit}' <<<"$out"; }
agents() { pgrep -u mara -f 'velmorandi agent' | paste -sd' ' -; }
has() { [[ $out == *"$1"* ]] && echo yes || echo "no: $out"; }
# In a trace, what was shown between the reply to an action and the next request.
after() { awk -v action="\"action\":\"$1\"" '/^→/ {on = index($0, action) > 0; next} on' <<<"$out"; }

/usr/sbin/networksetup -setdnsservers Wi-Fi 9.9.9.9

# Refusals that leave nothing behind, each with the message and its meaning.
while IFS='|' read -r name user args status wanted; do
  read -ra words <<<"$args"
  velmorandi "$user" "${words[@]}"
  check "$name: exit status" "$status" "$rc"
  check "$name: says why" yes "$(has "$wanted")"
done <<'EOF'
connect before install|mara|connect|1|TUN 服务通信失败（4099），请重新安装 TUN 服务后重试
connect before install, in English|mara|connect|1|meaning: communication with the TUN service failed (4099)
switch while not connected|mara|switch|1|not connected
an unknown mode|mara|connect udp|64|unknown mode "udp"
fail-closed without TUN|mara|connect --fail-closed proxy|64|--fail-closed holds the traffic of a TUN connection only
two modes|mara|connect tun proxy|64|usage: velmorandi
an unknown command|mara|reconect|64|velmorandi: unknown command "reconect"
an unknown command, a suggestion|mara|conect|64|did you mean velmorandi connect?
an unknown command, the usage|mara|frobnicate|64|usage: velmorandi
an unknown server|mara|connect --server paris|64|the profile's servers are tokyo, frankfurt
EOF
check "no agent after refusals" "" "$(agents)"

# A cancelled prompt: one line that says so, not osascript's own message.
echo cancel >"$authorization/answer"
velmorandi mara install
check "a cancelled install: one clear line, nothing installed" '1|yes|no|{"ok":true,"status":0}' \
  "$rc|$(has "velmorandi: install cancelled at the administrator prompt; nothing was changed")|$(
    [[ $out == *"execution error"* ]] && echo yes || echo no)|$(request mara '{"action":"service-status"}')"
rm "$authorization/answer"

velmorandi mara install
check "install" "0|yes" "$rc|$(has "installed: the service answers")"
check "install: the prompt is announced, in its words and in English" "yes|yes" \
  "$(has "Installing the privileged service: an administrator prompt asks for consent.")|$(has \
    "安装 Velmorandi TUN 网络服务
  in English: Install the Velmorandi TUN network service")"
prompt=$(tail -n 1 "$authorization/prompts" | jq -r '"\(.prompt) (\(.answer))"')
echo "#     the administrator prompt is approved automatically here: $prompt"
check "the prompt was shown to mara" "501 consent" "$(tail -n 1 "$authorization/prompts" | jq -r '"\(.user) \(.answer)"')"

velmorandi mara connect tun
check "connect tun" "0|yes" "$rc|$(has "connected: all traffic goes through tokyo on utun0")"
connected_at=$SECONDS
check "takeover routes on utun0" "utun0" "$(takeover_devices)"
check "no blackholes after a first connect" "" "$(blackholes)"
check "DNS taken over" "1.1.1.1 8.8.8.8" "$(dns_servers)"
check "one heartbeat agent of mara's" 1 "$(agents | wc -w)"
velmorandi mara connect tun
check "a second connect is refused" "1|yes" "$rc|$(has "already connected (tun through tokyo)")"

velmorandi omar connect proxy
check "omar cannot take mara's service" "1|yes|yes" \
  "$rc|$(has "TUN is owned by another login session")|$(has "meaning: another user's connection holds the service")"

velmorandi mara status
check "status: service" "installed, answering" "$(field service)"
check "status: connection" "tun through tokyo, connected" "$(field connection | sed 's/ (since.*//')"
check "status: core" "running" "$(field core)"
check "status: device" "utun0" "$(field device)"
check "status: protection" "off" "$(field protection)"
check "status: DNS of the primary service" "Wi-Fi: 1.1.1.1 8.8.8.8 (the service's resolvers while TUN runs)" "$(field DNS)"
check "status: routes" "16 IPv4 routes into utun0:" "$(field routes)"
check "status: every takeover route listed" yes "$(has "1/9 1.128/9 2 3 4/7 6/7 8/6 12/6")"
check "status: the agent's heartbeat" yes "$([[ $(field heartbeat) == "agent "*"last "*'{"ok":true,"running":true}' ]] && echo yes || field heartbeat)"

# The switch, traced: protection goes up before the old core stops and comes
# down only once the new core has taken over.
# The new core writes a line with its own time stamp, which logs shows below.
VELMORANDI_CORE_TEST='{"stdout":["time=\"2026-12-21T21:30:47.123Z\" level=warning msg=\"a \\\"quoted\\\" word\""]}' \
  velmorandi mara -v switch
switched_at=$SECONDS
check "switch" "0|yes" "$rc|$(has "switched: tun through frankfurt")"
# The ping first: switch compares what the service says with what it remembers.
check "switch: the protocol's order" "ping stop-for-switch start finish-switch" \
  "$(grep -o '^→ {"action":"[a-z-]*"' <<<"$out" | cut -d'"' -f4 | paste -sd' ' -)"
check "switch: stop-for-switch holds traffic" yes \
  "$(after stop-for-switch | grep -q 'switchProtection":true}' && after stop-for-switch | grep -q 'blackholes 0/1 128.0/1 ::/1 8000::/1' && echo yes || echo "no: $out")"
check "switch: DNS stays taken over meanwhile" yes \
  "$(after stop-for-switch | grep -q 'Wi-Fi: 1.1.1.1 8.8.8.8' && echo yes || echo "no: $out")"
check "switch: both until finish-switch" yes \
  "$(after start | grep -q 'blackholes' && after start | grep -q 'IPv4 routes into utun0' && ! after finish-switch | grep -q blackholes && echo yes || echo "no: $out")"
check "switch: blackholes gone" "" "$(blackholes)"
check "switch: takeover on one device" "utun0" "$(takeover_devices)"
check "switch: DNS still taken over" "1.1.1.1 8.8.8.8" "$(dns_servers)"
check "switch: the same agent beats on" 1 "$(agents | wc -w)"

velmorandi mara logs
check "logs: the new core's output" "0|yes" "$rc|$(has "ruvo: tun routes installed on utun0")"
check "logs: the profile reached the core" yes "$(has "ruvo: config: proxy-groups")"
check "logs: a line of the core's own time, in local time" yes \
  "$(has "$(date -d 2026-12-21T21:30:47Z +%H:%M:%S) warning: a \"quoted\" word")"

velmorandi mara servers
check "servers: each, the current one marked" "0|yes|yes" \
  "$rc|$(has "  tokyo        vmess      tokyo.example.net:443")|$(has "* frankfurt    tidewalk   frankfurt.example.net:443")"

# The Mac moves to Ethernet: the takeover follows, and status shows the DNS
# of the new primary service; then back.
taken_over() { [ "$(dns_servers "$1")" = "1.1.1.1 8.8.8.8" ]; }
for service in Ethernet Wi-Fi; do
  /usr/local/sbin/sim-network primary "$service"
  wait_for 15 taken_over "$service"
  velmorandi mara status
  check "status: DNS after the move to $service" "$service: 1.1.1.1 8.8.8.8 (the service's resolvers while TUN runs)" \
    "$(field DNS)"
done
check "the move back gave Ethernet its own DNS" "There aren't any DNS Servers set on Ethernet." "$(dns_servers Ethernet)"

# The service stops a core 30 to 35 s after its last heartbeat; the agent
# keeps this one up past that.
while [ $((SECONDS - switched_at)) -lt 36 ]; do sleep 1; done
check "still running $((SECONDS - switched_at)) s after the switch" "true" \
  "$(request mara '{"action":"ping"}' | jq -r .running)"
check "takeover routes still on utun0 $((SECONDS - connected_at)) s after connect" "utun0" "$(takeover_devices)"

velmorandi mara disconnect
check "disconnect" "0|yes" "$rc|$(has "disconnected")"
check "disconnect: takeover gone" "" "$(takeover_devices)"
check "disconnect: no blackholes" "" "$(blackholes)"
check "disconnect: the user's DNS is back" "9.9.9.9" "$(dns_servers)"
check "disconnect: the agent has stopped" "" "$(agents)"
check "disconnect: no core left" "false" "$(request mara '{"action":"ping"}' | jq -r .running)"
check "disconnect: the service is free for omar" "true" "$(request omar '{"action":"ping"}' | jq -r .ok)"

# A fail-closed connection: the service keeps blackholes under the core's
# routes, so that traffic stays held once the core dies, until the user
# reconnects or disconnects.
all_four=$'0.0.0.0/1\n128.0.0.0/1\n::/1\n8000::/1'
held() { [ "$(request mara '{"action":"ping"}' | jq -c '[.running, .switchProtection]')" = '[false,true]' ]; }
# Kills the service's core as any root process may, and waits for the hold:
# $killed is yes once it is there.
kill_core() {
  # shellcheck disable=SC2046 # one argument a process
  kill -KILL $(core_processes)
  killed_at=$EPOCHSECONDS
  if wait_for $((3 * slowdown)) held; then killed=yes; else killed="no: $(ping_says)"; fi
}
ping_says() { request mara '{"action":"ping"}' | jq -c '{running, switchProtection, failClosed}'; }
armed='{"running":true,"switchProtection":false,"failClosed":true}'
# The last start request of a trace, without its configuration.
start_sent() { grep '^→ {"action":"start"' <<<"$out" | tail -n 1 | sed 's/^→ //' | jq -c 'del(.config)'; }

velmorandi mara -v connect --fail-closed
check "connect --fail-closed" "0|yes" "$rc|$(has "connected: all traffic goes through tokyo on utun0, fail-closed")"
check "connect --fail-closed: the start asks for it" '{"action":"start","engine":"ruvo","failClosed":true}' \
  "$(start_sent)"
check "fail-closed: ping, blackholes under the takeover" "$armed|$all_four|utun0" \
  "$(ping_says)|$(blackholes)|$(takeover_devices)"
velmorandi mara status
check "fail-closed status: connection, core, protection" \
  "tun through tokyo, fail-closed, connected|running|fail-closed: should the core stop, all traffic is held" \
  "$(field connection | sed 's/ (since.*//')|$(field core)|$(field protection)"
check "fail-closed status: the blackholes do not hold traffic yet" \
  "blackholes 0/1 128.0/1 ::/1 8000::/1 (fail-closed: under the core's routes, they hold traffic should the core stop)"\
  "$(field routes)"

velmorandi mara -v switch
check "switch a fail-closed connection" "0|yes" "$rc|$(has "switched: tun through frankfurt, fail-closed")"
check "switch: the start asks for fail-closed again" '{"action":"start","engine":"ruvo","failClosed":true}' \
  "$(start_sent)"
check "switch: still fail-closed" "$armed|$all_four|utun0" "$(ping_says)|$(blackholes)|$(takeover_devices)"

kill_core
check "the core killed: the service holds" yes "$killed"
check "held: ping" '{"running":false,"switchProtection":true,"failClosed":true}' "$(ping_says)"
check "held: no takeover, all four blackholes, DNS kept, the agent beats on" "|$all_four|1.1.1.1 8.8.8.8|1" \
  "$(takeover_devices)|$(blackholes)|$(dns_servers)|$(agents | wc -w)"
velmorandi omar connect proxy
check "held: omar cannot take mara's service" "1|yes" "$rc|$(has "TUN is owned by another login session")"
# Later than the hold began, so that the time of the status itself is not
# taken for the hold's.
sleep 4
velmorandi mara status
since=$(field protection | sed -n 's/^on: all traffic is held because the core stopped, since \([0-9:]*\)$/\1/p')
check "held status: all traffic held since the core stopped" yes \
  "$([ -n "$since" ] && t=$(date -d "today $since" +%s) && [ $((t - killed_at)) -ge -1 ] &&
    [ $((t - killed_at)) -le 2 ] && echo yes || echo "no (killed at $(date -d "@$killed_at" +%T)): $out")"
check "held status: how to reconnect, how to give up" "yes|yes" \
  "$(has "to reconnect:  velmorandi connect (--fail-closed to stay fail-closed)")|$(has \
    "to give up:    velmorandi disconnect releases the hold; traffic takes the open network again")"
held_routes="blackholes 0/1 128.0/1 ::/1 8000::/1 (switch protection: traffic is held)"
check "held status: connection, core, routes" "tun through frankfurt, fail-closed, held|not running|$held_routes" \
  "$(field connection | sed 's/ (connected since.*//')|$(field core)|$(field routes)"

velmorandi mara connect --fail-closed
check "reconnect from the hold, fail-closed" "0|yes" \
  "$rc|$(has "reconnected: all traffic goes through frankfurt on utun0, fail-closed")"
check "reconnected: armed again" "$armed|$all_four|utun0" "$(ping_says)|$(blackholes)|$(takeover_devices)"

kill_core
check "killed again: held" yes "$killed"
velmorandi mara disconnect
check "disconnect from the hold" "0|yes" "$rc|$(has "disconnected")"
check "disconnect from the hold: everything released" \
  '|||9.9.9.9|{"running":false,"switchProtection":false,"failClosed":null}' \
  "$(agents)|$(blackholes)|$(takeover_devices)|$(dns_servers)|$(ping_says)"

# A reconnect whose core never completes its takeover: stopping that core
# must not release the hold. Then a plain connect ends fail-closed.
velmorandi mara connect --fail-closed
kill_core
check "a third fail-closed core killed: held" "0|yes" "$rc|$killed"
VELMORANDI_CORE_TEST='{"omit-routes":["64.0.0.0/3"]}' velmorandi mara connect
check "a reconnect whose core does not take over" "1|yes|yes" \
  "$rc|$(has "TUN 接管路由尚未完整建立，已保留切换保护")|$(has \
    "traffic stays held: velmorandi connect to try again")"
check "the failed reconnect: the hold stays" "yes|$all_four|1.1.1.1 8.8.8.8|1" \
  "$(held && echo yes || ping_says)|$(blackholes)|$(dns_servers)|$(agents | wc -w)"
velmorandi mara connect
check "a plain reconnect" "0|yes" "$rc|$(has "reconnected: all traffic goes through tokyo on utun0")"
check "a plain reconnect is not fail-closed" '{"running":true,"switchProtection":false,"failClosed":null}||utun0' \
  "$(ping_says)|$(blackholes)|$(takeover_devices)"
velmorandi mara -v switch
check "nor is the switch after it" '0|{"action":"start","engine":"ruvo"}|' "$rc|$(start_sent)|$(blackholes)"
velmorandi mara disconnect
check "disconnect" "0|" "$rc|$(blackholes)$(takeover_devices)"

# A proxy connection leaves routes and DNS alone; switching it to TUN takes
# them over; uninstalling disconnects first.
velmorandi mara connect --server frankfurt proxy
check "connect proxy through a server named" "0|yes|no takeover|9.9.9.9" \
  "$rc|$(has "connected: frankfurt as a proxy")|$(takeover_devices)no takeover|$(dns_servers)"
velmorandi mara switch tun
check "switch proxy to tun" "0|utun0|1.1.1.1 8.8.8.8|" "$rc|$(takeover_devices)|$(dns_servers)|$(blackholes)"
velmorandi mara uninstall
check "uninstall, its prompt announced" "0|yes|yes" \
  "$rc|$(has "uninstalled")|$(has "Removing the privileged service: an administrator prompt asks for consent.")"
check "uninstall: disconnected first" "|9.9.9.9|" "$(takeover_devices)|$(dns_servers)|$(agents)"
check "uninstall: the launch daemon is gone" "no" "$([ -e "$daemon_plist" ] && echo yes || echo no)"
check "uninstall: service-status says not installed" '{"ok":true,"status":0}' "$(request mara '{"action":"service-status"}')"
check "nothing of the connection left in mara's state" "no no" \
  "$(for f in connection.json agent.pid; do [ -e "$app_state/$f" ] && echo yes || echo no; done | paste -sd' ' -)"
finish
