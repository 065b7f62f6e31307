# Plays the desktop application inside a simulated Mac, for the demo and the
# end-to-end tests, which source it and run as root: the control tool runs as
# a login user, one JSON request on its standard input, one reply read back.
# The administrator prompt is approved automatically here (the authorization
# service's default answer); scripts/shell asks on the terminal instead.
set -u

app=/Applications/Velmorandi.app
tool=$app/Contents/MacOS/velmorandi-tunctl
label=com.velmorandi.app.4e9d21c07ab83f5e6d10.tun
state="/Library/Application Support/$label"
daemon_plist=/Library/LaunchDaemons/$label.plist
authorization=/var/run/sim/authorization
secret=6f1c0e5a9b3d47e28c1f0a9d3b7e5c2a4f6d8b0e1c3a5f7d9b2e4c6a8f0d1b3e

checks=0
failures=0

# Runs a command as a login user.
as() {
  local user=$1
  shift
  setpriv --reuid="$(id -u "$user")" --regid="$(id -g "$user")" --init-groups \
    env HOME="/Users/$user" USER="$user" "$@"
}

# Every exchange with the tool is recorded here, also those of the velmorandi
# command that the tests run as a login user and the replies that
# /tools/frame_client reads from the daemon's socket, and `finish` checks
# each against the protocol schema.
source /desktop/exchanges.sh
export VELMORANDI_EXCHANGES=/tmp/protocol-exchanges
mkdir -p -m 1777 "$VELMORANDI_EXCHANGES"

# Sends a request as a user: the tool's reply, byte for byte (a final line
# feed included), in $reply, and its exit status in $status.
# Each call has a file of its own, so senders that run at the same time (a
# heartbeat loop in the background) never read each other's replies.
send() {
  local user=$1 json=$2 output
  output=$(mktemp /tmp/reply.XXXXXX)
  printf '%s' "$json" | as "$user" "$tool" >"$output"
  status=$?
  reply=$(cat "$output"; echo x)
  reply=${reply%x}
  record_exchange "$json" "$output" "$status"
  rm -f "$output"
}

# Runs a command whose requests are wrong on purpose: the schema check then
# demands that they are not requests of the protocol.
invalid() {
  local invalid_request=yes
  "$@"
}

# Each recorded exchange is one check; one that breaks the schema is a FAIL.
check_exchanges() {
  [ -d "$VELMORANDI_EXCHANGES" ] || return 0
  local result count bad validated=0 checked
  # What is there now is checked; what a background agent records later is not.
  checked=$(mktemp -d /tmp/checked-exchanges.XXXXXX)
  find "$VELMORANDI_EXCHANGES" -mindepth 1 -maxdepth 1 -not -name '.*' -exec mv -t "$checked" {} +
  count=$(find "$checked" -mindepth 1 -maxdepth 1 | wc -l)
  result=$(/usr/bin/python3 /protocol/validate "$checked" 2>&1) || validated=$?
  printf '%s\n' "$result"
  bad=$(grep -c '^FAIL' <<<"$result")
  if [ "$validated" -ne 0 ] && [ "$bad" -eq 0 ]; then
    echo "FAIL  protocol: the schema check did not run (status $validated)"
    bad=1
  fi
  checks=$((checks + count))
  failures=$((failures + bad))
  rm -rf "$checked"
}

# The reply to a request, for use in $(...): a final line feed is lost there.
request() {
  send "$@"
  printf '%s' "$reply"
}

# A "start" request for a configuration given as JSON text.
start_request() {
  jq -cn --arg config "$1" '{action: "start", engine: "ruvo", config: $config}'
}

# Configurations the policy accepts: TUN on, and a loopback listener without TUN.
tun_config() {
  jq -cn --arg secret "$secret" --argjson extra "${1:-{\}}" '{
    "external-controller": "127.0.0.1:9090", secret: $secret, "mixed-port": 7890,
    tun: {enable: true, stack: "system", "auto-route": true},
    dns: {enable: true, nameserver: ["https://1.1.1.1/dns-query"]},
    proxies: [{name: "tokyo", type: "vmess", server: "tokyo.example.net", port: 443,
               network: "ws", "ws-opts": {path: "/ray"}}]
  } + $extra'
}
plain_config() {
  jq -cn --arg secret "$secret" '{
    "external-controller": "127.0.0.1:9090", secret: $secret, "mixed-port": 7890,
    "bind-address": "127.0.0.1", "allow-lan": false, tun: {enable: false}
  }'
}

check() {
  local name=$1 expected=$2 actual=$3
  checks=$((checks + 1))
  if [ "$expected" = "$actual" ]; then
    echo "ok    $name"
  else
    failures=$((failures + 1))
    echo "FAIL  $name"
    echo "        expected: $expected"
    echo "        actual:   $actual"
  fi
}

# Checks the tool's exact reply to a request (a final line feed is written
# as \n in `expected`) and its exit status 0.
check_reply() {
  local name=$1 user=$2 json=$3 expected=$4
  local wanted
  wanted=$(printf '%b|0x' "$expected")
  send "$user" "$json"
  check "$name" "${wanted%x}" "$reply|$status"
}

# The blackhole routes in the kernel, one prefix a line, IPv4 first.
blackholes() {
  { ip -4 route show type blackhole; ip -6 route show type blackhole; } | awk '{print $2}'
}

# The devices that carry the takeover routes.
takeover_devices() {
  ip -4 route show | awk '$1 == "1.0.0.0/9" || $1 == "192.0.0.0/2" {print $3}' | sort -u
}

dns_servers() {
  /usr/sbin/networksetup -getdnsservers "${1:-Wi-Fi}" | tr '\n' ' ' | sed 's/ $//'
}

# The Mac moves to another network: the service of that name becomes the
# primary one, as the system itself would make it.
set_primary() {
  /usr/local/sbin/sim-network primary "$1"
}

# With a sanitized build (the simulated Mac sets SIM_SANITIZED) the programs
# run several times slower and hold far more memory than they allocate
# (shadow memory, a quarantine of freed blocks): a bound on time is
# multiplied by $slowdown, a bound on resident memory is not checked, and
# each skipped check says so.
sanitized() { [ "${SIM_SANITIZED:-0}" = 1 ]; }
slowdown=1
if sanitized; then slowdown=4; fi
check_memory() {
  if sanitized; then
    echo "skip  $1 (memory bounds do not hold under the sanitizers)"
  else
    check "$@"
  fi
}

# Waits until a condition holds, up to the given seconds.
wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

# The live processes that run the service's copy of the core.
core_copy="$state/ruvo"
core_processes() {
  local p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    case $exe in "$core_copy" | "$core_copy (deleted)") echo "${p#/proc/}" ;; esac
  done | sort -n | tr '\n' ' ' | sed 's/ $//'
}

daemon_pid() { pgrep -f "^$state/service/Contents/MacOS/velmorandi-tun-helper" | head -n 1; }
# The simulated Mac traces every run of its system commands while the file
# runs.log of its state directory exists (sim/README.md): trace_commands
# starts a trace afresh, traced_commands gives what the daemon ran since,
# one line a run: its kind (the command, and route's verb or networksetup's
# option), its start and end in microseconds of the real-time clock, and its
# exit status.
trace_commands() { : >/var/run/sim/runs.log; }
stop_tracing() { rm -f /var/run/sim/runs.log; }
traced_commands() {
  awk -v daemon="$(daemon_pid)" '$3 == daemon {
    kind = $5
    if (kind == "route") kind = kind " " $7
    else if (kind == "networksetup") kind = kind " " $6
    print kind "|" $1 "|" $2 "|" $4
  }' /var/run/sim/runs.log
}
daemon_answers() { [ "$(request mara '{"action":"ping"}' | jq -r .ok 2>/dev/null)" = true ]; }

# launchd starts a crashed daemon again no sooner than a Mac's
# ThrottleInterval of 10 s after its last start; a test that crashes it many
# times shortens that for every job with the simulated Mac's test setting
# (sim/README.md), to the given seconds (1 when left out).
short_launchd_throttle() {
  mkdir -p /var/run/sim/launchd
  printf '%s\n' "${1:-1}" >/var/run/sim/launchd/throttle-interval
}

# Whether launchd has let go of the daemon's job.
daemon_unloaded() { ! /usr/local/sbin/sim-launchd list | cut -f 1 | grep -qxF "$label"; }

# Boots the daemon out and waits until it has exited, as bootout returns
# before that (a bootstrap meanwhile fails as for a loaded job).
boot_out() {
  launchctl bootout system "$daemon_plist" >/dev/null </dev/null || return
  wait_for $((30 * slowdown)) daemon_unloaded
}

register() {
  request mara '{"action":"register"}' >/dev/null
  wait_for 10 daemon_answers
}

finish() {
  check_exchanges
  echo "$((checks - failures)) passed, $failures failed"
  [ "$failures" -eq 0 ]
}
