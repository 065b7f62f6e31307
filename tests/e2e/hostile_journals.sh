#!/bin/bash
# Both journals planted, while the daemon is down, in every shape but a
# small regular file: the daemon comes up at once, stays small, and treats
# the item as an invalid journal without following it or writing through
# it; once the item is removed it works again.
source /desktop/lib.sh

invalid_journal="TUN 切换保护恢复记录无效，请修复服务"
not_released="TUN 切换保护尚未解除，请重试停止连接"
outside=/tmp/outside
error_of() { jq -r .error <<<"$1"; }

# The ping reply, if the daemon answers within 5 seconds; a reply is
# recorded for the schema check, a tool cut off by the timeout has none.
answered() {
  local output answer_status
  output=$(mktemp /tmp/reply.XXXXXX)
  printf '%s' '{"action":"ping"}' | as mara timeout 5 "$tool" >"$output" 2>/dev/null
  answer_status=$?
  pong=$(cat "$output")
  [ "$answer_status" -eq 124 ] || record_exchange '{"action":"ping"}' "$output" "$answer_status"
  rm -f "$output"
  [ "$(jq -r .ok <<<"$pong" 2>/dev/null)" = true ]
}

# What is at the journal's path and what a link there leads to, unfollowed.
item_and_target() {
  find "$1" -printf '%P %y %s %m %l\n' 2>/dev/null | sort
  sha256sum "$outside/journal.json"
}

# Stops the daemon, runs the given command, starts the daemon again and
# waits up to 8 seconds for it to answer. What the command left at the
# journal's path goes in $planted, the daemon's process id in $pid.
restart_with() {
  boot_out
  eval "$1"
  planted=$(item_and_target "$journal")
  launchctl bootstrap system "$daemon_plist" >/dev/null </dev/null
  pong=
  wait_for 8 answered
  local answers=$?
  pid=$(daemon_pid)
  return $answers
}

# A daemon that does not answer is not asked anything more: the item goes
# and the next shape is tried.
hung() {
  check "$1: answers at once" "answers" "no reply within 8 s, resident $(resident_kib) KiB"
  restart_with 'rm -rf "$journal"'
}

resident_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null; }
small() { local kib; kib=$(resident_kib); [ -n "$kib" ] && [ "$kib" -lt 65536 ] && echo small || echo "${kib:-no} KiB"; }

# Each shape, planted at $journal; $valid is a journal that, read, would
# change what the daemon does.
shapes=$(cat <<'EOF'
a FIFO|mkfifo "$journal"
a link to /dev/zero|ln -s /dev/zero "$journal"
a link to a valid journal|ln -s "$outside/journal.json" "$journal"
a dangling link|ln -s "$outside/nowhere" "$journal"
a file of 64 KiB + 1 bytes|{ printf '%s' "$valid"; head -c $((65537 - ${#valid})) /dev/zero | tr '\0' ' '; } > "$journal"
a directory|mkdir "$journal"
EOF
)

register
/usr/sbin/networksetup -setdnsservers Wi-Fi 9.9.9.9
rm -rf "$outside"
mkdir -p "$outside"

# switch-routes.json: read as it is, each would say no protection is held.
journal=$state/switch-routes.json
valid='[]'
while IFS='|' read -r shape plant; do
  name="switch-routes.json as $shape"
  printf '%s' "$valid" > "$outside/journal.json"
  restart_with "$plant" || { hung "$name"; continue; }
  check "$name: answers at once, and reports no blackhole that is not there" "false" \
    "$(jq -r .switchProtection <<<"$pong")"
  check_memory "$name: resident memory stays small" "small" "$(small)"
  echo "      resident: $(resident_kib) KiB"
  check "$name: a first TUN start runs" "true" "$(request mara "$(start_request "$(tun_config)")" | jq -r .ok)"
  check "$name: the switch to the next is refused" "$invalid_journal" \
    "$(error_of "$(request mara "$(start_request "$(tun_config)")")")"
  check "$name: stop keeps protection" "$not_released" "$(error_of "$(request mara '{"action":"stop"}')")"
  check "$name: no route was touched" "" "$(blackholes)"
  check "$name: the item is left as it was" "$planted" "$(item_and_target "$journal")"
  check "$name: the same daemon throughout" "$pid" "$(daemon_pid)"

  restart_with 'rm -rf "$journal"'
  check "$name removed: no protection" "false" "$(jq -r .switchProtection <<<"$pong")"
  check "$name removed: the takeover left behind is undone" "9.9.9.9" "$(dns_servers)"
  request mara "$(start_request "$(tun_config)")" >/dev/null
  check "$name removed: a switch runs under protection" "true" \
    "$(request mara "$(start_request "$(tun_config)")" | jq -r .ok)"
  check "$name removed: stop releases it" "true" "$(request mara '{"action":"stop"}' | jq -r .ok)"
  check "$name removed: nothing held" "|9.9.9.9" "$(blackholes)|$(dns_servers)"
done <<<"$shapes"

# dns-recovery.json: read as it is, each would record a takeover that is
# not in force, and be removed.
journal=$state/dns-recovery.json
valid='{"service":"Wi-Fi","original":["9.9.9.9"],"owned":["1.1.1.1","8.8.8.8"]}'
while IFS='|' read -r shape plant; do
  name="dns-recovery.json as $shape"
  printf '%s' "$valid" > "$outside/journal.json"
  restart_with "$plant" || { hung "$name"; continue; }
  check "$name: answers at once" "false" "$(jq -r .switchProtection <<<"$pong")"
  check_memory "$name: resident memory stays small" "small" "$(small)"
  echo "      resident: $(resident_kib) KiB"
  check "$name: a TUN start fails on the journal" "NSCocoaErrorDomain|false" \
    "$(error_of "$(request mara "$(start_request "$(tun_config)")")")|$(request mara '{"action":"ping"}' | jq -r .running)"
  check "$name: ending the TUN mode fails on the journal" "NSCocoaErrorDomain" \
    "$(error_of "$(request mara '{"action":"finish-switch-local"}')")"
  request mara "$(start_request "$(plain_config)")" >/dev/null
  check "$name: set-tun-dns fails on the journal" "NSCocoaErrorDomain NSCocoaErrorDomain" \
    "$(error_of "$(request mara '{"action":"set-tun-dns","enabled":true}')") $(error_of "$(request mara '{"action":"set-tun-dns","enabled":false}')")"
  request mara '{"action":"stop"}' >/dev/null
  check "$name: the user's servers are untouched" "9.9.9.9" "$(dns_servers)"
  check "$name: the item is left as it was" "$planted" "$(item_and_target "$journal")"
  check "$name: the same daemon throughout" "$pid" "$(daemon_pid)"

  rm -rf "$journal"
  check "$name removed: a TUN start takes over the DNS" "true|1.1.1.1 8.8.8.8" \
    "$(request mara "$(start_request "$(tun_config)")" | jq -r .ok)|$(dns_servers)"
  check "$name removed: stop puts the user's back" "true|9.9.9.9" \
    "$(request mara '{"action":"stop"}' | jq -r .ok)|$(dns_servers)"
  check "$name removed: no journal left" "" "$(ls "$state" | grep -E 'switch-routes|dns-recovery')"
done <<<"$shapes"
finish
