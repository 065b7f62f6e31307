#!/bin/bash
# Hostile clients of the daemon's socket: programs that are not the control
# tool, root, a socket left to another program, and connections that abuse
# the frame protocol or just sit there, while the real tool is still served.
#
# /tools/frame_client speaks the frame protocol itself. Preloaded into the
# control tool (in_tool), it runs in a process whose executable is the tool,
# so the daemon admits it: that is how frames reach the daemon's reader.
source /desktop/lib.sh

socket=/var/run/xpc/$label
ping='{"action":"ping"}'
ping_idle='{"ok":true,"running":false,"diagnostics":true,"configVersion":8,"logLifecycleVersion":2,"switchProtection":false}'
refused_reply='{"ok":false,"error":"TUN 服务通信失败（4099），请重新安装 TUN 服务后重试"}'

in_tool() {
  local user=$1 executable=$2
  shift 2
  as "$user" env FRAME_CLIENT_IN_TOOL=1 LD_PRELOAD=/tools/libframe_client_in_tool.so "$executable" "$@"
}
# A ping by the real tool, timed: "<reply>" and the milliseconds in $elapsed.
timed_ping() {
  local started=$(date +%s%N)
  send mara "$ping"
  elapsed=$((($(date +%s%N) - started) / 1000000))
}
served_quickly() {
  timed_ping
  echo "      ping by the tool: ${elapsed} ms" >&2
  [ "$reply" = "$ping_idle" ] && [ "$elapsed" -lt $((1000 * slowdown)) ] && echo yes || echo "no: $reply"
}

register
daemon=$(daemon_pid)

# Executables that are not the tool: the copies live beside it, so that the
# tool's own checks (which look at its bundle) pass and only the daemon judges.
macos=$app/Contents/MacOS
cp "$tool" "$macos/tunctl-one-byte"
printf '\x01' >> "$macos/tunctl-one-byte"
cp /tools/tunctl_other_build "$macos/tunctl-other-build"
cp /tools/frame_client "$macos/unsigned"
cp /tools/frame_client_other_id "$macos/other-identifier"

check "the real tool is admitted (the fixture works)" \
  "accepted|$ping_idle" "$(in_tool mara "$tool" "$socket" session "$ping" | paste -sd'|')"
while IFS='|' read -r name run; do
  check "refused at the connection: $name" "refused" "$(eval "$run" | paste -sd'|')"
done <<EOF
an unsigned program|as mara "$macos/unsigned" "$socket" session '$ping'
a program signed with another identifier|as mara "$macos/other-identifier" "$socket" session '$ping'
a copy of the tool with one byte changed|in_tool mara "$macos/tunctl-one-byte" "$socket" session '$ping'
the tool from another build|in_tool mara "$macos/tunctl-other-build" "$socket" session '$ping'
the real tool run by root|in_tool root "$tool" "$socket" session '$ping'
EOF
for copy in tunctl-one-byte tunctl-other-build; do
  printf '%s' "$ping" | as mara "$macos/$copy" >/tmp/reply
  status=$?
  record_exchange "$ping" /tmp/reply "$status"
  check "$copy hears the connection refusal" "$refused_reply|0" "$(cat /tmp/reply)|$status"
done

# A program that connects and then replaces itself by the tool, leaving the
# socket to a child of its own. The daemon judges the executable the process
# runs when it looks, which after the exec is the tool's: the child, a
# program that is not the tool, must still never be served.
served=0
for attempt in $(seq 40); do
  result=$(as mara "$macos/unsigned" "$socket" exec-race "$tool" < <(sleep 0.3) 2>/dev/null | grep -E '^(served|refused|closed)')
  case $result in served*) served=$((served + 1)) ;; esac
done
check "connect, then exec the tool: the child left with the socket is never served (times served of 40)" "0" "$served"

# A socket the tool hands on to a child that is not the tool: the listener
# does not look at the socket's later holders (documented), so the child is
# served as the tool was. Shown, not judged: it takes code running inside
# the tool's own process.
echo "note  the tool's socket handed to an unsigned child: $(in_tool mara "$tool" "$socket" hand-on "$macos/unsigned" --fd 3 session "$ping" | paste -sd' ')"

# Frames that announce too much are refused before anything is allocated.
check "a header announcing 4 GiB closes the connection" "accepted|closed" \
  "$(in_tool mara "$tool" "$socket" raw ffffffff | paste -sd'|')"
check "a header announcing 16 MiB and one byte closes it" "accepted|closed" \
  "$(in_tool mara "$tool" "$socket" raw 01000001 | paste -sd'|')"
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$daemon/status")
check_memory "the daemon allocated nothing for them (resident under 64 MiB)" "yes" "$([ "$rss" -lt 65536 ] && echo yes || echo "no: $rss kB")"

# Connections that hold on: half a frame, and a thousand that never send,
# from programs that are not the tool and from the tool itself, each as a
# user of its own (a user is limited to as many connections as the daemon
# gives one user, refused ones included while they are being judged).
in_tool mara "$tool" "$socket" raw 000000647b22616374696f6e223a --hold >/tmp/half &
half=$!
as nobody "$macos/unsigned" "$socket" hold 1000 >/tmp/unsigned-idle &
unsigned_idle=$!
in_tool omar "$tool" "$socket" hold 1000 $((2 * slowdown)) >/tmp/tool-idle &
tool_idle=$!
wait_for $((15 * slowdown)) bash -c '[ -s /tmp/unsigned-idle ] && [ -s /tmp/tool-idle ] && [ "$(wc -l < /tmp/half)" -ge 2 ]'
check "half a frame keeps its connection open" "accepted|open" "$(paste -sd'|' /tmp/half)"
check "a thousand idle connections of an unsigned program are all refused" "accepted 0 refused 1000 pending 0" \
  "$(cat /tmp/unsigned-idle)"
held=$(cut -d' ' -f2 /tmp/tool-idle)
check "of a thousand idle connections of the tool, the daemon holds one user's share" "32" "$held"
check "meanwhile the real tool is served, in under $slowdown s" "yes" "$(served_quickly)"
kill "$half" "$unsigned_idle" "$tool_idle"
wait "$half" "$unsigned_idle" "$tool_idle" 2>/dev/null
check "still served once they are gone" "yes" "$(served_quickly)"
check "the same daemon throughout" "$daemon" "$(daemon_pid)"
finish
