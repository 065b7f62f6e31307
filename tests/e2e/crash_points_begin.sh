#!/bin/bash
# The daemon killed before and after each route command of begin, which runs
# when "start" replaces a running TUN core: look-ups of the four prefixes, then
# for each prefix its add and the look-up that confirms it. Once the journal
# lists the four, the relaunch lays again whatever the kill kept from the
# kernel, so protection is whole whenever it is journaled; "stop" must then
# release it all.
# Last, each add command dies itself after it took its route.
source /e2e/crash_point_lib.sh

# Each call in the order begin makes it, with the number of our routes added
# before it runs.
calls=(
  route/get:1 0  route/get:2 0  route/get:3 0  route/get:4 0
  route/add:1 0  route/get:5 1  route/add:2 1  route/get:6 2
  route/add:3 2  route/get:7 3  route/add:4 3  route/get:8 4
)

prepare_mac
for ((i = 0; i < ${#calls[@]}; i += 2)); do
  call=${calls[i]} added=${calls[i + 1]}
  for when in before after; do
    name=$(point_name begin "$when" "$call")
    # The journal is written after the look-ups, before the first add.
    journaled=$([ "${call%:*}" = route/add ] || [ "${call##*:}" -gt 4 ] && echo true || echo false)
    held=0
    [ "$journaled" = false ] || held=4

    check_reply "$name: start a TUN core" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'
    crash_during "$name" "$call:$when" 1 ignore_reply mara "$(start_request "$(tun_config)")"
    check "$name: the journaled routes are in the kernel" "$(first_ours "$held")" "$(our_blackholes)"
    check "$name: protection reported while journaled" "$journaled" "$(protection_reported)"
    check_recovered "$name"
  done
done

# The route command itself killed once it took its route, the daemon running
# on: start fails with the command's error and the rollback releases that
# route too, so nothing of ours stays and nothing is held.
for call in route/add:1 route/add:2 route/add:3 route/add:4; do
  name="begin: ${call%:*} #${call##*:} itself killed after acting"
  check_reply "$name: start a TUN core" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'
  before=$(launches)
  arm "$call:dies"
  check_reply "$name: start refused" mara "$(start_request "$(tun_config)")" \
    '{"ok":false,"error":"TUN 切换保护路由操作失败，已保留当前网络保护"}'
  disarm
  check "$name: the daemon ran on" "$before" "$(launches)"
  check "$name: no route of ours" "" "$(our_blackholes)"
  check "$name: no protection held" false "$(protection_reported)"
  check_recovered "$name"
done
finish
