#!/bin/bash
# What the login user does as an administrator in scripts/shell: sudo runs a
# command as root behind the administrator prompt, with every argument as
# typed and the command's exit status; `sudo sim-network primary Ethernet`
# moves the Mac to another network while TUN runs, and the DNS takeover
# follows; `sudo sim-launchd kill` crashes the daemon, and its relaunch
# gives the DNS back.
source /desktop/lib.sh
# The daemon is killed here: launchd starts it again 1 s after its last start
# rather than a Mac's 10 s.
short_launchd_throttle

ethernet_dns=192.168.50.1
takeover="1.1.1.1 8.8.8.8"
moved_to_ethernet() { [ "$(dns_servers Ethernet)" = "$takeover" ] && [ "$(dns_servers Wi-Fi)" = 9.9.9.9 ]; }
relaunched() { local now; now=$(daemon_pid); [ -n "$now" ] && [ "$now" != "$1" ] && daemon_answers; }
last_prompt() { tail -n 1 "$authorization/prompts" | jq -r "$1"; }
# Runs sudo as mara: standard output in $out (byte for byte), standard
# error in $err, the status in $rc.
sudo_as_mara() {
  as mara sudo "$@" >/tmp/sudo-output 2>/tmp/sudo-errors
  rc=$?
  out=$(cat /tmp/sudo-output; echo x)
  out=${out%x}
  err=$(cat /tmp/sudo-errors)
}

register
/usr/sbin/networksetup -setdnsservers Wi-Fi 9.9.9.9
/usr/sbin/networksetup -setdnsservers Ethernet "$ethernet_dns"

# Arguments that would run something else if sudo let the shell or
# AppleScript read them; each would leave the canary behind.
canary=/tmp/canary
hostile=("" " spaced " "'; touch $canary; echo '" "\"; touch $canary; echo \"" "\$(touch $canary)" "\`touch $canary\`"
  "back\\slash\\" "\\\" with administrator privileges with prompt \"x" $'two\nlines\n\n' $'tab\tand\rreturn'
  '* ~ $HOME ${IFS} ; | &' "-n")
expected=$(printf '[%s]\n' "${hostile[@]}"; echo x)
expected=${expected%x}
sudo_as_mara printf '[%s]\n' "${hostile[@]}"
check "sudo: every argument reaches the command as typed" "$expected" "$out"
check "sudo: no argument ran as a command" "0|no" "$rc|$([ -e $canary ] && echo yes || echo no)"

sudo_as_mara sh -c 'id -u; echo "$SUDO_USER"; echo failing >&2; exit 9'
check "sudo: as root, the caller named, the command's streams and exit status" $'0\nmara\n|failing|9' "$out|$err|$rc"
check "sudo: the prompt names the command and was put to mara" \
  "sudo wants to run as root: sh -c 'id -u; echo \"\$SUDO_USER\"; echo failing >&2; exit 9' 501 consent" \
  "$(last_prompt '"\(.prompt) \(.user) \(.answer)"')"

# A network location switch as the greeting tells it: root's, so through
# sudo. Home's services have Automatic's names and none of its servers; the
# primary is Home's Wi-Fi, and back at Automatic its own services and their
# servers are there again.
primary_service() { scutil <<<"show State:/Network/Global/IPv4" | sed -n 's/^  PrimaryService : //p'; }
automatic_wifi=$(primary_service)
refusal=$(as mara /usr/sbin/networksetup -createlocation Home populate 2>&1)
check "a location without sudo is refused" "1|networksetup: cannot write" "$?|${refusal%% /*}"
sudo_as_mara networksetup -createlocation Home populate
check "sudo networksetup -createlocation Home populate" "0||" "$rc|$out|$err"
sudo_as_mara networksetup -switchtolocation Home
check "sudo networksetup -switchtolocation Home" $'0|found it!\n|' "$rc|$out|$err"
check "at Home: its Wi-Fi and Ethernet, no servers, another primary" \
  "Home|Wi-Fi Ethernet|There aren't any DNS Servers set on Wi-Fi.|yes" \
  "$(networksetup -getcurrentlocation)|$(networksetup -listallnetworkservices | tail -n +2 | xargs)|$(dns_servers)|$(
    [ -n "$(primary_service)" ] && [ "$(primary_service)" != "$automatic_wifi" ] && echo yes)"
sudo_as_mara scselect Automatic
check "sudo scselect Automatic" $'0|CurrentSet updated to 6B1D0E7C-52A4-4F8E-9C3B-A17D2E5F8094 (Automatic)\n' "$rc|$out"
check "back at Automatic: its servers and its primary" "9.9.9.9|$ethernet_dns|$automatic_wifi" \
  "$(dns_servers Wi-Fi)|$(dns_servers Ethernet)|$(primary_service)"

# The Mac moves to Ethernet while TUN runs: the takeover follows.
check_reply "TUN up on Wi-Fi" mara "$(start_request "$(tun_config)")" '{"ok":true,"running":true}'
check "Wi-Fi taken over" "$takeover" "$(dns_servers Wi-Fi)"
sudo_as_mara sim-network primary Ethernet
check "sudo sim-network primary Ethernet" "0||" "$rc|$out|$err"
check "the prompt named it" "sudo wants to run as root: sim-network primary Ethernet" "$(last_prompt .prompt)"
wait_for $((11 * slowdown)) moved_to_ethernet
check "the takeover moved to Ethernet and Wi-Fi has its servers back" "$takeover|9.9.9.9" \
  "$(dns_servers Ethernet)|$(dns_servers Wi-Fi)"

# The daemon crashed by the administrator: launchd starts it again, and it
# gives Ethernet its servers back from its journal.
refusal=$(as mara /usr/local/sbin/sim-launchd kill "$label" 2>&1)
check "sim-launchd without sudo is refused" "1|sim-launchd: only root may do that (try: sudo sim-launchd kill $label)" \
  "$?|$refusal"
old=$(daemon_pid)
sudo_as_mara sim-launchd kill "$label"
check "sudo sim-launchd kill" \
  "0|sim-launchd: sent SIGKILL to process $old of $label; launchd will start it again once it has exited" \
  "$rc|${out%$'\n'}"
wait_for $((20 * slowdown)) relaunched "$old"
check "launchd started the daemon again" yes "$(relaunched "$old" && echo yes || echo no)"
check "the relaunch gave Ethernet its servers back" "$ethernet_dns" "$(dns_servers Ethernet)"
check "the core's routes went with it" "" "$(takeover_devices)"
sudo_as_mara sim-launchd kill com.example.none
check "an unknown label: the loaded ones" "3|sim-launchd: no job labelled com.example.none is loaded (loaded: $label)" \
  "$rc|$err"

echo cancel >"$authorization/answer"
sudo_as_mara touch "$canary"
check "a cancelled prompt: one line, status 1, nothing run" \
  "1|sudo: cancelled at the administrator prompt|no" "$rc|$err|$([ -e $canary ] && echo yes || echo no)"
finish
