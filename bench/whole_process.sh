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
#
# ping and logs are timed inside one shell of the login user; the rest from
# root's shell, each run of the figure and of its floor through the same
# switch to the login user.
source /desktop/lib.sh
runs=${BENCH_RUNS:-41}
start_runs=${BENCH_START_RUNS:-11}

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
