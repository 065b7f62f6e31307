#!/bin/bash
# Hostile files: a tampered control.cdhash, symbolic links planted in the
# service directory between requests, a linked device state directory, and
# a core swapped for other bytes.
source /desktop/lib.sh

socket=/var/run/xpc/$label
ping='{"action":"ping"}'
ping_idle='{"ok":true,"running":false,"diagnostics":true,"configVersion":8,"logLifecycleVersion":2,"switchProtection":false}'
refused_reply='{"ok":false,"error":"TUN 服务通信失败（4099），请重新安装 TUN 服务后重试"}'
cdhash=$state/control.cdhash
installed_core=$state/service/Contents/Resources/resources/cores/ruvo
pin=$(sha256sum "$app/Contents/Resources/resources/cores/ruvo" | cut -d' ' -f1)

in_tool() {
  local user=$1
  shift
  as "$user" env FRAME_CLIENT_IN_TOOL=1 LD_PRELOAD=/tools/libframe_client_in_tool.so "$tool" "$@"
}
error_of() { jq -r .error <<<"$1"; }

# Stops the daemon and lets launchd start it again; waits until the new one
# listens (whether it admits anyone or not).
relaunch() {
  local old
  old=$(daemon_pid)
  boot_out
  launchctl bootstrap system "$daemon_plist" >/dev/null
  relaunched() { local p; p=$(daemon_pid); [ -n "$p" ] && [ "$p" != "$old" ]; }
  # The listener answers "accepted" or "refused" once it listens.
  listens() { [ -n "$(as mara /tools/frame_client "$socket" session '{}' 2>/dev/null)" ]; }
  wait_for 20 relaunched && wait_for 20 listens
  check "relaunched: the new daemon listens" 0 $?
}

register
digits=$(cat "$cdhash")

# control.cdhash in every shape the daemon must doubt: each makes it refuse
# every client, the real tool included, after a relaunch.
while IFS='|' read -r name tamper; do
  cp -a "$cdhash" /tmp/cdhash.good
  eval "$tamper"
  relaunch
  send mara "$ping"
  check "control.cdhash $name: the tool is refused" "$refused_reply|0" "$reply|$status"
  check "control.cdhash $name: no connection is admitted" "refused" "$(in_tool mara "$socket" session "$ping")"
  rm -rf "$cdhash"
  cp -a /tmp/cdhash.good "$cdhash"
done <<EOF
as a symbolic link|mv "$cdhash" /tmp/cdhash.target; ln -s /tmp/cdhash.target "$cdhash"
as a directory|rm "$cdhash"; mkdir "$cdhash"; printf '%s' "$digits" > "$cdhash/$digits"
owned by another user|chown 501 "$cdhash"
with a line end|printf '%s\n' "$digits" > "$cdhash"
with the digits in another case and a line end|printf '%s\r\n' "${digits^^}" > "$cdhash"
EOF
relaunch
check_reply "control.cdhash restored: the tool is served again" mara "$ping" "$ping_idle"

# Symbolic links planted in the service directory between requests. Every
# link points into /tmp/outside; after the requests that write the service
# directory, nothing there has been created or changed.
outside=/tmp/outside
snapshot() { (cd "$outside" && find . -printf '%p %y %s %m %U\n' | sort; find . -type f -exec sha256sum {} + | sort); }
write_requests() {
  request mara "$(start_request "$(tun_config)")"
  request mara '{"action":"set-tun-dns","enabled":false}'
  request mara '{"action":"set-tun-dns","enabled":true}'
  request mara '{"action":"stop-for-switch"}'
  request mara "$(start_request "$(tun_config)")"
  request mara '{"action":"finish-switch"}'
  request mara '{"action":"stop"}'
}
while IFS='|' read -r name plant; do
  rm -rf "$outside"
  mkdir -p "$outside/dir"
  echo sentinel > "$outside/file"
  request mara "$(start_request "$(tun_config)")" >/dev/null
  eval "$plant"
  before=$(snapshot)
  replies=$(write_requests)
  check "$name: nothing outside is created or changed" "$before" "$(snapshot)"
  [ "$(request mara "$ping" | jq -r .ok)" = true ] || echo "      replies: $replies"
  request mara '{"action":"stop"}' >/dev/null
  [ -L "$state" ] && { rm "$state"; mv "$state.real" "$state"; }
  find "$state" -maxdepth 1 -type l -delete
done <<EOF
the state directory replaced by a link to a copy|cp -a "$state" "$outside/state"; mv "$state" "$state.real"; ln -s "$outside/state" "$state"
switch-routes.json as a link to a file|ln -sfn "$outside/file" "$state/switch-routes.json"
dns-recovery.json as a link to a file|request mara '{"action":"set-tun-dns","enabled":false}' >/dev/null; ln -sfn "$outside/file" "$state/dns-recovery.json"
dns-recovery.json as a link to a missing file|request mara '{"action":"set-tun-dns","enabled":false}' >/dev/null; ln -sfn "$outside/new" "$state/dns-recovery.json"
the core copy as a link to a file|ln -sfn "$outside/file" "$state/ruvo"
the core copy as a link to the genuine core|cp "$installed_core" "$outside/ruvo"; chmod 700 "$outside/ruvo"; ln -sfn "$outside/ruvo" "$state/ruvo"
config.json as a link to a directory|ln -sfn "$outside/dir" "$state/config.json"
EOF
check "the copy that runs is root's own, 0700, with the pinned digest" "700 0 $pin" \
  "$(request mara "$(start_request "$(plain_config)")" >/dev/null; find "$state/ruvo" -printf '%m %U') $(sha256sum "$state/ruvo" | cut -d' ' -f1)"
request mara '{"action":"stop"}' >/dev/null

# The device state directory of a tidewalk proxy, with a link at each level.
device_state="/Users/mara/Library/Application Support/com.velmorandi.app.4e9d21c07ab83f5e6d10/rvs"
tidewalk_config() {
  plain_config | jq -c --arg dir "$device_state" '. + {proxies: [{name: "walk", type: "tidewalk", server: "walk.example.net",
    port: 443, tidewalk: {state_dir: $dir}}]}'
}
as mara mkdir -p "$device_state"
check "a plain device state directory is accepted" "true" "$(request mara "$(start_request "$(tidewalk_config)")" | jq -r .ok)"
request mara '{"action":"stop"}' >/dev/null
level=$device_state
while [ "$level" != /Users ]; do
  mv "$level" "$level.real"
  ln -s "$(basename "$level").real" "$level"
  chown -h 501:20 "$level"
  check "Linked device state directory: link at $level" "Linked device state directory" \
    "$(error_of "$(request mara "$(start_request "$(tidewalk_config)")")")"
  rm "$level"
  mv "$level.real" "$level"
  level=$(dirname "$level")
done
check "no core was started" "false" "$(request mara "$ping" | jq -r .running)"

# The installed bundle's core replaced by other bytes: start refuses it.
cp "$installed_core" /tmp/core.good
cp "$installed_core" /tmp/core.other
printf 'x' >> /tmp/core.other
cp /tmp/core.other "$installed_core"
check "an installed core with other bytes: start fails" "Core integrity validation failed" \
  "$(error_of "$(request mara "$(start_request "$(plain_config)")")")"
cp /tmp/core.good "$installed_core"

# The core swapped back and forth while starts are asked for: each start
# runs the verified bytes or none at all.
( while :; do cp /tmp/core.other "$installed_core.new"; mv -f "$installed_core.new" "$installed_core"
    cp /tmp/core.good "$installed_core.new"; mv -f "$installed_core.new" "$installed_core"; done ) &
swapper=$!
started=0 refused=0 wrong=
for attempt in $(seq 30); do
  reply=$(request mara "$(start_request "$(plain_config)")")
  case $(error_of "$reply") in
    null) started=$((started + 1))
          core=$(pgrep -P "$(daemon_pid)" | head -n 1)
          digest=$(sha256sum "/proc/$core/exe" | cut -d' ' -f1)
          [ "$digest" = "$pin" ] || wrong="$wrong $digest" ;;
    "Core integrity validation failed") refused=$((refused + 1)) ;;
    *) wrong="$wrong $reply" ;;
  esac
done
kill "$swapper"; wait "$swapper" 2>/dev/null
cp /tmp/core.good "$installed_core"
echo "      while the core was swapped: $started started, $refused refused"
check "every core that ran had the pinned digest" "" "$wrong"
request mara '{"action":"stop"}' >/dev/null
finish
