#!/bin/bash
# A Mac kept between starts and a second login into it (sim/macos --keep and
# --join, which scripts/shell uses): the second start finds the installed
# service running again with what the first left (DNS servers, the primary
# service, a home's files) and nothing of its run state; a running kept Mac
# is not started twice, and omar, joined into it, meets mara's connection;
# the joined login ends with the Mac.
#
#   tests/kept_mac.sh BUILD_DIRECTORY
set -u
source "$(dirname "$0")/kept_mac_lib.sh" kept-mac-test "$1"

mac() { "$top/sim/macos" --build "$build" "$@" 2>&1; }
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

# The first start installs the service, sets mara's DNS, moves the Mac to
# Ethernet, and leaves files in a home, in /var/run and in /tmp.
out=$(mac --keep "$kept" -- bash -c 'source /desktop/lib.sh; register
  /usr/sbin/networksetup -setdnsservers Wi-Fi 9.9.9.9; /usr/local/sbin/sim-network primary Ethernet
  touch /Users/mara/left /var/run/sim/left /tmp/left; echo "world $SIM_KEPT_WORLD"')
check "first start: laid out in the directory named" "world $kept" "$(tail -n 1 <<<"$out")"

out=$(mac --keep "$kept" -- bash -c 'source /desktop/lib.sh
  wait_for 30 daemon_answers && echo "the service answers"
  echo "$(dns_servers Wi-Fi)"; grep -A1 PrimaryInterface /var/run/configd/dynamic-store.plist | tail -n 1
  ls /Users/mara /var/run/sim /tmp | grep -x left | wc -l; ls /var/run/sim/launchd')
check "second start: launchd started the installed service again" "the service answers" "$(sed -n 1p <<<"$out")"
check "second start: mara's DNS servers stayed" "9.9.9.9" "$(sed -n 2p <<<"$out")"
check "second start: the Mac is still on Ethernet" "<string>en1</string>" "$(sed -n 3p <<<"$out" | tr -d '\t ')"
check "second start: the home's file stayed, /var/run's and /tmp's did not" 1 "$(sed -n 4p <<<"$out")"
check "second start: launchd's records are this start's" \
  "$(printf '%s\n' com.velmorandi.app.4e9d21c07ab83f5e6d10.tun.{json,lock,log})" "$(sed -n '5,$p' <<<"$out")"

# Refusals: what sim/macos did not lay out, a Mac that does not run, and a
# record that names a process of the host.
mkdir -p "$scratch/other" "$scratch/tested"
touch "$scratch/other/file"
mac --world "$scratch/tested" -- true >/dev/null
echo "$$ 1 0123 1" >"$scratch/forged"
while IFS='|' read -r name arguments status message; do
  read -ra words <<<"${arguments//SCRATCH/$scratch}"
  out=$(mac "${words[@]}" -- true)
  check "$name" "$status|${message//SCRATCH/$scratch}" "$?|$out"
done <<'EOF_CASES'
keep refuses a directory of other files|--keep SCRATCH/other|1|sim/macos: SCRATCH/other is not a simulated Mac kept by sim/macos --keep (give a new or empty directory)
keep refuses a world of --world|--keep SCRATCH/tested|1|sim/macos: SCRATCH/tested is not a simulated Mac kept by sim/macos --keep (give a new or empty directory)
join refuses a Mac that does not run|--join SCRATCH/mac|1|sim/macos: no Mac runs from SCRATCH/mac (start it with sim/macos --keep SCRATCH/mac)
join takes no settings of a Mac|--join SCRATCH/mac --authorization ask|64|sim/macos: --join enters a running Mac as it is: no --world, --keep, --bind or --authorization
EOF_CASES
cp "$scratch/forged" "$kept/running"
out=$(mac --join "$kept" -- true)
check "join refuses a record whose process started at another time" "1|sim/macos: no Mac runs from $kept (start it with sim/macos --keep $kept)" "$?|$out"
rm -f "$kept/running"
out=$("$top/scripts/shell" --bogus 2>&1)
check "scripts/shell: an unknown option, then the usage" \
  "64|scripts/shell: unknown option --bogus
usage: scripts/shell [USER] | --keep DIR [USER] | --join DIR [USER]" "$?|$out"

# A running kept Mac: mara connected, until the test lets it end.
mac --keep "$kept" -- bash -c 'source /desktop/lib.sh; wait_for 30 daemon_answers
  check_reply "mara connects" mara "$(start_request "$(tun_config)")" "{\"ok\":true,\"running\":true}"
  touch /Users/mara/connected; wait_for 60 test -e /Users/mara/done' >"$scratch/first.log" &
first=$!
wait_for 30 test -e "$kept/Users/mara/connected" -a -e "$kept/running"
out=$(mac --keep "$kept" -- true)
check "keep refuses a Mac that runs" \
  "1|sim/macos: the Mac kept in $kept is running; log in beside it with sim/macos --join $kept" "$?|$out"
out=$(mac --join "$kept" --user omar --setenv TERM dumb -- bash -c \
  'echo "$(id -un) $SIM_JOINED $TERM $SIM_KEPT_WORLD $PWD"; /desktop/bin/velmorandi connect proxy')
check "join: omar, in the Mac's environment, at home" "omar 1 dumb $kept /Users/omar" "$(head -n 1 <<<"$out")"
check "join: omar meets mara's connection" "yes|yes" \
  "$(grep -q 'TUN is owned by another login session' <<<"$out" && echo yes)|$(
    grep -q "meaning: another user's connection holds the service" <<<"$out" && echo yes)"
(
  mac --join "$kept" --user omar -- sleep 60 >/dev/null
  echo $? >"$scratch/joined"
) 2>/dev/null &
joined=$!
sleep 0.5
touch "$kept/Users/mara/done"
wait "$first"
check "the first login ends the Mac" "0|ok    mara connects" "$?|$(cat "$scratch/first.log")"
began=$SECONDS
wait "$joined"
check "and the joined login with it (within 5 s)" "137|yes" \
  "$(cat "$scratch/joined")|$([ $((SECONDS - began)) -le 5 ] && echo yes)"
check "no Mac is recorded as running" no "$([ -e "$kept/running" ] && echo yes || echo no)"

finish
