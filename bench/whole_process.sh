#!/bin/bash
# The whole-process figures, played in a simulated Mac by scripts/bench: each
# beside its floor measured in the same run, as medians of many runs.
#
#   ping          the tool's "ping" through the daemon   /bin/true, spawned the same way
#   logs          "logs" with a core running             "ping"
#   start, first  TUN "start", the core copied anew      openssl dgst -sha256 of the core
#                 (the row names the file system of the state directory)
#   start, again  TUN "start", the copy reused           openssl dgst -sha256 of the core
#   stop          TUN "stop"                             "ping" (the difference is the stop's own work)
#   switch        a TUN core replaced on the same        the new core's own take-over, from its
#                 service: "start", then "finish-switch" start to its routes in
#                 (held from the start's request to
#                 finish-switch's reply), with its parts
#                 and the commands it ran, by kind
#
# ping and logs are timed inside one shell of the login user; the rest from
# root's shell, each run of the figure and of its floor through the same
# switch to the login user.
source /desktop/lib.sh
runs=${BENCH_RUNS:-41}
start_runs=${BENCH_START_RUNS:-11}
switch_runs=${BENCH_SWITCH_RUNS:-21}

register
core="$app/Contents/Resources/resources/cores/ruvo"
copy="$state/ruvo"
start_request "$(tun_config)" >/tmp/start.json
printf '%s' '{"action":"ping"}' >/tmp/ping.json
printf '%s' '{"action":"logs"}' >/tmp/logs.json
printf '%s' '{"action":"stop"}' >/tmp/stop.json
chmod 644 /tmp/*.json

cat >/tmp/median.sh <<'EOS'
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# The median microseconds of `runs` runs of COMMAND with its standard input from INPUT.
median_us() {
  local input=$1 t0
  shift
  for _ in $(seq "$runs"); do
    t0=${EPOCHREALTIME/./}
    "$@" <"$input" >/dev/null
    echo $((${EPOCHREALTIME/./} - t0))
  done | median
}
EOS
source /tmp/median.sh
as_mara() { as mara env runs="$runs" tool="$tool" bash -c "source /tmp/median.sh; $1"; }

# The median microseconds of a TUN start, with the daemon's copy of the core
# kept or removed before each.
start_us() {
  local keep=$1 t0
  for _ in $(seq "$start_runs"); do
    request mara '{"action":"stop"}' >/dev/null
    [ "$keep" = yes ] || rm -f "$copy"
    t0=${EPOCHREALTIME/./}
    as mara "$tool" </tmp/start.json >/dev/null
    echo $((${EPOCHREALTIME/./} - t0))
  done | median
}
stop_us() {
  local t0
  for _ in $(seq "$start_runs"); do
    as mara "$tool" </tmp/start.json >/dev/null
    t0=${EPOCHREALTIME/./}
    as mara "$tool" </tmp/stop.json >/dev/null
    echo $((${EPOCHREALTIME/./} - t0))
  done | median
}

row() {
  awk -v what="$1" -v floor="$2" -v measured="$3" -v base="$4" \
    'BEGIN { printf "| %s | %s | %.1f ms | %.1f ms | %.1f× |\n", what, floor, measured / 1000, base / 1000, measured / base }'
}

echo "| figure | floor | measured | floor time | ratio |"
echo "|---|---|---|---|---|"
row "ping" "/bin/true" "$(as_mara 'median_us /tmp/ping.json "$tool"')" "$(as_mara 'median_us /tmp/ping.json /bin/true')"

request mara "$(start_request "$(plain_config)")" >/dev/null
row "logs" "ping" "$(as_mara 'median_us /tmp/logs.json "$tool"')" "$(as_mara 'median_us /tmp/ping.json "$tool"')"

digest=$(runs=$start_runs median_us /dev/null as mara /usr/bin/openssl dgst -sha256 "$core")
megabytes=$(($(wc -c <"$core") >> 20))
filesystem=$(findmnt -n -o FSTYPE -T "$state")
row "TUN start, ${megabytes} MiB core, first, state directory on $filesystem" "openssl dgst -sha256" \
  "$(start_us no)" "$digest"
row "TUN start, ${megabytes} MiB core, copy reused" "openssl dgst -sha256" "$(start_us yes)" "$digest"
row "TUN stop" "ping" "$(stop_us)" "$(runs=$start_runs median_us /tmp/ping.json as mara "$tool")"
request mara '{"action":"stop"}' >/dev/null

# Switches: each core writes when it started, when its routes were in, when
# it read its SIGTERM and when it had undone its takeover (ruvo's
# "timing-record"); the trace of the system commands gives what the daemon
# ran. One line of microseconds a switch, from the start's request (t0):
#   held start finish before begin signal core_stop relaunch floor check end commands blackholed
# and the commands by kind in /tmp/switch-commands.N.
timing=/tmp/switch-timing
start_request "$(tun_config "{\"ruvo-test\":{\"timing-record\":\"$timing\"}}")" >/tmp/switch.json
printf '%s' '{"action":"finish-switch"}' >/tmp/finish.json
chmod 644 /tmp/switch.json /tmp/finish.json
switch_parts() {
  local t0 t1 t2
  as mara "$tool" </tmp/switch.json >/dev/null
  as mara "$tool" </tmp/finish.json >/dev/null
  for i in $(seq "$switch_runs"); do
    : >"$timing"
    trace_commands
    t0=${EPOCHREALTIME/./}
    as mara "$tool" </tmp/switch.json >/dev/null
    t1=${EPOCHREALTIME/./}
    as mara "$tool" </tmp/finish.json >/dev/null
    t2=${EPOCHREALTIME/./}
    traced_commands | awk -F'|' -v t0="$t0" -v t2="$t2" '$2 >= t0 && $3 <= t2' >/tmp/switch-commands.$i
    # The begin's commands come before the first netstat, the end's after the last.
    awk -F'|' -v t0="$t0" -v t1="$t1" -v t2="$t2" -v timing="$timing" '
      FILENAME == timing { split($0, f, " "); at[f[1] "0"] = f[2]; at[f[1] "1"] = f[3]; next }
      { n++; kind[n] = $1; began[n] = $2; ended[n] = $3
        if ($1 == "netstat") { if (!first_check) first_check = n; last_check = n }
        if ($1 == "route add" && !first_add) first_add = n }
      END {
        begin_last = first_check - 1; end_first = last_check + 1
        printf "%d %d %d %d %d %d %d %d %d %d %d %d %d\n", t2 - t0, t1 - t0, t2 - t1,
          began[1] - t0, ended[begin_last] - began[1], at["stop0"] - ended[begin_last],
          at["stop1"] - at["stop0"], at["takeover0"] - at["stop1"], at["takeover1"] - at["takeover0"],
          ended[last_check] - began[first_check], ended[n] - began[end_first], n, ended[n] - began[first_add]
      }' "$timing" /tmp/switch-commands.$i
  done
  stop_tracing
}
switch_parts >/tmp/switch-parts
column_median() { awk -v c="$1" '{ print $c }' /tmp/switch-parts | median; }
row "TUN switch on one service: start to finish-switch's reply" "the new core's take-over" \
  "$(column_median 1)" "$(column_median 9)"
echo
echo "The switch's parts, medians of $switch_runs switches:"
echo
echo "| part | median |"
echo "|---|---|"
part() { awk -v what="$1" -v us="$(column_median "$2")" 'BEGIN { printf "| %s | %.1f ms |\n", what, us / 1000 }'; }
part "\"start\", request to reply" 2
part "  up to the first route command: the checks, the core's digest and copy" 4
part "  protection begun: the blackholes looked at, laid and confirmed" 5
part "  from there to the old core's SIGTERM" 6
part "  the old core's own stop, SIGTERM to its takeover undone" 7
part "  from there to the new core's start" 8
part "the new core's take-over, its start to its routes in (the floor)" 9
part "\"finish-switch\", the tool's request to its reply" 3
part "  the takeover checked: netstat" 10
part "  protection ended: the blackholes released" 11
part "traffic held: the first blackhole's add to the last one's delete" 13
echo
echo "The system commands of a switch, from the start's request to finish-switch's reply:"
echo "median $(column_median 12); by kind, in the median switch's run:"
median_run=$(awk -v n="$(column_median 12)" '$12 == n { print NR; exit }' /tmp/switch-parts)
cut -d'|' -f1 "/tmp/switch-commands.$median_run" | sort | uniq -c | awk '{ count = $1; $1 = ""; printf "  %s%s\n", count, $0 }'
request mara '{"action":"stop"}' >/dev/null
