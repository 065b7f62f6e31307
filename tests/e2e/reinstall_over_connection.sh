#!/bin/bash
# A reinstall (register) while a TUN connection runs. The install script's
# bootout returns before the old daemon has exited, and this connection's
# core ignores SIGTERM, so the old daemon is still stopping when the script
# first bootstraps: that fails as for a loaded job, and the script tries
# again until launchd has let the old one go. The new daemon then serves,
# with the old connection's routes and DNS takeover given back.
source /desktop/lib.sh

user_dns=9.9.9.9
ping_idle='{"ok":true,"running":false,"diagnostics":true,"configVersion":8,"logLifecycleVersion":2,"switchProtection":false}'
journals() { ls "$state" | grep -E 'switch-routes|switch-protection|dns-recovery'; }

register
/usr/sbin/networksetup -setdnsservers Wi-Fi $user_dns
check_reply "start a core that ignores SIGTERM" mara \
  "$(start_request "$(tun_config '{"ruvo-test":{"ignore-sigterm":true}}')")" '{"ok":true,"running":true}'
check_reply "finish-switch" mara '{"action":"finish-switch"}' '{"ok":true,"running":true}'
check "DNS taken over" "1.1.1.1 8.8.8.8" "$(dns_servers)"
check "the core's routes are in" yes "$([ -n "$(takeover_devices)" ] && echo yes || echo no)"

old=$(daemon_pid)
old_cores=$(core_processes)
check_reply "register over the connection" mara '{"action":"register"}' "$ping_idle"
new=$(daemon_pid)
check "a new daemon serves" yes "$([ -n "$new" ] && [ "$new" != "$old" ] && echo yes || echo no)"
check "the old daemon is gone" yes "$([ ! -e "/proc/$old" ] && echo yes || echo no)"
check "launchd has the job loaded" yes "$(daemon_unloaded && echo no || echo yes)"
check "nothing of the old core runs" "" "$(core_processes)"
check "no takeover route is left" "" "$(takeover_devices)"
check "no blackhole" "" "$(blackholes)"
check "the user's DNS is back" "$user_dns" "$(dns_servers)"
check "no journal" "" "$(journals)"
[ -n "$old_cores" ] || check "the old connection had a core" yes no

# The new daemon takes a connection and gives it back.
check_reply "start again" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'
check_reply "finish-switch again" mara '{"action":"finish-switch"}' '{"ok":true,"running":true}'
check "DNS taken over again" "1.1.1.1 8.8.8.8" "$(dns_servers)"
check "routes through the new core" yes "$([ -n "$(takeover_devices)" ] && echo yes || echo no)"
check_reply "stop" mara '{"action":"stop"}' '{"ok":true,"running":false}'
check "the user's DNS is back again" "$user_dns" "$(dns_servers)"
check "no takeover route after the stop" "" "$(takeover_devices)"
finish
