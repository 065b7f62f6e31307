# Sourced by the crash-point tests: the daemon is killed with SIGKILL by a
# stand-in command (the crash hooks of route and networksetup) at one chosen
# call, launchd starts it again, and the Mac must come back clean: none of our
# blackholes, every other route as it was, no journal, the user's DNS back.
source /desktop/lib.sh
# The daemon is killed here: launchd starts it again 1 s after its last start
# rather than a Mac's 10 s.
short_launchd_throttle

ours=(0.0.0.0/1 128.0.0.0/1 ::/1 8000::/1)
user_dns=9.9.9.9
crash_file=/var/run/sim/crash
crash_counts=/var/run/sim/crash-counts
launchd_job=/var/run/sim/launchd/$label.json

launches() { jq -r .launches "$launchd_job"; }
routing_table() { ip -4 route show; ip -6 route show; }
# The table without our four blackholes, which are checked on their own.
other_routes() { routing_table | grep -vE '^blackhole (0\.0\.0\.0/1|128\.0\.0\.0/1|::/1|8000::/1) '; }
journals() { ls "$state" | grep -E 'switch-routes|dns-recovery'; }
protection_reported() { request mara '{"action":"ping"}' | jq -r .switchProtection; }

# Our blackholes in the kernel, in the order begin adds them.
our_blackholes() {
  local present prefix
  present=$(blackholes)
  for prefix in "${ours[@]}"; do
    grep -qFx -- "$prefix" <<<"$present" && echo "$prefix"
  done
}
# The first N of our prefixes, one a line.
first_ours() { [ "$1" -gt 0 ] && printf '%s\n' "${ours[@]:0:$1}"; }

# The user's DNS servers, and foreign routes that must survive every crash: a
# blackhole of each family that looks like ours but is not at our prefixes, and
# an ordinary route.
prepare_mac() {
  register
  /usr/sbin/networksetup -setdnsservers Wi-Fi "$user_dns"
  ip route add 10.9.0.0/16 via 192.168.1.1 dev en0
  ip route add blackhole 203.0.113.0/24
  ip -6 route add blackhole 2001:db8:dead::/48
  baseline=$(other_routes)
}

# Counts afresh and kills the daemon at the call the hook names.
arm() {
  rm -rf "$crash_counts"
  printf '%s\n' "$1" >"$crash_file"
}
disarm() { rm -rf "$crash_file" "$crash_counts"; }

launched_since() { [ "$(launches)" -ge $(($1 + $2)) ]; }

# Runs the trigger (a command) with the hook armed and waits until launchd has
# started the daemon `relaunches` more times and it answers. The hook is
# disarmed before anything else runs networksetup or route.
crash_during() {
  local name=$1 hook=$2 relaunches=$3 before
  shift 3
  before=$(launches)
  arm "$hook"
  "$@"
  local killed=no
  wait_for 15 launched_since "$before" "$relaunches" && wait_for 15 daemon_answers && killed=yes
  disarm
  check "$name: killed there, relaunched" yes "$killed"
}

kill_daemon() { kill -KILL "$(daemon_pid)"; }
ignore_reply() { send "$@"; }

# The state a crash point must end in, after "stop" (which must succeed).
check_recovered() {
  local name=$1 failed_before=$failures
  check_reply "$name: stop" mara '{"action":"stop"}' '{"ok":true,"running":false}'
  check "$name: no route of ours" "" "$(our_blackholes)"
  check "$name: every other route as before" "$baseline" "$(other_routes)"
  check "$name: no journal" "" "$(journals)"
  check "$name: the user's DNS is back" "$user_dns" "$(dns_servers)"
  [ "$failures" -eq "$failed_before" ] || reset_mac
}

# After a point that did not recover: clears what it left, with the daemon
# unloaded, so the next point starts clean.
reset_mac() {
  local prefix
  boot_out 2>/dev/null
  for prefix in "${ours[@]}"; do
    ip route del blackhole "$prefix" 2>/dev/null
  done
  rm -f "$state"/switch-routes* "$state"/dns-recovery*
  /usr/sbin/networksetup -setdnsservers Wi-Fi "$user_dns"
  launchctl bootstrap system "$daemon_plist"
  wait_for 15 daemon_answers
}

# A crash point's name: "begin: after route/add #2".
point_name() {
  local operation=$1 when=$2 call=$3
  echo "$operation: $when ${call%:*} #${call##*:}"
}

# Freezes the daemon, changes the network with the command given, kills the
# daemon and waits for launchd's relaunch.
while_down() {
  local daemon
  daemon=$(daemon_pid)
  kill -STOP "$daemon"
  "$@"
  kill -KILL "$daemon"
  relaunched() { p=$(daemon_pid); [ -n "$p" ] && [ "$p" != "$daemon" ]; }
  wait_for 20 relaunched && wait_for 15 daemon_answers
}
