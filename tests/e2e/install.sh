#!/bin/bash
# Registration through the real install script and administrator prompt,
# registering again over a working installation, and the refusals.
source /desktop/lib.sh

ping_idle='{"ok":true,"running":false,"diagnostics":true,"configVersion":8,"logLifecycleVersion":2,"switchProtection":false}'
refused='{"ok":false,"error":"管理员授权已取消或服务安装失败"}\n'
answer() { printf '%s\n' "$1" > "$authorization/answer"; }

check_reply "register" mara '{"action":"register"}' "$ping_idle"
check "the prompt names the application" "安装 Velmorandi TUN 网络服务" "$(tail -n 1 "$authorization/prompts" | jq -r .prompt)"
check "the daemon runs from the installed bundle as root" "0" "$(ps -o uid= -p "$(daemon_pid)" | tr -d ' ')"
check "installed layout" \
  "755 0 $state|755 0 $state/service|755 0 $state/service/Contents/MacOS/velmorandi-tun-helper|700 0 $state/service/Contents/Resources/resources/cores/ruvo|600 0 $state/control.cdhash|600 0 $daemon_plist" \
  "$(for f in "$state" "$state/service" "$state/service/Contents/MacOS/velmorandi-tun-helper" \
      "$state/service/Contents/Resources/resources/cores/ruvo" "$state/control.cdhash" "$daemon_plist"; do
       find "$f" -maxdepth 0 -printf '%m %U %p\n'; done | paste -sd'|')"
check "control.cdhash pins the tool" "$(sha256sum "$tool" | cut -c1-40)" "$(cat "$state/control.cdhash")"
check "no staging directory is left" "" "$(ls /Library/PrivilegedHelperTools 2>/dev/null)"

first=$(daemon_pid)
check_reply "register again over a working installation" mara '{"action":"register"}' "$ping_idle"
check "a new daemon serves" "yes" "$([ "$(daemon_pid)" != "$first" ] && echo yes || echo no)"

# The tool started by a relative path, or through a "." segment, still finds
# its bundle: the daemon it ships and the name the prompt shows.
for started in "cd $app/Contents/MacOS && ./velmorandi-tunctl" "$app/Contents/MacOS/./velmorandi-tunctl"; do
  prompts=$(wc -l < "$authorization/prompts")
  printf '%s' '{"action":"register"}' | as mara /bin/sh -c "$started" >/tmp/reply
  status=$?
  record_exchange '{"action":"register"}' /tmp/reply "$status"
  check "register, started as: $started" "$ping_idle|0" "$(cat /tmp/reply)|$status"
  check "one prompt, naming the application, started as: $started" \
    "$((prompts + 1))|安装 Velmorandi TUN 网络服务" \
    "$(wc -l < "$authorization/prompts")|$(tail -n 1 "$authorization/prompts" | jq -r .prompt)"
done

answer cancel
check_reply "a cancelled prompt" mara '{"action":"register"}' "$refused"
answer consent

check_reply "unregister" mara '{"action":"unregister"}' '{"ok":true}\n'
# The bootout behind it returns before the daemon has exited.
wait_for $((30 * slowdown)) daemon_unloaded

# A service directory that is a symbolic link, or owned by someone else.
mv "$state" "$state.real"
ln -s "$state.real" "$state"
check_reply "a linked service directory is refused" mara '{"action":"register"}' "$refused"
check "nothing was bootstrapped" "" "$(daemon_pid)"
rm "$state"
mv "$state.real" "$state"
chown 501 "$state"
check_reply "a service directory owned by a user is refused" mara '{"action":"register"}' "$refused"
check "nothing was bootstrapped" "" "$(daemon_pid)"
chown 0 "$state"

# A helper one byte different from the pin never reaches the prompt.
prompts=$(wc -l < "$authorization/prompts")
cp "$app/Contents/MacOS/velmorandi-tun-helper" /tmp/helper
printf 'x' >> "$app/Contents/MacOS/velmorandi-tun-helper"
check_reply "a helper that is not the pinned one" mara '{"action":"register"}' \
  '{"ok":false,"error":"TUN helper integrity check failed"}\n'
check "no prompt was shown" "$prompts" "$(wc -l < "$authorization/prompts")"
cp /tmp/helper "$app/Contents/MacOS/velmorandi-tun-helper"

check_reply "register once more" mara '{"action":"register"}' "$ping_idle"
finish
