# Sourced by the tests in which a hostile user works on the daemon while
# mara's TUN connection runs: what they watch meanwhile. They set $daemon
# to the daemon's pid.

# mara's TUN connection, kept up by a heartbeat every 5 s ($heartbeats, the
# devices of its takeover in $devices), and a directory that only omar can
# write, $omar_tmp.
begin_round() {
  check "mara's TUN connection starts" '{"ok":true,"running":true}' \
    "$(request mara "$(start_request "$(tun_config)")")"
  ( while sleep 5; do request mara '{"action":"heartbeat"}' >/dev/null; done ) &
  heartbeats=$!
  devices=$(takeover_devices)
  omar_tmp=/tmp/omar
  mkdir -m 0700 "$omar_tmp"
  chown omar "$omar_tmp"
}

resident_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
mara_running() { [ "$(request mara '{"action":"ping"}' | jq -r .running)" = true ]; }

# Samples mara's ping (the tool's whole round trip) and the daemon's
# resident memory until the file $1 exists; prints the slowest ping in ms
# and the largest resident size in KiB.
watch_until() {
  local stop=$1 slowest=0 largest=0 started elapsed kib
  until [ -e "$stop" ]; do
    started=$(date +%s%N)
    send mara '{"action":"ping"}'
    elapsed=$((($(date +%s%N) - started) / 1000000))
    if [ "$(jq -r .running <<<"$reply")" != true ]; then
      echo "      mara's ping after ${elapsed} ms: $reply" >&2
      elapsed=999999
    fi
    kib=$(resident_kib "$daemon" 2>/dev/null || echo 0)
    [ "$elapsed" -gt "$slowest" ] && slowest=$elapsed
    [ "${kib:-0}" -gt "$largest" ] && largest=$kib
    sleep 0.1
  done
  echo "$slowest $largest"
}
