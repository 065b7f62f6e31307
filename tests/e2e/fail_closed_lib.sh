# Sourced by the tests of fail-closed TUN cores, after /desktop/lib.sh: how
# such a start is asked for, and what the armed, held and released states
# look like in the daemon's replies, the kernel and the network settings.

all_four=$'0.0.0.0/1\n128.0.0.0/1\n::/1\n8000::/1'
user_dns=9.9.9.9
taken_dns="1.1.1.1 8.8.8.8"
# Addresses that only the default route reaches, and two on the local
# network.
outside4=93.184.216.34
outside6=2606:2800:220:1::
local4=192.168.1.50
local6=fd00:1::50

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# A start request for a configuration, with "failClosed" set to the JSON
# value given: true unless given, left out when "absent".
fail_closed_start() {
  local value=${2:-true}
  if [ "$value" = absent ]; then
    start_request "$1"
  else
    start_request "$1" | jq -c --argjson value "$value" '. + {failClosed: $value}'
  fi
}

# What ping says, as [running, switchProtection, failClosed] (null: absent).
ping_state() { request mara '{"action":"ping"}' | jq -c '[.running, .switchProtection, .failClosed]'; }
armed='[true,false,true]'
held='[false,true,true]'
stopped='[false,false,null]'
in_state() { [ "$(ping_state)" = "$1" ]; }

logs() { request mara '{"action":"logs"}' | jq -r .logs; }
logged() { logs | grep -qE "$1"; }
# The core's routes are in.
taken_over() { [ -n "$(ip -4 route show 1.0.0.0/9)" ]; }
journaled() { jq -r '.[]' "$state/switch-routes.json" 2>/dev/null; }
# The journals of protection and of the DNS takeover that are on disk.
journals() { ls "$state" | grep -E 'switch-routes|switch-protection|dns-recovery'; }
omar_admitted() { request omar '{"action":"ping"}' | jq -r .ok; }

# Where the kernel sends a packet to an address: the device, or "blackhole".
route_of() {
  local out
  if out=$(ip route get "$1" 2>&1); then
    grep -o 'dev [a-z0-9]*' <<<"$out" | head -n 1 | cut -d' ' -f2
  elif [[ $out == *"Invalid argument"* ]]; then
    echo blackhole
  else
    echo "$out"
  fi
}
# The outside addresses, IPv4 and IPv6, then the local ones.
routes() { echo "$(route_of $outside4) $(route_of $outside6) $(route_of $local4) $(route_of $local6)"; }
into_core="utun0 utun0 en0 en0"
into_blackholes="blackhole blackhole en0 en0"
unprotected="en0 en0 en0 en0"

# Whether a process has ended (its zombie counts as ended).
ended() { [ ! -e "/proc/$1/exe" ]; }
# Waits for a process to end, looking every 10 ms, up to the seconds given.
wait_end() {
  local deadline=$(($(now_ms) + 1000 * $2))
  until ended "$1"; do
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.01
  done
}

# The armed state: the core runs with the blackholes under its routes.
check_armed() {
  local name=$1
  check "$name: ping says armed" "$armed" "$(ping_state)"
  check "$name: the blackholes lie under the core's routes" "$all_four" "$(blackholes)"
  check "$name: traffic goes into the core's device" "$into_core" "$(routes)"
}

# check_held_within NAME MS_ENDED: the hold comes within a second of the
# core's end (the time given), then everything is held, and a heartbeat
# changes nothing.
check_held_within() {
  local name=$1 since=$2 took
  wait_for $((5 * slowdown)) in_state "$held"
  took=$(($(now_ms) - since))
  check "$name: held within a second of the end (seen after $took ms)" yes \
    "$([ "$took" -le $((1000 * slowdown)) ] && echo yes || echo no)"
  check "$name: ping says held" "$held" "$(ping_state)"
  check "$name: ping counts the seconds held" number "$(request mara '{"action":"ping"}' | jq -r '.heldSeconds | type')"
  check_reply "$name: heartbeat says stopped" mara '{"action":"heartbeat"}' '{"ok":true,"running":false}'
  check "$name: after it, still held" "$held" "$(ping_state)"
  check "$name: the four blackholes in the kernel" "$all_four" "$(blackholes)"
  check "$name: and in the journal" "$all_four" "$(journaled)"
  check "$name: outside addresses end in a blackhole, the local network goes on en0" "$into_blackholes" "$(routes)"
  check "$name: the DNS takeover is kept" "$taken_dns" "$(dns_servers)"
  check "$name: the ownership is kept" false "$(omar_admitted)"
}

# Nothing of a core or its protection is left.
check_released() {
  local name=$1
  check "$name: ping says stopped" "$stopped" "$(ping_state)"
  check "$name: no blackhole" "" "$(blackholes)"
  check "$name: no journal" "" "$(journals)"
  check "$name: every address goes on en0" "$unprotected" "$(routes)"
  check "$name: the user's DNS is back" "$user_dns" "$(dns_servers)"
  check "$name: the ownership ended" true "$(omar_admitted)"
  check "$name: nothing of the core runs" "" "$(core_processes)"
}

# Whether this many processes run the core.
core_count_is() {
  local wanted=$1 list
  list=$(core_processes)
  set -- $list
  [ $# -eq "$wanted" ]
}
# The pid of the one process that runs the core, once there is one.
one_core() { local p; p=$(core_processes); [ -n "$p" ] && [ "${p// /}" = "$p" ] && echo "$p"; }
