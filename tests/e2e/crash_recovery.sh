#!/bin/bash
# The daemon killed with SIGKILL while protection is held and while the DNS
# is taken over: launchd starts it again, and it finds its journals.
source /desktop/lib.sh
# The daemon is killed here: launchd starts it again 1 s after its last start
# rather than a Mac's 10 s.
short_launchd_throttle

all_four=$'0.0.0.0/1\n128.0.0.0/1\n::/1\n8000::/1'
kill_daemon() {
  local old
  old=$(daemon_pid)
  kill -KILL "$old"
  wait_for 20 bash -c "p=\$(pgrep -f '^$state/service/Contents/MacOS/velmorandi-tun-helper' | head -n1); [ -n \"\$p\" ] && [ \"\$p\" != $old ]"
  wait_for 20 daemon_answers
}

register
/usr/sbin/networksetup -setdnsservers Wi-Fi 9.9.9.9
ip route add 10.9.0.0/16 via 192.168.1.1 dev en0
ip route add blackhole 203.0.113.0/24

# Killed during a switch, with protection held and DNS taken over.
check_reply "start" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'
check_reply "start the next core" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'
check "protection held" "$all_four" "$(blackholes | grep -v 203.0.113)"
kill_daemon
check_reply "ping after the relaunch reports the protection" mara '{"action":"ping"}' \
  '{"ok":true,"running":false,"diagnostics":true,"configVersion":8,"logLifecycleVersion":2,"switchProtection":true}'
check "the blackholes are still there" "$all_four" "$(blackholes | grep -v 203.0.113)"
check "the DNS takeover waits for the switch" "1.1.1.1 8.8.8.8" "$(dns_servers)"
check_reply "stop" mara '{"action":"stop"}' '{"ok":true,"running":false}'
check "only our routes were released" "203.0.113.0/24" "$(blackholes)"
check "foreign routes are untouched" "10.9.0.0/16 via 192.168.1.1 dev en0" "$(ip route show 10.9.0.0/16 | sed 's/ *$//')"
check "the user's DNS is back" "9.9.9.9" "$(dns_servers)"

# Killed while the DNS is taken over: the relaunch restores it by itself.
check_reply "start" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'
check "DNS taken over" "1.1.1.1 8.8.8.8" "$(dns_servers)"
kill_daemon
check "the relaunch restored the DNS" "9.9.9.9" "$(dns_servers)"
check "the core's routes went with it" "" "$(takeover_devices)"
check "no journal left" "" "$(ls "$state" | grep -E 'switch-routes|dns-recovery')"
finish
