#!/bin/bash
# Every action through the tool, as the login user, with the exact replies;
# the ownership of the service; root refused at the connection.
source /desktop/lib.sh

check_reply "service-status before the install" mara '{"action":"service-status"}' '{"ok":true,"status":0}\n'
check_reply "a request without a service" mara '{"action":"ping"}' \
  '{"ok":false,"error":"TUN 服务通信失败（4099），请重新安装 TUN 服务后重试"}'

ping_idle='{"ok":true,"running":false,"diagnostics":true,"configVersion":8,"logLifecycleVersion":2,"switchProtection":false}'
check_reply "register" mara '{"action":"register"}' "$ping_idle"
check_reply "service-status" mara '{"action":"service-status"}' '{"ok":true,"status":1}\n'
check_reply "ping" mara '{"action":"ping"}' "$ping_idle"
check_reply "ping with other members, spaced" mara ' { "action" : "ping", "x": [1, 2] } ' "$ping_idle"
check_reply "logs before any core" mara '{"action":"logs"}' '{"ok":true,"logs":""}'
check_reply "startup-error before any core" mara '{"action":"startup-error"}' '{"ok":true,"running":false,"error":""}'
check_reply "heartbeat without a core" mara '{"action":"heartbeat"}' '{"ok":true,"running":false}'
invalid check_reply "an unknown action" mara '{"action":"PING"}' '{"ok":false,"error":"Unsupported command"}'
invalid check_reply "a numeric action" mara '{"action":5}' '{"ok":false,"error":"Invalid request"}'
invalid check_reply "not JSON" mara 'ping' '{"ok":false,"error":"NSCocoaErrorDomain"}\n'
invalid send mara '[]'
check "an array is refused by the tool" "|65" "$reply|$status"
check_reply "tun-device without a core" mara '{"action":"tun-device"}' '{"ok":false,"error":"TUN 内核未运行"}'
check_reply "set-tun-dns without a core" mara '{"action":"set-tun-dns","enabled":true}' \
  '{"ok":false,"error":"TUN core is not running or switch is invalid"}'
check_reply "finish-switch without a core" mara '{"action":"finish-switch"}' \
  '{"ok":false,"error":"新内核尚未就绪，已保留 TUN 切换保护"}'
check_reply "a refused configuration" mara "$(start_request '{"script":"x"}')" \
  '{"ok":false,"error":"TUN 服务不允许文件或脚本配置：script"}'
invalid check_reply "no engine" mara '{"action":"start","config":"{}"}' '{"ok":false,"error":"Missing configuration"}'

check_reply "start without TUN" mara "$(start_request "$(plain_config)")" '{"ok":true,"running":true}'
check_reply "a second user is shut out" omar '{"action":"ping"}' \
  '{"ok":false,"error":"TUN is owned by another login session"}'
invalid check_reply "even for an unknown action" omar '{"action":"reboot"}' \
  '{"ok":false,"error":"TUN is owned by another login session"}'
send root '{"action":"ping"}'
check "root is refused at the connection" \
  '{"ok":false,"error":"TUN 服务通信失败（4099），请重新安装 TUN 服务后重试"}|0' "$reply|$status"
check_reply "heartbeat" mara '{"action":"heartbeat"}' '{"ok":true,"running":true}'
check "logs show the core's output" "ruvo: arguments: -d $state -f -" \
  "$(request mara '{"action":"logs"}' | jq -r .logs | head -n 1)"
invalid check_reply "set-tun-dns with a number" mara '{"action":"set-tun-dns","enabled":1}' \
  '{"ok":false,"error":"TUN core is not running or switch is invalid"}'
check_reply "set-tun-dns on" mara '{"action":"set-tun-dns","enabled":true}' '{"ok":true,"running":true}'
check "DNS taken over" "1.1.1.1 8.8.8.8" "$(dns_servers)"
check_reply "set-tun-dns off" mara '{"action":"set-tun-dns","enabled":false}' '{"ok":true,"running":true}'
check "DNS restored" "There aren't any DNS Servers set on Wi-Fi." "$(dns_servers)"
check_reply "stop-for-switch without TUN" mara '{"action":"stop-for-switch"}' \
  '{"ok":true,"running":false,"switchProtection":false}'
check_reply "abort-start" mara '{"action":"abort-start"}' '{"ok":true,"running":false}'
check_reply "finish-switch-local" mara '{"action":"finish-switch-local"}' '{"ok":true}'
check_reply "the second user may now act" omar '{"action":"ping"}' "$ping_idle"

check_reply "a core that fails at once" mara \
  "$(start_request "$(plain_config | jq -c '. + {"ruvo-test": {stderr: ["FATAL: no route to the server"], exit: 1}}')")" \
  '{"ok":true,"running":true}'
sleep 0.5
check_reply "startup-error tells why" mara '{"action":"startup-error"}' \
  '{"ok":true,"running":false,"error":"FATAL: no route to the server"}'
check_reply "stop" mara '{"action":"stop"}' '{"ok":true,"running":false}'

check_reply "unregister" mara '{"action":"unregister"}' '{"ok":true}\n'
# The bootout behind it returns before the daemon has exited.
wait_for $((30 * slowdown)) daemon_unloaded
check "the daemon is gone" "" "$(daemon_pid)"
check "the property list is gone" "no" "$([ -e "$daemon_plist" ] && echo yes || echo no)"
check_reply "service-status after unregister" mara '{"action":"service-status"}' '{"ok":true,"status":0}\n'
check_reply "unregister again" mara '{"action":"unregister"}' '{"ok":true}\n'
finish
