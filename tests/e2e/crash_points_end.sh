#!/bin/bash
# The daemon killed before and after each route command of end, which "stop"
# runs with protection held: newest prefix first, a look-up and then the
# delete. The relaunch keeps protection for what the journal lists, laying
# again a route deleted just before the kill; it is reported only while all
# four are in; the next "stop" must release it all.
source /e2e/crash_point_lib.sh

# Each call in the order end makes it, with the number of our routes still in
# place before it runs.
calls=(
  route/get:1 4  route/delete:1 4  route/get:2 3  route/delete:2 3
  route/get:3 2  route/delete:3 2  route/get:4 1  route/delete:4 1
)

prepare_mac
for ((i = 0; i < ${#calls[@]}; i += 2)); do
  call=${calls[i]} left=${calls[i + 1]}
  for when in before after; do
    name=$(point_name end "$when" "$call")
    held=$left
    reported=$([ "$left" -eq 4 ] && echo true || echo false)

    check_reply "$name: start a TUN core" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'
    check_reply "$name: start the next one, protected" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'
    crash_during "$name" "$call:$when" 1 ignore_reply mara '{"action":"stop"}'
    check "$name: the routes still journaled are in the kernel" "$(first_ours "$held")" "$(our_blackholes)"
    check "$name: protection reported while all four are" "$reported" "$(protection_reported)"
    check_recovered "$name"
  done
done
finish
