#!/bin/bash
# The system log of the simulated Mac, as its users meet it: what syslog(3),
# logger and a raw sender put at /dev/log comes out of /var/log/system.log,
# `log show` and `log stream`, and `velmorandi service-log` shows the
# service's messages.
source /desktop/lib.sh

helper=velmorandi-tun-helper
helper_predicate='process == "velmorandi-tun-helper"'

# Sends one message with syslog(3), as a program named NAME does with
# LOG_PID and LOG_DAEMON; prints the sender's process id.
syslog_as() {
  local user=$1 name=$2 level=$3 text=$4
  as "$user" /usr/bin/python3 -c '
import os, sys, syslog
syslog.openlog(sys.argv[1], syslog.LOG_PID, syslog.LOG_DAEMON)
syslog.syslog(getattr(syslog, sys.argv[2]), sys.argv[3])
print(os.getpid())' "$name" "$level" "$text"
}

# Sends bytes as they are, from a login user.
raw_as() {
  as "$1" /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.sendto(sys.argv[1].encode("utf-8", "surrogateescape"), "/dev/log")' "$2"
}

records() { wc -l </var/log/system.records; }
# /usr/bin/stat is the Mac's here.
mode_owner() { find "$1" -maxdepth 0 -printf '%M %u'; }
size() { wc -c <"$1"; }
wait_records() { wait_for "$((5 * slowdown))" test "$(records)" -ge "$1"; }

check "the socket: every user sends" "srw-rw-rw- root" "$(mode_owner /dev/log)"
check "the log directory" "drwxr-xr-x root" "$(mode_owner /var/log)"

notice_pid=$(syslog_as root "$helper" LOG_NOTICE "takeover routes in place")
error_pid=$(syslog_as root "$helper" LOG_ERR "route add failed: File exists")
fault_pid=$(syslog_as root "$helper" LOG_CRIT "protection lost")
syslog_as root "$helper" LOG_INFO "heartbeat from 501" >/dev/null
syslog_as root "$helper" LOG_DEBUG "frame of 42 bytes" >/dev/null
as mara /usr/bin/logger -t mara-note "hello from mara"
raw_as omar $'\e[31mred\nline'
wait_records 7
check "every message kept" 7 "$(records)"

check "system.log: syslog(3)'s message in a Mac's form" yes \
  "$(grep -qE "^[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} simulated-mac $helper\[$notice_pid\] <Notice>: takeover routes in place\$" /var/log/system.log && echo yes)"
check "system.log: the levels kept" "<Notice> <Error> <Critical> <Info> <Debug> <Notice> <Notice>" \
  "$(grep -oE ' <[A-Za-z]+>: ' /var/log/system.log | tr -d ' :' | paste -sd' ' -)"
check "system.log: a malformed datagram, escaped on one line" yes \
  "$(grep -qF 'unknown[' /var/log/system.log && grep -F 'unknown[' /var/log/system.log | grep -qF '<Notice>: \x1b[31mred\nline' && echo yes)"
check "system.log: readable by every user, written by root alone" "-rw-r--r-- root" \
  "$(mode_owner /var/log/system.log)"

# log show, as a login user types it.
out=$(as mara /usr/bin/log show --predicate "$helper_predicate")
check "log show: the heading" "Timestamp                       Thread     Type        Activity             PID    TTL  " \
  "$(head -n 1 <<<"$out")"
check "log show: the service's messages, without info and debug" \
  "Notice $notice_pid $helper: takeover routes in place|Error $error_pid $helper: route add failed: File exists|Fault $fault_pid $helper: protection lost" \
  "$(tail -n +2 <<<"$out" | awk '{type = $4; pid = $6; $1 = $2 = $3 = $4 = $5 = $6 = $7 = ""; sub(/^ +/, ""); print type, pid, $0}' | paste -sd'|' -)"
check "log show: a line's timestamp and columns" yes \
  "$(sed -n 2p <<<"$out" | grep -qE "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}[+-][0-9]{4} 0x0        Notice      0x0                  $notice_pid +0    $helper: takeover routes in place\$" && echo yes)"
check "log show --info" 4 "$(as mara /usr/bin/log show --info --predicate "$helper_predicate" | tail -n +2 | wc -l)"
check "log show --debug" 5 "$(as mara /usr/bin/log show --debug --predicate "$helper_predicate" | tail -n +2 | wc -l)"
check "log show: logger's message" "mara-note: hello from mara" \
  "$(as omar /usr/bin/log show --last 1m --predicate 'process == "mara-note"' | tail -n +2 | sed 's/.*  //')"
check "log show --last: all is recent" 6 "$(as mara /usr/bin/log show --last 1m --debug | tail -n +2 | grep -vc unknown)"
check "log show: a subsystem matches no syslog message" "" \
  "$(as mara /usr/bin/log show --debug --predicate 'subsystem == "com.velmorandi.tun"' | tail -n +2)"

out=$(as mara /usr/bin/log show --predicate "$helper_predicate or process == \"mara-note\"" 2>&1)
check "log show: a predicate beyond process, subsystem and and" \
  "64|log: Cannot run query: unsupported predicate: $helper_predicate or process == \"mara-note\"" "$?|$out"

# log stream: what arrives while it runs, until it is stopped (a job in the
# background of a script ignores SIGINT).
stream_out=$(mktemp /tmp/stream.XXXXXX)
as mara /usr/bin/log stream --predicate "$helper_predicate" >"$stream_out" 2>&1 &
stream=$!
wait_for "$((5 * slowdown))" grep -q '^Timestamp' "$stream_out"
syslog_as root "$helper" LOG_NOTICE "a new message" >/dev/null
as mara /usr/bin/logger -t mara-note "not the service's"
syslog_as root "$helper" LOG_INFO "info, left out" >/dev/null
syslog_as root "$helper" LOG_ERR "and another" >/dev/null
wait_for "$((5 * slowdown))" grep -q 'and another$' "$stream_out"
check "log stream: the new messages of the service" "$helper: a new message|$helper: and another" \
  "$(tail -n +2 "$stream_out" | sed 's/.*  //' | paste -sd'|' -)"
kill -TERM "$stream" 2>/dev/null
wait "$stream" 2>/dev/null
check "log stream: ends when stopped" no "$(kill -0 "$stream" 2>/dev/null && echo yes || echo no)"

# The desktop application's view of the service's record.
out=$(as mara /desktop/bin/velmorandi service-log 2>&1)
check "velmorandi service-log: the service's messages of the last ten minutes" \
  "0|$helper: takeover routes in place|$helper: route add failed: File exists|$helper: protection lost|$helper: a new message|$helper: and another" \
  "$?|$(tail -n +2 <<<"$out" | sed 's/.*  //' | paste -sd'|' -)"
out=$(as mara /desktop/bin/velmorandi service-log --last 2h 2>&1)
check "velmorandi service-log --last 2h" "0|6" "$?|$(wc -l <<<"$out")"
out=$(as mara /desktop/bin/velmorandi service-log --last soon 2>&1)
check "velmorandi service-log: a wrong duration, as log says it" "64|log: invalid value for --last: soon (Nm, Nh, Ns or Nd)" \
  "$?|$(head -n 1 <<<"$out")"
out=$(as mara /desktop/bin/velmorandi service-log now 2>&1)
check "velmorandi service-log: a wrong argument" "64|usage: velmorandi [-v] COMMAND" "$?|$(head -n 1 <<<"$out")"

# A login user's flood: the receiver keeps up, the sender is never held
# for long, and the files stay bounded.
started=$SECONDS
as omar /usr/bin/python3 -c '
import socket
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.settimeout(5)
s.connect("/dev/log")
for i in range(100000):
    s.send(b"<14>Dec 21 19:30:01 flooder[1]: %06d %s" % (i, b"x" * 100))'
check "flood: 100000 messages sent without a wait of 5 s" 0 "$?"
echo "#     the flood took $((SECONDS - started)) s"
wait_for "$((10 * slowdown))" grep -q 'flooder\[[0-9]*\] <Info>: 099999 ' /var/log/system.log
check "flood: the last message kept" yes "$(tail -n 1 /var/log/system.log | grep -q ': 099999 x' && echo yes)"
check "flood: system.log and system.log.0 each at most 8 MiB" yes \
  "$(test -f /var/log/system.log.0 && test "$(size /var/log/system.log)" -le $((8 << 20)) &&
    test "$(size /var/log/system.log.0)" -le $((8 << 20)) && echo yes)"

finish
