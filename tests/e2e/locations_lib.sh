# Sourced by the tests of network locations: the world's one location,
# "Automatic", where Wi-Fi holds the user's servers, and "Home", made by
# networksetup as a user makes it, whose Wi-Fi has servers of its own.
source /e2e/crash_point_lib.sh

home_dns=10.0.0.53
takeover="1.1.1.1 8.8.8.8"
journal=$state/dns-recovery.json
preferences=/Library/Preferences/SystemConfiguration/preferences.plist

recorded() { [ -f "$journal" ] && jq -r "$1" "$journal"; }
kept_aside() { ls "$state" | grep -E '^dns-recovery-other-location-' | tr '\n' ' ' | sed 's/ $//'; }
nothing_aside() { [ -z "$(kept_aside)" ]; }
switch_to() { /usr/sbin/networksetup -switchtolocation "$1" >/dev/null; }

# Every location's services and their servers, read from the preferences,
# since networksetup knows the current location's only:
# "Automatic: Ethernet= Wi-Fi=9.9.9.9 | Home: Ethernet= Wi-Fi=10.0.0.53".
everywhere() {
  python3 - "$preferences" <<'PY'
import plistlib, sys
with open(sys.argv[1], "rb") as handle:
    p = plistlib.load(handle)
services = p.get("NetworkServices", {})
locations = []
for set_id, entry in sorted(p.get("Sets", {}).items(), key=lambda item: item[1].get("UserDefinedName", "")):
    names = []
    for service_id in entry.get("Network", {}).get("Service", {}):
        service = services.get(service_id, {})
        servers = " ".join(service.get("DNS", {}).get("ServerAddresses", []))
        names.append(f"{service.get('UserDefinedName', '?')}={servers}")
    locations.append(entry.get("UserDefinedName", "?") + ": " + " ".join(sorted(names)))
print(" | ".join(locations))
PY
}
# The identifier of the current location's service of that name.
service_id() {
  python3 - "$preferences" "$1" <<'PY'
import plistlib, sys
with open(sys.argv[1], "rb") as handle:
    p = plistlib.load(handle)
current = p["Sets"][p["CurrentSet"].removeprefix("/Sets/")]["Network"]["Service"]
print(next(i for i in current if p["NetworkServices"][i].get("UserDefinedName") == sys.argv[2]))
PY
}

# Home, populated from Automatic, with its own servers on Wi-Fi (named
# `home_wifi` there), and Automatic current again.
prepare_locations() {
  local home_wifi=${1:-Wi-Fi}
  prepare_mac
  check "one location at first" "Automatic" "$(/usr/sbin/networksetup -listlocations)"
  /usr/sbin/networksetup -createlocation Home populate >/dev/null
  switch_to Home
  [ "$home_wifi" = Wi-Fi ] || /usr/local/sbin/sim-network rename Wi-Fi "$home_wifi"
  /usr/sbin/networksetup -setdnsservers "$home_wifi" "$home_dns"
  home_id=$(service_id "$home_wifi")
  switch_to Automatic
  automatic_id=$(service_id Wi-Fi)
  own="Automatic: Ethernet= Wi-Fi=$user_dns | Home: Ethernet= $home_wifi=$home_dns"
  check "two locations, each Wi-Fi with its own servers" "$own" "$(everywhere)"
}

# The daemon's record in the system log.
record() { log show --info --predicate 'process == "velmorandi-tun-helper"' | sed -n 's/^.* velmorandi-tun-helper: //p'; }
# How many lines since the mark hold the text.
mark() { seen=$(record | wc -l); }
recorded_lines() { record | tail -n +$((seen + 1)) | grep -cF -- "$1"; }

