#!/bin/bash
# The daemon killed before and after each networksetup command of the DNS
# takeover (a TUN "start") and of its undoing ("stop", and the recovery at the
# daemon's start-up): read the servers, write them, read them back. With no
# protection held, the relaunch alone must give the user's DNS back.
source /e2e/crash_point_lib.sh

calls=(networksetup/getdnsservers:1 networksetup/setdnsservers:1 networksetup/getdnsservers:2)

recovered_at_start_up() {
  check "$1: the relaunch gave the user's DNS back" "$user_dns" "$(dns_servers)"
  check "$1: and removed the journal" "" "$(journals)"
}

prepare_mac
for call in "${calls[@]}"; do
  for when in before after; do
    name=$(point_name activate "$when" "$call")
    crash_during "$name" "$call:$when" 1 ignore_reply mara "$(start_request "$(tun_config)")"
    recovered_at_start_up "$name"
    check_recovered "$name"
  done
done

for call in "${calls[@]}"; do
  for when in before after; do
    name=$(point_name "restore on stop" "$when" "$call")
    check_reply "$name: start a TUN core" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'
    crash_during "$name" "$call:$when" 1 ignore_reply mara '{"action":"stop"}'
    recovered_at_start_up "$name"
    check_recovered "$name"
  done
done

# Killed once by hand with the DNS taken over, then again by the hook while
# the relaunched daemon undoes the takeover: the third launch finishes it.
for call in "${calls[@]}"; do
  for when in before after; do
    name=$(point_name "restore at start-up" "$when" "$call")
    check_reply "$name: start a TUN core" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'
    crash_during "$name" "$call:$when" 2 kill_daemon
    recovered_at_start_up "$name"
    check_recovered "$name"
  done
done
finish
