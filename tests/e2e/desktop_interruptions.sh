#!/bin/bash
# The desktop application's command cut short, and the states it meets that
# it did not make: after each, status must name what is really the case and
# the command that fixes it, and that command must lead back to a clean
# system. The interruptions are played at each checkpoint of connect and
# switch through VELMORANDI_INTERRUPT_AT, which makes the command send
# itself a SIGINT there, and once for real, with a Ctrl-C to the command's
# process group during a slow takeover.
source /desktop/lib.sh
source /e2e/desktop_lib.sh

# The same, cut short by a SIGINT at a checkpoint of the command.
cut_short() {
  local point=$1
  shift
  out=$(as mara VELMORANDI_INTERRUPT_AT="$point" /desktop/bin/velmorandi "$@" 2>&1)
  rc=$?
}
field() { awk -v label="$1" 'substr($0, 1, 12) ~ "^" label " *$" {print substr($0, 14); exit}' <<<"$out"; }
has() { [[ $out == *"$1"* ]] && echo yes || echo "no: $out"; }
agents() { pgrep -u mara -f 'velmorandi agent' | paste -sd' ' -; }
# What the service says to mara, in a word.
service_state() {
  request mara '{"action":"ping"}' |
    jq -r 'if .ok != true then "refused" elif .running then "running" elif .switchProtection then "held" else "idle" end'
}
held() { [ "$(service_state)" = held ]; }
idle() { [ "$(service_state)" = idle ]; }
# Everything as before the first connect.
clean() {
  local record=none
  [ ! -e "$app_state/connection.json" ] || record=kept
  echo "$(service_state)|record $record|agents $(agents)|$(takeover_devices)$(blackholes)|$(dns_servers)"
}
readonly clean_state="idle|record none|agents ||9.9.9.9"

/usr/sbin/networksetup -setdnsservers Wi-Fi 9.9.9.9
velmorandi mara install
check "install" 0 "$rc"

# --- the states each case begins in -------------------------------------------

setup_connected() { velmorandi mara connect; }
setup_proxy() { velmorandi mara connect proxy; }
# A fail-closed core killed: the service holds traffic.
setup_hold() {
  velmorandi mara connect --fail-closed
  # shellcheck disable=SC2046 # one argument a process
  kill -KILL $(core_processes)
  wait_for $((3 * slowdown)) held
}
# The service stops the core behind the application's back, as its watchdog
# does once the heartbeats stop: the agent is gone, and a stop comes from
# elsewhere. Before that, status warns of the watchdog.
setup_stopped() {
  velmorandi mara connect
  local agent
  agent=$(agents)
  kill -STOP "$agent"
  as mara sh -c 'echo "$(($(date +%s) - 25)) {\"ok\":true,\"running\":true}" >"$1/last-heartbeat"' sh "$app_state"
  velmorandi mara status
  check "an old heartbeat: status warns, with the seconds left" yes \
    "$([[ $(field heartbeat) == "agent $agent, "* && $out == *"warning: no heartbeat answered for 2"[56]" s: the service stops the core in about "[45]" s"* ]] &&
      echo yes || echo "no: $out")"
  kill -KILL "$agent"
  velmorandi mara status
  check "no agent: status says when the service stops the core, and the fix" "yes|yes" \
    "$(has "no agent: the service stops the core 30 s after the last heartbeat, in about")|$(has \
      "velmorandi connect starts the agent again")"
  request mara '{"action":"stop"}' >/dev/null
}
# A core that dies of itself.
setup_dead() {
  velmorandi mara connect
  # shellcheck disable=SC2046 # one argument a process
  kill -KILL $(core_processes)
  wait_for 5 idle
}
# A core that runs with no record of it: what an interrupted connect left
# before its command could stop it.
setup_lost() {
  request mara "$(start_request "$(tun_config)")" >/dev/null
  request mara '{"action":"finish-switch"}' >/dev/null
}
# A hold with no record: a switch cut short where nothing was left to record it.
setup_held_bare() {
  setup_lost
  request mara '{"action":"stop-for-switch"}' >/dev/null
}
# A core that runs while the record says its connect never finished.
setup_unfinished() {
  request mara "$(start_request "$(tun_config)")" >/dev/null
  as mara sh -c 'jq -n "{mode: \"tun\", server: \"tokyo\", state: \"connecting\", since: \"09:00:00\",
    failClosed: false}" >"$1/connection.json"' sh "$app_state"
}
# mara's connection stopped behind her back, and omar's took the service.
setup_superseded() {
  velmorandi mara connect
  pkill -KILL -u mara -f 'velmorandi agent'
  request mara '{"action":"stop"}' >/dev/null
  velmorandi omar connect proxy
}
release_omar() { velmorandi omar disconnect; }

# --- the table ---------------------------------------------------------------

# name|setup|command (and the checkpoint it is cut at)|exit status|what it says|
# the service afterwards|what status shows|the command that fixes it, or
# that the user gives next where nothing needs fixing|whether status names
# it|what that command says|what follows it.
# A fix other than disconnect is followed by a disconnect; after it all is
# clean. A command of "-" leaves the setup's state to status.
while IFS='|' read -r name setup command status says after shows fix named fixed then; do
  [ -n "$name" ] || continue
  [ "$setup" = - ] || "setup_$setup"
  if [ "$command" != - ]; then
    read -ra words <<<"${command%@*}"
    cut_short "${command#*@}" "${words[@]}"
    check "$name: exit status" "$status" "$rc"
    check "$name: says what it did" yes "$(has "$says")"
  fi
  check "$name: the service" "$after" "$(service_state)"
  velmorandi mara status
  check "$name: status names the state" yes "$(has "$shows")"
  [ "$named" = no ] || check "$name: status names the fix" yes "$(has "velmorandi $fix")"
  read -ra words <<<"$fix"
  velmorandi mara "${words[@]}"
  check "$name: velmorandi $fix" "0|yes" "$rc|$(has "$fixed")"
  [ "$fix" = disconnect ] || velmorandi mara disconnect
  [ "$then" = - ] || "$then"
  check "$name: clean afterwards" "$clean_state" "$(clean)"
done <<'EOF'
connect, before the start|-|connect@before-start|130|connect interrupted before anything changed: not connected|idle|connection   none|disconnect|no|not connected: nothing to disconnect|-
connect, after the start|-|connect@after-start|130|the new core is stopped again; not connected|idle|connection   none|disconnect|no|not connected: nothing to disconnect|-
connect, after finish-switch|-|connect@after-finish-switch|130|after the new core had taken over: connected through tokyo|running|tun through tokyo, connected|disconnect|no|disconnected: routes and DNS|-
a reconnect from a hold, after the start|hold|connect@after-start|130|the new core is stopped again; traffic stays held|held|tun through tokyo, held|connect|yes|reconnected: all traffic goes through tokyo|-
switch, before stop-for-switch|connected|switch@before-stop-for-switch|130|switch interrupted before anything changed|running|tun through tokyo, connected|disconnect|no|disconnected: routes and DNS|-
switch, after stop-for-switch|connected|switch@after-stop-for-switch|130|the old core is stopped, and switch protection holds all traffic|held|tun through frankfurt, held|switch|yes|switched: tun through tokyo|-
switch, after the new start|connected|switch@after-start|130|the old core is stopped and so is the new one|held|tun through frankfurt, held|connect|yes|reconnected: all traffic goes through frankfurt|-
switch, after finish-switch|connected|switch@after-finish-switch|130|after the new core had taken over: tun through frankfurt|running|tun through frankfurt, connected|disconnect|no|disconnected: routes and DNS|-
a proxy switch, after stop-for-switch|proxy|switch@after-stop-for-switch|130|a proxy connection holds no traffic: not connected|idle|connection   none|disconnect|no|not connected: nothing to disconnect|-
stopped behind its back|stopped|-|||idle|tun through tokyo, not running any more|connect|yes|is not running any more: connecting anew|-
a core that died|dead|-|||idle|tun through tokyo, not running any more|connect|yes|is not running any more: connecting anew|-
a core it lost track of|lost|-|||running|velmorandi lost track of it|disconnect|yes|stopped a core that velmorandi had lost track of|-
a hold with no record|held_bare|-|||held|none recorded, but the service holds all traffic|connect|yes|reconnected: all traffic goes through tokyo|-
a connect that never finished|unfinished|-|||running|connecting (since 09:00:00) did not finish, and its core runs|connect|yes|finished the tun connection through tokyo on utun0|-
another user's connection took over|superseded|-|||refused|ended: another user's connection owns the service now|disconnect|yes|the connection had already ended|release_omar
EOF

# A real Ctrl-C, to the whole process group as a terminal sends it, while
# the new core's routes are slow to come: the request under way is answered,
# and the command leaves a connection that status and disconnect understand.
set -m
as mara VELMORANDI_CORE_TEST='{"route-delay-ms":1500}' /desktop/bin/velmorandi -v connect >/tmp/ctrl-c.out 2>&1 &
connecting=$!
set +m
agent_started() { [ -n "$(agents)" ]; }
wait_for $((10 * slowdown)) agent_started
kill -INT -- -"$connecting"
wait "$connecting"
rc=$?
out=$(cat /tmp/ctrl-c.out)
check "Ctrl-C during the takeover: the request under way was answered" "130|yes|no" \
  "$rc|$(has 'connect interrupted after the new core had taken over: connected through tokyo')|$(
    [[ $out == *"(no reply"* ]] && echo yes || echo no)"
velmorandi mara status
check "after Ctrl-C: status" "tun through tokyo, connected|running|utun0" \
  "$(field connection | sed 's/ (since.*//')|$(field core)|$(field device)"
velmorandi mara disconnect
check "after Ctrl-C: disconnect" "0|$clean_state" "$rc|$(clean)"
velmorandi mara disconnect
check "disconnect again: nothing to disconnect" "0|yes" "$rc|$(has "not connected: nothing to disconnect")"
finish
