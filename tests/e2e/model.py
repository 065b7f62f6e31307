#!/usr/bin/python3
"""Random sequences of requests from two login users, alone or two at once,
interleaved with kills of the daemon (at a random moment, during a request,
or by a crash hook of route or networksetup at a chosen call), deaths of the
core (SIGKILL, SIGTERM or SIGSEGV from outside, a segfault of its own, or
an exit by itself), a change of the primary network service, network
services renamed, trading names, removed and added (while the daemon runs,
or while it is down: frozen, changed, killed, relaunched), switches to
another network location or to a new one (populated from the current one,
so that its services have the same names), with the daemon running or down,
and DNS servers the user sets by hand, played against a model of the
service. The model knows each service by its identifier in the network
preferences, the location it belongs to and the servers the user last set on
it; a takeover of a service of a location that is not current is kept aside,
untouched, and given back once that location is current again (within a
watchdog tick of the switch, or at the relaunch). After the run's final stop,
and a visit to each location that still has a takeover kept aside, every
service that exists must hold exactly its user's servers, and the takeover
servers only where the user set them.
After every step the simulated Mac itself is examined (the kernel's routes,
the DNS servers of every network service, the journals, the processes), and
the replies are compared with the model's expectation.

The model keeps the daemon's protection as one of four states: none; armed
(the four blackholes under a running fail-closed core's routes, laid before
that core is launched); switch (held for a switch: stop-for-switch, or a
start that replaced a TUN core); held (a fail-closed core died without a
request ending it: all traffic held, the DNS takeover and the owner kept,
until that owner's new start and finish-switch, finish-switch-local or
stop). After a death the model gives the daemon a second (more for a
sanitized build) to begin the hold. While protection is in force the four
blackholes must be in the kernel and in the journal, and the owner with it
in switch-protection.json, so that a relaunched daemon refuses the other
user as the one before did; a relaunch finds an armed state held. Reboots
(the daemon and its core killed, every route of ours and of the core gone
from the kernel, the files kept, a new boot identity) end in held, with the
blackholes laid again, when protection was held, armed or a switch to a
fail-closed core, and otherwise release a switch with the DNS given back.
After every step, ping's "switchProtection" must be true exactly when the
four blackholes are in the kernel and the state is switch or held, and
"failClosed" only when the four are there. The kernel's route events show
that protection begun from none is in place before any route of a core comes
or goes, and a switch from one TUN core to another on the service whose
takeover still stands must run no DNS command.

    model.py [--minutes N] [--seed S] [--steps K] [--pauses] [--shrink-minutes M]

Runs inside a simulated Mac, as root. --pauses adds pauses of 36 s without a
heartbeat, past the daemon's 30 s watchdog (left out by default: they make a
run slow). On a failure it prints the seed, the failing step, and the shortest
prefix of the sequence that still fails, found by halving: each candidate
prefix is replayed in the same simulated Mac after a reset (daemon booted out,
our routes and journals cleared, the user's DNS servers put back, daemon
booted in again). Exit status 0 when every check held, 1 otherwise.
"""

import argparse
import copy
import importlib.machinery
import importlib.util
import ipaddress
import json
import os
import plistlib
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

APP = "/Applications/Velmorandi.app"
TOOL = APP + "/Contents/MacOS/velmorandi-tunctl"
LABEL = "com.velmorandi.app.4e9d21c07ab83f5e6d10.tun"
STATE = "/Library/Application Support/" + LABEL
DAEMON_PLIST = "/Library/LaunchDaemons/" + LABEL + ".plist"
DAEMON_EXE = STATE + "/service/Contents/MacOS/velmorandi-tun-helper"
CORE_EXE = STATE + "/ruvo"
SWITCH_JOURNAL = STATE + "/switch-routes.json"
DNS_JOURNAL = STATE + "/dns-recovery.json"
# A takeover of a service of another location, kept aside: this, then N.json.
ASIDE_PREFIX = "dns-recovery-other-location-"
PROTECTION_JOURNAL = STATE + "/switch-protection.json"
# The boot's identity: a simulated Mac's own when it wrote one, else Linux's.
BOOT_ID = "/var/run/sim/boot-id"
LINUX_BOOT_ID = "/proc/sys/kernel/random/boot_id"
# dscacheutil and killall leave a line here each time they run.
COMMANDS_LOG = "/var/run/sim/commands.log"
SECRET = "6f1c0e5a9b3d47e28c1f0a9d3b7e5c2a4f6d8b0e1c3a5f7d9b2e4c6a8f0d1b3e"

USERS = {"mara": 501, "omar": 502}
OURS = ["0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"]
TAKEOVER_DNS = ["1.1.1.1", "8.8.8.8"]
PRIMARY = "Wi-Fi"
SIM_NETWORK = "/usr/local/sbin/sim-network"
SIM_LAUNCHD = "/usr/local/sbin/sim-launchd"
# The simulated Mac's test setting: launchd starts a daemon again 1 s after
# its last start rather than a Mac's 10 s, for the many kills played here.
LAUNCHD_THROTTLE = "/var/run/sim/launchd/throttle-interval"
PREFERENCES = "/Library/Preferences/SystemConfiguration/preferences.plist"
DYNAMIC_STORE = "/var/run/configd/dynamic-store.plist"
NETWORKSETUP = "/usr/sbin/networksetup"
# The locations a run may switch to; a missing one is created, populated
# from the current one.
LOCATION_NAMES = ["Automatic", "Home", "Office"]
# The names services are given by renames and additions, and how many may
# exist at once.
SERVICE_NAMES = ["Wi-Fi", "Ethernet", "Home Wi-Fi", "USB LAN", "Office Ethernet"]
MOST_SERVICES = 4
# The daemon moves the takeover to a new primary service at a watchdog tick
# (every 5 s); two periods and a margin.
DNS_MOVE_LIMIT = 11.0
TUN_V4 = ["1.0.0.0/9", "1.128.0.0/9", "2.0.0.0/8", "3.0.0.0/8", "4.0.0.0/7", "6.0.0.0/7", "8.0.0.0/6",
          "12.0.0.0/6", "16.0.0.0/5", "24.0.0.0/5", "32.0.0.0/4", "48.0.0.0/4", "64.0.0.0/3", "96.0.0.0/3",
          "128.0.0.0/2", "192.0.0.0/2"]
TUN_V6 = ["100::/9", "180::/9", "200::/8", "300::/8", "400::/7", "600::/7", "800::/6", "c00::/6", "1000::/5",
          "1800::/5", "2000::/4", "3000::/4", "4000::/3", "6000::/3", "8000::/2", "c000::/2"]
OMITTED = "64.0.0.0/3"
REPLY_LIMIT = 18.0
# Sanitized programs run several times slower: every bound on time that the
# daemon is held to is multiplied by this.
SLOWDOWN = 4 if os.environ.get("SIM_SANITIZED") == "1" else 1
# How long after a fail-closed core's death the daemon may take to hold its
# traffic: it is told by the child's exit, not by the watchdog's tick.
HOLD_LIMIT = 1.0 * SLOWDOWN
# A blackhole the kernel lacks is laid again by the next watchdog tick (every
# 5 s), with a margin.
RELAY_LIMIT = 7.0 * SLOWDOWN
# The signals that kill a core from outside, and the last line each leaves
# in the daemon's log of the core's output (None: no line of its own).
CORE_DEATHS = {"sigkill": (signal.SIGKILL, None), "sigterm": (signal.SIGTERM, "ruvo: stopping on signal 15"),
               "sigsegv": (signal.SIGSEGV, None)}
# A sanitized core takes a SIGSEGV sent from outside for a fault of its own
# and reports it, which fails the run; there the core's own segfault (the
# start kind "tun-segfault", which restores the default action first) is
# the segfault played.
CORE_DEATH_WEIGHTS = [(3, "sigkill"), (2, "sigterm")] + ([] if SLOWDOWN > 1 else [(2, "sigsegv")])
# Beside the addresses the blackholes hold, ones they must leave alone: the
# local network is routed more specifically.
HELD_ADDRESSES = {"8.8.8.8": "0.0.0.0/1", "2001:4860:4860::8888": "::/1"}  # and the blackhole that holds each
LOCAL_ADDRESSES = {"192.168.1.20": "en0", "fd00:1::20": "en0"}
# A heartbeat is sent before a step once the last one is this old, so the
# watchdog (30 s) never fires unless a pause asks for it.
HEARTBEAT_REFRESH = 12.0
HEARTBEAT_REPLAY_LIMIT = 25.0
OWNED_ERROR = "TUN is owned by another login session"
FOREIGN_ROUTES = [
    ["ip", "route", "add", "10.9.0.0/16", "via", "192.168.1.1", "dev", "en0"],
    ["ip", "route", "add", "blackhole", "203.0.113.0/24"],
    ["ip", "-6", "route", "add", "blackhole", "2001:db8:dead::/48"],
    ["ip", "route", "add", "198.51.100.0/24", "dev", "lo"],
]
INITIAL_DNS = {"Wi-Fi": ["9.9.9.9", "149.112.112.112"], "Ethernet": ["4.4.4.4"]}
HAND_DNS = [[], ["9.9.9.9"], ["208.67.222.222", "208.67.220.220"], ["2620:fe::fe"], TAKEOVER_DNS]


class Failure(Exception):
    pass


class Absent:
    """An expected reply member that must not be there."""

    def __deepcopy__(self, memo):
        return self

    def __repr__(self):
        return "<absent>"


ABSENT = Absent()


class Contains:
    """An expected text holding each of these lines."""

    def __init__(self, lines):
        self.lines = list(lines)

    def matches(self, value):
        return isinstance(value, str) and all(line in value.splitlines() for line in self.lines)

    def __repr__(self):
        return f"<text with the lines {self.lines}>"


class HeldSeconds:
    """The whole seconds a hold has lasted, which began between died and seen
    (monotonic times); a second of slack either way, for the rounding and for
    the reply's way back."""

    def __init__(self, died, seen):
        self.died, self.seen = died, seen

    def matches(self, value):
        now = time.monotonic()
        return isinstance(value, int) and not isinstance(value, bool) and \
            now - self.seen - 2 <= value <= now - self.died + 1

    def __repr__(self):
        now = time.monotonic()
        return f"<held {max(0.0, now - self.seen):.1f} to {now - self.died:.1f} s>"


def protocol_checker():
    """The schema check of protocol/validate, bound into the Mac at /protocol."""
    loader = importlib.machinery.SourceFileLoader("validate", "/protocol/validate")
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("validate", loader))
    loader.exec_module(module)
    with open("/protocol/velmorandi-tun.schema.json", encoding="utf-8") as file:
        return module.Checker(json.load(file))


PROTOCOL = protocol_checker()


def run(argv, stdin=b"", timeout=60):
    done = subprocess.run(argv, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return done.stdout.decode("utf-8", "replace")


# ---------------------------------------------------------------- configurations

def base_config():
    return {"external-controller": "127.0.0.1:9090", "secret": SECRET, "mixed-port": 7890}


EXIT_STATUS = {"tun-exit": 3, "tun-exit-now": 3, "plain-exit": 1}


def config_for(kind):
    """The configuration text of a start kind, and what the model knows of it."""
    test = {}
    if kind in ("tun", "tun4", "tun-exit", "tun-exit-now", "tun-segfault", "tun-stubborn", "tun-incomplete"):
        config = base_config()
        config.update({"tun": {"enable": True, "stack": "system", "auto-route": True},
                       "dns": {"enable": True, "nameserver": ["https://1.1.1.1/dns-query"]}})
        if kind == "tun4":
            config["ipv6"] = False
        if kind == "tun-exit":
            test = {"exit": EXIT_STATUS[kind], "exit-after-ms": 400}
        if kind == "tun-exit-now":
            # Its routes go in and out again at once: a fail-closed one
            # must find the blackholes there before them.
            test = {"exit": EXIT_STATUS[kind], "exit-after-ms": 0}
        if kind == "tun-segfault":
            test = {"segfault-after-ms": 400}
        if kind == "tun-stubborn":
            test = {"ignore-sigterm": True}
        if kind == "tun-incomplete":
            test = {"omit-routes": [OMITTED]}
    elif kind in ("plain", "plain-exit"):
        config = base_config()
        config.update({"bind-address": "127.0.0.1", "allow-lan": False, "tun": {"enable": False}})
        if kind == "plain-exit":
            test = {"exit": EXIT_STATUS[kind], "stderr": ["FATAL: gave up"], "exit-after-ms": 300}
    elif kind == "refused-script":
        config = {"script": "x"}
    elif kind == "refused-controller":
        config = base_config()
        config["external-controller"] = "0.0.0.0:9090"
        config["tun"] = {"enable": True}
    else:
        raise ValueError(kind)
    if test:
        config["ruvo-test"] = test
    return json.dumps(config)


START_KINDS = {
    # kind: (refused, tun, ipv6, complete takeover, exits by itself)
    "tun": (False, True, True, True, False),
    "tun4": (False, True, False, True, False),
    "tun-exit": (False, True, True, True, True),
    "tun-exit-now": (False, True, True, True, True),
    "tun-segfault": (False, True, True, True, True),
    "tun-stubborn": (False, True, True, True, False),
    "tun-incomplete": (False, True, True, False, False),
    "plain": (False, False, True, False, False),
    "plain-exit": (False, False, True, False, True),
    "refused-script": (True, False, False, False, False),
    "refused-controller": (True, False, False, False, False),
    "refused-engine": (True, False, False, False, False),
}


def start_request(kind):
    if kind == "refused-engine":
        return {"action": "start", "engine": "other", "config": config_for("tun")}
    return {"action": "start", "engine": "ruvo", "config": config_for(kind)}


def asks_fail_closed(request):
    """Only the JSON value true asks for it."""
    return request.get("failClosed") is True


# Values of "failClosed" that do not ask for it: the start is as without it.
NOT_FAIL_CLOSED = [False, "true", 1, None, {"enable": True}]


# ---------------------------------------------------------------- the system

def as_user(user):
    uid = USERS[user]
    return ["setpriv", f"--reuid={uid}", "--regid=20", "--init-groups",
            "env", f"HOME=/Users/{user}", f"USER={user}"]


def send(user, request):
    """The tool's reply to one request: (parsed reply, raw bytes, seconds)."""
    began = time.monotonic()
    done = subprocess.run(as_user(user) + [TOOL], input=json.dumps(request).encode(),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=REPLY_LIMIT + 15)
    took = time.monotonic() - began
    return check_reply_form(done.stdout, done.returncode, took, request), done.stdout, took


def wrong_on_purpose(request):
    """The requests the sequences send that are not requests of the protocol:
    a start with an engine that was never pinned, set-tun-dns with a number."""
    if request.get("action") == "start":
        return request.get("engine") == "other"
    if request.get("action") == "set-tun-dns":
        return not isinstance(request.get("enabled"), bool)
    return False


def check_reply_form(raw, status, took, request):
    what = f"reply to {request.get('action')}"
    if took > REPLY_LIMIT + 0.5:
        raise Failure(f"{what} took {took:.1f} s")
    if status != 0:
        raise Failure(f"{what}: the tool exited with status {status}")
    try:
        reply = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as error:
        raise Failure(f"{what} is not one JSON value ({error}): {raw!r}")
    if not isinstance(reply, dict) or not isinstance(reply.get("ok"), bool):
        raise Failure(f"{what} has no boolean ok: {raw!r}")
    if not reply["ok"] and not isinstance(reply.get("error"), str):
        raise Failure(f"{what} fails without an error text: {raw!r}")
    sent = {k: v for k, v in request.items() if k != "kind"}
    problems = PROTOCOL.check(json.dumps(sent).encode(), raw, status, wrong_on_purpose(sent))
    if problems:
        raise Failure(f"{what} breaks the protocol schema ({'; '.join(problems)}): {raw!r}")
    return reply


def processes(executable):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as handle:
                argv0 = handle.read().split(b"\0")[0]
        except OSError:
            continue
        if argv0 == executable.encode():
            found.append(int(entry))
    return sorted(found)


def dead(pid):
    """Gone or a zombie. A process that is still exiting has already lost its
    command line, but holds its descriptors (a TUN device among them) until
    the kernel has torn them down, and its parent still sees it running."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as handle:
            stat = handle.read()
    except (FileNotFoundError, ProcessLookupError):
        return True
    return stat[stat.rindex(b")") + 2:][:1] in (b"Z", b"X")


def all_dead(pids):
    return all(dead(pid) for pid in pids)


def kill_cores():
    """Sends SIGKILL to every process that runs the core; the pids sent to."""
    cores = processes(CORE_EXE)
    for pid in cores:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return cores


def routes():
    return [" ".join(line.split()) for line in
            (run(["ip", "-4", "route", "show"]) + run(["ip", "-6", "route", "show"])).splitlines() if line.strip()]


# A protection prefix that a route made outside the service occupies, or None.
squatted = None


def ours_at(fields):
    """A line of the table that stands for one of our blackholes."""
    return len(fields) >= 2 and fields[0] == "blackhole" and fields[1] in OURS and fields[1] != squatted


def our_blackholes(table):
    present = set()
    for line in table:
        fields = line.split()
        if ours_at(fields):
            present.add(fields[1])
    return [prefix for prefix in OURS if prefix in present]


def foreign_routes(table):
    """Every route that is neither one of our blackholes nor a core's."""
    kept = []
    for line in table:
        fields = line.split()
        if ours_at(fields):
            continue
        if any(fields[i] == "dev" and fields[i + 1].startswith("utun") for i in range(len(fields) - 1)):
            continue
        kept.append(line)
    return sorted(kept)


def takeover_devices(table, prefixes):
    """For each takeover prefix, the utun devices that carry it."""
    devices = {prefix: set() for prefix in prefixes}
    for line in table:
        fields = line.split()
        if fields and fields[0] in devices and "dev" in fields:
            device = fields[fields.index("dev") + 1]
            if device.startswith("utun"):
                devices[fields[0]].add(device)
    return devices


def dns_servers(service):
    out = run(["/usr/sbin/networksetup", "-getdnsservers", service])
    if out.startswith("There aren't any DNS Servers"):
        return []
    return out.split()


def preferences():
    with open(PREFERENCES, "rb") as handle:
        return plistlib.load(handle)


def network_services():
    """The services of the preferences, of every location: identifier to name."""
    services = preferences().get("NetworkServices", {})
    return {identifier: entry["UserDefinedName"] for identifier, entry in services.items()}


def network_dns():
    """Every service's DNS servers, of every location, as the preferences hold
    them (networksetup reads them there, for the current location only)."""
    services = preferences().get("NetworkServices", {})
    return {identifier: list(entry.get("DNS", {}).get("ServerAddresses", [])) for identifier, entry in
            services.items()}


def network_locations():
    """The locations: (their names to the identifiers of their services, the
    current one's name)."""
    p = preferences()
    locations = {entry["UserDefinedName"]: set(entry.get("Network", {}).get("Service", {}))
                 for entry in p.get("Sets", {}).values()}
    current = p["Sets"][p["CurrentSet"].removeprefix("/Sets/")]["UserDefinedName"]
    return locations, current


def primary_service():
    """The dynamic store's primary service, or None."""
    try:
        with open(DYNAMIC_STORE, "rb") as handle:
            store = plistlib.load(handle)
    except FileNotFoundError:
        return None
    return store.get("State:/Network/Global/IPv4", {}).get("PrimaryService")


def takeovers_aside():
    """The takeovers kept aside: their services' identifiers to their files'
    contents."""
    kept = {}
    for name in sorted(os.listdir(STATE)):
        if name.startswith(ASIDE_PREFIX):
            record = read_journal(os.path.join(STATE, name))
            kept[record.get("serviceID") if isinstance(record, dict) else name] = record
    return kept


def read_journal(path):
    """Absent, or the decoded journal, or the raw text when it does not decode."""
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except FileNotFoundError:
        return None
    try:
        return json.loads(data)
    except (UnicodeDecodeError, json.JSONDecodeError):
        return data


def route_to(address):
    """Where the kernel sends a packet to this address: the device of the most
    specific route that holds it, or "blackhole" ("ip route get" only fails
    on a blackhole)."""
    out = run(["ip", "-6" if ":" in address else "-4", "-o", "route", "show", "match", address], timeout=10)
    best, way = -1, "no route"
    for line in out.splitlines():
        fields = line.split()
        if not fields:
            continue
        kind = fields.pop(0) if fields[0] in ("blackhole", "unreachable", "prohibit") else None
        if not fields:
            continue
        prefix = fields[0]
        if prefix == "default":
            length = 0
        elif "/" in prefix:
            length = int(prefix.split("/")[1])
        else:
            length = 128 if ":" in address else 32
        if length > best:
            best = length
            way = kind or (fields[fields.index("dev") + 1] if "dev" in fields[:-1] else line)
    return way


def boot_identity():
    try:
        with open(BOOT_ID, encoding="utf-8") as handle:
            return handle.read().strip()
    except FileNotFoundError:
        with open(LINUX_BOOT_ID, encoding="utf-8") as handle:
            return handle.read().strip()


def write_boot_identity(text):
    with open(BOOT_ID + ".new", "w", encoding="utf-8") as handle:
        handle.write(text + "\n")
    os.replace(BOOT_ID + ".new", BOOT_ID)


# What the kernel tells a listener of its routing table.
RTMGRP_IPV4_ROUTE, RTMGRP_IPV6_ROUTE = 0x40, 0x400
RTM_NEWROUTE, RTM_DELROUTE = 24, 25
RTN_BLACKHOLE = 6
RT_TABLE_MAIN = 254
RTA_DST, RTA_TABLE = 1, 15
SO_RCVBUFFORCE = 33


class RouteEvents:
    """The changes to the main routing table, in the kernel's order, from the
    moment this is made (the subscription is in place once bind returns)."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE)
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 1 << 22)
        except OSError:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        self.sock.bind((0, RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE))

    def collect(self):
        """[(added, prefix, blackhole)] so far, or None when some were lost."""
        events = []
        try:
            while True:
                try:
                    data = self.sock.recv(1 << 16, socket.MSG_DONTWAIT)
                except BlockingIOError:
                    return events
                events.extend(route_messages(data))
        except OSError:
            return None  # the buffer overflowed
        finally:
            self.sock.close()


def route_messages(data):
    offset = 0
    while offset + 16 <= len(data):
        length, kind = struct.unpack_from("=IH", data, offset)
        if length < 16:
            return
        if kind in (RTM_NEWROUTE, RTM_DELROUTE) and length >= 28:
            family, dst_len, _, _, table, _, _, route_type = struct.unpack_from("=8B", data, offset + 16)
            destination = None
            at, end = offset + 28, offset + length
            while at + 4 <= end:
                size, attribute = struct.unpack_from("=HH", data, at)
                if size < 4:
                    break
                if attribute == RTA_DST:
                    destination = data[at + 4:at + size]
                elif attribute == RTA_TABLE and size >= 8:
                    table = struct.unpack_from("=I", data, at + 4)[0]
                at += (size + 3) & ~3
            if table == RT_TABLE_MAIN and family in (socket.AF_INET, socket.AF_INET6):
                width = 4 if family == socket.AF_INET else 16
                address = ipaddress.ip_address(destination if destination else bytes(width))
                prefix = str(ipaddress.ip_network((address, dst_len), strict=False))
                yield kind == RTM_NEWROUTE, prefix, route_type == RTN_BLACKHOLE
        offset += (length + 3) & ~3


def protection_before_cores(events):
    """None when all four blackholes went in before any takeover route of a
    core came or went; else what came first."""
    takeover = set(TUN_V4) | set(TUN_V6)
    laid = set()
    for added, prefix, blackhole in events:
        if added and blackhole and prefix in OURS:
            laid.add(prefix)
        elif prefix in takeover and laid != set(OURS):
            return (f"the core's route {prefix} {'went in' if added else 'went'} while only the blackholes "
                    f"{sorted(laid)} were in")
    if laid != set(OURS):
        return f"only the blackholes {sorted(laid)} went in"
    return None


class DNSCommands:
    """Counts the DNS commands run while it is open: networksetup through a
    crash hook that never fires (it counts every call), dscacheutil and
    killall by their lines in the commands' log."""

    HOOK = "networksetup:1000000000:before"

    def __init__(self):
        shutil.rmtree(CRASH_COUNTS, ignore_errors=True)
        with open(CRASH_FILE, "w") as handle:
            handle.write(self.HOOK + "\n")
        self.logged = self.log_lines()

    @staticmethod
    def log_lines():
        try:
            with open(COMMANDS_LOG, encoding="utf-8", errors="replace") as handle:
                return handle.read().splitlines()
        except FileNotFoundError:
            return []

    def close(self):
        """The commands run since it was opened, as text (empty: none)."""
        os.unlink(CRASH_FILE)
        try:
            with open(CRASH_COUNTS + "/networksetup", encoding="utf-8") as handle:
                calls = int(handle.read().strip() or 0)
        except FileNotFoundError:
            calls = 0
        shutil.rmtree(CRASH_COUNTS, ignore_errors=True)
        flushes = self.log_lines()[len(self.logged):]
        return "; ".join(([f"networksetup {calls} times"] if calls else []) + flushes)


class Snapshot:
    def __init__(self):
        self.routes = routes()
        self.ours = our_blackholes(self.routes)
        self.foreign = foreign_routes(self.routes)
        self.services = network_services()
        self.dns = network_dns()
        self.locations, self.location = network_locations()
        self.switch_journal = read_journal(SWITCH_JOURNAL)
        self.protection_journal = read_journal(PROTECTION_JOURNAL)
        self.dns_journal = read_journal(DNS_JOURNAL)
        self.aside = takeovers_aside()
        self.cores = processes(CORE_EXE)

    def key(self):
        """What a request refused by the ownership rule must leave alone."""
        return (self.routes, self.dns, self.switch_journal, self.protection_journal, self.dns_journal, self.aside,
                self.cores)


def holds(journal):
    """Whether a protection journal keeps protection in force: an empty list,
    which a kill can leave just before the file goes, reads as none held."""
    return journal is not None and journal != []


def daemon_unloaded():
    listed = run([SIM_LAUNCHD, "list"])
    return not any(line.split("\t")[0] == LABEL for line in listed.splitlines())


def wait_for(seconds, condition):
    deadline = time.monotonic() + seconds
    while True:
        if condition():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)


def daemon_answers():
    try:
        reply, _, _ = send("mara", {"action": "ping"})
    except Failure:
        return False
    return reply.get("ok") is True or reply.get("error") == OWNED_ERROR


# ---------------------------------------------------------------- the model

class Core:
    serials = 0

    def __init__(self, kind, fail_closed=False):
        _, self.tun, self.ipv6, self.complete, self.exits = START_KINDS[kind]
        self.kind = kind
        self.alive = True
        # Its death without a request ending it is held; only a TUN start heeds it.
        self.fail_closed = fail_closed and self.tun
        Core.serials += 1
        self.serial = Core.serials  # tells the cores started apart in the counts


class Model:
    """What the service holds, as far as the requests and events so far tell."""

    def __init__(self):
        self.owner = None
        self.core = None              # the core process the daemon holds, alive or not
        self.tun_enabled = False
        # The protection: "none"; "armed", the blackholes under a running
        # fail-closed core's routes, which hold nothing yet; "switch", held
        # for a switch; "held", all traffic held after a fail-closed core's
        # death. Whenever it is not none, the kernel holds the blackholes the
        # journal lists.
        self.state = "none"
        # The blackholes journaled: all four, but for what a kill in the
        # middle of their removal leaves (the journal shrinks as they go), or
        # in the middle of a begin over a route of someone else's (which
        # then keeps its prefix).
        self.prefixes = set()
        # A switch of nobody's: a journal that named no owner, as an older
        # version's, which the relaunch that found it keeps so.
        self.unowned = False
        self.services = network_services()  # identifier to name, of every location
        # Each location's services, by the location's name, and the current one.
        self.locations, self.location = network_locations()
        self.dns = None               # the identifier of the service dns-recovery.json records
        self.dns_in_force = False     # its servers are still the takeover servers
        # Takeovers kept aside for services of other locations: identifier to
        # whether their servers are still the takeover servers.
        self.aside = {}
        self.user_dns = {identifier: list(INITIAL_DNS[name]) for identifier, name in self.services.items()}
        self.primary = self.named(PRIMARY)
        self.squatter = None          # a route made outside at a protection prefix
        self.heartbeat = time.monotonic()
        # Held: (died, seen), between these two moments (monotonic) the hold
        # began.
        self.held = None
        self.last_words = []          # lines the held core's log must still show
        # A switch from one TUN core to another on the service whose takeover
        # still stands: no DNS command runs until finish-switch.
        self.takeover_kept = False
        # The daemon was relaunched by the last step.
        self.relaunched = False
        self.fail_closed_starts = 0   # fail-closed TUN cores started, for the summary

    def running(self):
        return self.core is not None and self.core.alive

    def protected(self):
        return self.state != "none"

    def squatted(self):
        """The protection prefix a route of someone else's occupies, or None."""
        if self.squatter is None:
            return None
        return self.squatter[1] if self.squatter[0] == "blackhole" else self.squatter[0]

    def laid(self):
        """The blackholes of ours the kernel holds: what is journaled, but for
        a prefix someone else's route occupies."""
        return [prefix for prefix in OURS if prefix in self.prefixes and prefix != self.squatted()]

    def whole(self):
        return self.laid() == OURS

    def switch_protection(self):
        """Protection for a switch or a hold, whatever the kernel holds of it."""
        return self.state in ("switch", "held")

    def ping_reply(self):
        """What ping says: only what all four blackholes in the kernel hold."""
        held = self.state == "held" and self.whole()
        fail_closed = held or (self.whole() and self.running() and self.core.fail_closed)
        return {"ok": True, "running": self.running(), "switchProtection": self.switch_protection() and self.whole(),
                "failClosed": True if fail_closed else ABSENT,
                "heldSeconds": HeldSeconds(*self.held) if held else ABSENT}

    def core_died(self, died, seen, last_words):
        """The core ended without a request ending it. A fail-closed one is
        held as stop-for-switch would hold it; when protection cannot be begun,
        the dead core stays as after a failed stop-for-switch. True when held."""
        core = self.core
        core.alive = False
        if not core.fail_closed:
            return False
        core.fail_closed = False  # one try
        # Protection in force is held however much of it the kernel has;
        # with none, it is begun now, or cannot be.
        if not self.protected() and not self.begin("held"):
            return False
        self.hold(died, seen)
        self.stop(release=False)
        self.last_words = ["ruvo: started"] + last_words
        return True

    def hold(self, died, seen):
        self.state = "held"
        self.unowned = False
        self.held = (died, seen)

    def let_go(self):
        """A hold that a request ends, or that becomes a switch to a new core."""
        self.held = None
        self.last_words = []

    def journal_fail_closed(self):
        """The journal's "failClosed": whether the running core, or the one a
        switch is to hand over to, is fail-closed."""
        return self.protected() and self.core is not None and self.core.fail_closed

    def relaunch(self, died, seen):
        """A relaunched daemon: the core stopped with the one before, the
        protection and its owner found in the journals. A fail-closed core
        that the relaunch stopped, armed or taking over a switch, ended
        without a request: its traffic is held."""
        fail_closed = self.journal_fail_closed()
        self.core = None
        self.tun_enabled = False
        self.takeover_kept = False
        self.last_words = []
        self.relaunched = True
        if fail_closed:
            self.hold(died, seen)
        elif self.state == "held":
            # Since its first moment, or since the relaunch.
            self.held = (self.held[0], seen)
        self.give_back()
        if self.state == "none":
            self.owner = None
            self.restore_dns()
        elif self.unowned:
            self.owner = None

    def reboot(self, died, seen):
        """The Mac started again: what its user asked never to leave without
        the application stays held, its journaled blackholes laid again; a
        plain switch, which no application will come back to finish, is
        released."""
        held = self.state == "held" or self.journal_fail_closed()
        if self.state == "switch" and not held:
            self.end()
        self.relaunch(died, seen)
        return held

    def current(self):
        """The identifiers of the current location's services."""
        return self.locations[self.location]

    def named(self, name):
        """The current location's service of that name: names are unique only
        within one location."""
        return next((identifier for identifier, known in self.services.items()
                     if known == name and identifier in self.current()), None)

    def names(self):
        return sorted(self.services[identifier] for identifier in self.current())

    def follows(self):
        """Whether the watchdog moves the takeover to the primary service."""
        return self.running() and self.tun_enabled and self.dns is not None

    def owned_tun_device(self):
        return self.running() and self.tun_enabled and self.core.tun and self.core.complete

    def keeps_takeover(self, user, request):
        """A start that replaces a running TUN core with a TUN core, on the
        service whose takeover still holds the takeover servers."""
        if request["action"] != "start" or (self.owner is not None and self.owner != USERS[user]):
            return False
        refused, tun = START_KINDS[request["kind"]][:2]
        return not refused and tun and self.running() and self.tun_enabled and self.core.tun and \
            self.dns is not None and self.dns == self.primary and self.dns_in_force and self.squatter is None

    # The daemon's operations.
    def stop(self, release):
        self.core = None
        self.tun_enabled = False
        self.takeover_kept = False
        if release:
            self.end()
            self.owner = None
            self.restore_dns()
        elif self.state == "armed":
            # Blackholes that only lay under a fail-closed core stopped on
            # purpose held no switch: they go with it.
            self.end()

    def restore_dns(self):
        """The journal's takeover given back, or kept aside, untouched, when its
        service is in another location (one that no longer exists is dropped);
        the takeovers kept aside for the current location given back first."""
        self.give_back()
        if self.dns in self.services and self.dns not in self.current():
            self.aside[self.dns] = self.dns_in_force
        self.dns = None
        self.dns_in_force = False

    def give_back(self):
        """The takeovers kept aside for the current location's services end:
        each service has its user's servers (given back, or left as the user
        set them)."""
        for identifier in [identifier for identifier in self.aside if identifier in self.current()]:
            del self.aside[identifier]

    def activate_dns(self):
        self.restore_dns()
        self.dns = self.primary
        self.dns_in_force = True

    def begin(self, state):
        """Protection in the given state, all four blackholes laid; False when
        it cannot be begun. What is journaled already holds: a blackhole a
        crash left out, or one a kill in the middle of their removal took out
        of the journal, is laid again."""
        if self.squatter is not None:
            # Refused as taken, or, for an ordinary route, its add is not
            # confirmed and rolled back: nothing of ours remains either way.
            # Protection in force that a kill journaled over such a route
            # stays as it is.
            return False
        self.state = state
        self.prefixes = set(OURS)
        self.unowned = False
        return True

    def end(self):
        self.state = "none"
        self.prefixes = set()
        self.unowned = False
        self.let_go()

    def expect(self, user, request):
        """Applies a request; returns the expected reply members (a subset)."""
        uid = USERS[user]
        if self.owner is not None and self.owner != uid:
            return {"ok": False, "error": OWNED_ERROR}
        action = request["action"]
        if action == "ping":
            return self.ping_reply()
        if action == "logs":
            # A held core's output is kept, up to its end.
            return {"ok": True, "logs": Contains(self.last_words) if self.state == "held" else str}
        if action == "startup-error":
            return {"ok": True, "running": self.running(), "error": str}
        if action == "heartbeat":
            # A dead core is cleaned up; a hold, or any switch protection, stays.
            if not self.running():
                self.stop(release=not self.switch_protection())
            self.heartbeat = time.monotonic()
            return {"ok": True, "running": self.running()}
        if action == "stop":
            self.stop(release=True)
            return {"ok": True, "running": False}
        if action == "stop-for-switch":
            # What lay under a fail-closed core now holds the switch.
            if self.tun_enabled and not self.begin("switch"):
                return {"ok": False}
            self.stop(release=False)
            return {"ok": True, "running": False, "switchProtection": self.switch_protection() and self.whole()}
        if action == "abort-start":
            # A switch hold, or the hold of a dead core, stays.
            self.stop(release=False)
            return {"ok": True, "running": False}
        if action == "finish-switch":
            if not self.running():
                return {"ok": False}
            if self.tun_enabled and not self.owned_tun_device():
                return {"ok": False}
            self.takeover_kept = False
            if self.core.fail_closed:
                # Protection stays, as the blackholes under its routes, or
                # is laid now if there was none (which may fail: the core
                # runs as it did).
                if not self.begin("armed") and self.protected():
                    return {"ok": False}
                return {"ok": True, "running": True}
            self.end()
            if not self.tun_enabled:
                self.restore_dns()
            return {"ok": True, "running": True}
        if action == "finish-switch-local":
            if self.core is not None:
                return {"ok": False}
            self.end()
            self.restore_dns()
            self.owner = None
            return {"ok": True}
        if action == "tun-device":
            return {"ok": self.owned_tun_device()}
        if action == "set-tun-dns":
            enabled = request.get("enabled")
            if not self.running() or not isinstance(enabled, bool):
                return {"ok": False}
            if enabled:
                self.activate_dns()
            else:
                self.restore_dns()
            self.tun_enabled = enabled
            self.takeover_kept = False
            return {"ok": True, "running": True}
        if action == "start":
            kind = request["kind"]
            if START_KINDS[kind][0]:
                return {"ok": False}
            keeps = self.keeps_takeover(user, request)
            if self.tun_enabled and not self.begin("switch"):
                return {"ok": False}
            self.stop(release=False)
            core = Core(kind, asks_fail_closed(request))
            if self.protected():
                # What lay under a fail-closed core, or held a dead one, now
                # holds the switch to the new core.
                self.state = "switch"
                self.unowned = False
                self.let_go()
            self.core = core
            self.fail_closed_starts += core.fail_closed
            self.owner = uid
            self.heartbeat = time.monotonic()
            self.tun_enabled = core.tun
            if self.tun_enabled and not keeps:
                self.activate_dns()
            self.takeover_kept = keeps
            # A fail-closed core's blackholes go in before it runs: laid
            # under it, or, during a switch, all four there already (what a
            # kill left of them made whole); should they not go in, the start
            # still succeeds.
            if core.fail_closed:
                if self.protected():
                    if self.squatter is None:
                        self.prefixes = set(OURS)
                else:
                    self.begin("armed")
            return {"ok": True, "running": True}
        raise ValueError(action)


# ---------------------------------------------------------------- steps

REQUESTS = [
    # (weight, action)
    (18, "start"), (4, "stop"), (5, "stop-for-switch"), (3, "abort-start"), (6, "finish-switch"),
    (3, "finish-switch-local"), (4, "set-tun-dns"), (3, "heartbeat"), (2, "logs"), (1, "startup-error"),
    (3, "tun-device"), (2, "ping"),
]
START_WEIGHTS = [("tun", 6), ("tun4", 2), ("tun-exit", 2), ("tun-exit-now", 1), ("tun-segfault", 1),
                 ("tun-stubborn", 1), ("tun-incomplete", 1),
                 ("plain", 3), ("plain-exit", 1), ("refused-script", 1), ("refused-controller", 1),
                 ("refused-engine", 1)]
EVENTS = [(3, "kill-daemon"), (3, "kill-daemon-during"), (3, "kill-core"), (2, "hand-dns"), (5, "together"),
          (4, "crash-hook"), (5, "primary"), (2, "squat"), (2, "unsquat"), (2, "rename"), (1, "swap"),
          (1, "remove"), (1, "add"), (3, "network-while-down"), (1, "reboot"), (3, "location"),
          (1, "location-while-down")]
# What the other user tries right after a relaunch that found protection in
# force: the new daemon must know whose it is.
FOREIGN_AFTER_RELAUNCH = [(3, "stop"), (3, "start"), (3, "finish-switch"), (1, "finish-switch-local"),
                          (1, "stop-for-switch"), (1, "abort-start"), (1, "set-tun-dns"), (1, "heartbeat")]
# What the network does to its services, while the daemon runs or is down.
NETWORK_CHANGES = [(2, "rename"), (1, "swap"), (1, "remove"), (1, "add")]
# Routes made outside the service at a protection prefix: one that looks like
# ours (a loopback blackhole) and ordinary ones through the network.
SQUATTERS = [
    ["blackhole", "128.0.0.0/1"],
    ["0.0.0.0/1", "via", "192.168.1.1", "dev", "en0"],
    ["8000::/1", "via", "fd00:1::1", "dev", "en0"],
]
# A crash hook, and the requests that run its command.
HOOKS = {
    "route/add": ["start", "stop-for-switch"],
    "route/get": ["start", "stop-for-switch", "stop", "finish-switch"],
    "route/delete": ["stop", "finish-switch", "finish-switch-local"],
    "networksetup/setdnsservers": ["start", "set-tun-dns", "stop", "finish-switch-local"],
    "networksetup/getdnsservers": ["start", "set-tun-dns", "stop"],
}
CRASH_FILE = "/var/run/sim/crash"
CRASH_COUNTS = "/var/run/sim/crash-counts"
DURING = ["start", "stop", "stop-for-switch", "finish-switch", "finish-switch-local", "set-tun-dns"]


def weighted(rng, table):
    total = sum(weight for weight, _ in table)
    pick = rng.uniform(0, total)
    for weight, item in table:
        pick -= weight
        if pick <= 0:
            return item
    return table[-1][1]


def request_for(rng, action):
    request = {"action": action}
    if action == "start":
        kind = weighted(rng, [(weight, kind) for kind, weight in START_WEIGHTS])
        request = start_request(kind)
        request["kind"] = kind
        # Most fail-closed starts are TUN starts, the only ones that heed it.
        pick = rng.random()
        asked = 0.45 if START_KINDS[kind][1] else 0.2
        if pick < asked:
            request["failClosed"] = True
        elif pick < asked + 0.1:
            request["failClosed"] = rng.choice(NOT_FAIL_CLOSED)
    elif action == "set-tun-dns":
        request["enabled"] = rng.choice([True, True, False, False, 1])
    return request


def network_change(rng, model, name):
    names = model.names()
    free = [service for service in SERVICE_NAMES if service not in names]
    step = {"event": name}
    if name == "rename":
        step["service"], step["to"] = rng.choice(names), rng.choice(free)
    elif name == "swap":
        step["services"] = rng.sample(names, 2) if len(names) >= 2 else names * 2
    elif name == "remove":
        step["service"] = rng.choice(names)
    elif name == "add":
        step["service"] = rng.choice(free)
    return step


def generate(rng, pauses, model):
    """One random step. Most requests come from the owner, if there is one, so
    that sequences get somewhere; a seed gives one sequence as long as the
    service answers the same way."""
    owner = model.owner
    names = {uid: name for name, uid in USERS.items()}
    if model.relaunched and model.protected() and owner is not None and rng.random() < 0.6:
        other = next(name for name, uid in USERS.items() if uid != owner)
        return {"request": request_for(rng, weighted(rng, FOREIGN_AFTER_RELAUNCH)), "user": other}
    table = [(weight, ("request", action)) for weight, action in REQUESTS]
    table += [(weight, ("event", event)) for weight, event in EVENTS]
    if pauses:
        table.append((1, ("event", "pause")))
    # A fail-closed core's death is what sets its hold going.
    if model.running() and model.core.fail_closed:
        table.append((25, ("event", "kill-core")))
    # A reboot tells apart what it keeps held and what it releases.
    if model.protected():
        table.append((4, ("event", "reboot")))
    kind, name = weighted(rng, table)
    if owner is not None and rng.random() < 0.85:
        user = names[owner]
    else:
        user = rng.choice(sorted(USERS))
    if kind == "request":
        return {"request": request_for(rng, name), "user": user}
    step = {"event": name}
    if name == "kill-daemon-during":
        step["request"] = request_for(rng, rng.choice(DURING))
        step["user"] = user
        step["delay"] = round(rng.uniform(0.0, 0.35), 3)
    if name == "crash-hook":
        hook = rng.choice(sorted(HOOKS))
        step["hook"] = f"{hook}:{rng.randint(1, 4)}:{rng.choice(['before', 'after'])}"
        step["request"] = request_for(rng, rng.choice(HOOKS[hook]))
        step["user"] = user
    if name == "together":
        actions = [weighted(rng, REQUESTS) for _ in range(2)]
        users = ["mara", "omar"] if rng.random() < 0.6 else [user, user]
        step["pair"] = [[users[i], request_for(rng, actions[i])] for i in range(2)]
    if name == "kill-core":
        step["how"] = weighted(rng, CORE_DEATH_WEIGHTS)
    if name == "primary":
        step["service"] = rng.choice(model.names())
    if name in ("rename", "swap", "remove", "add"):
        step = network_change(rng, model, name)
    if name == "network-while-down":
        step["change"] = network_change(rng, model, weighted(rng, NETWORK_CHANGES))
    if name in ("location", "location-while-down"):
        step["to"] = rng.choice([location for location in LOCATION_NAMES if location != model.location])
    if name == "squat":
        step["route"] = rng.choice(SQUATTERS)
    if name == "hand-dns":
        step["service"] = rng.choice(model.names())
        step["servers"] = rng.choice(HAND_DNS)
    return step


def describe(step):
    if "request" in step and "event" not in step:
        request = dict(step["request"])
        kind = request.pop("kind", None)
        request.pop("config", None)
        text = f"{step['user']}: {json.dumps(request, ensure_ascii=False)}"
        return text + (f" [{kind}]" if kind else "")
    text = step["event"]
    if step["event"] == "kill-daemon-during":
        text += f" {step['user']}:{step['request']['action']}"
        if "kind" in step["request"]:
            text += f"[{step['request']['kind']}]"
        text += f" after {step['delay']} s"
    if step["event"] == "crash-hook":
        text += f" {step['hook']} {step['user']}:{step['request']['action']}"
        if "kind" in step["request"]:
            text += f"[{step['request']['kind']}]"
    if step["event"] == "together":
        text += " " + " | ".join(describe({"user": user, "request": request}) for user, request in step["pair"])
    if step["event"] == "kill-core":
        text += f" {step.get('how', 'sigkill')}"
    if step["event"] == "primary":
        text += f" {step['service']}"
    if step["event"] == "squat":
        text += " " + " ".join(step["route"])
    if step["event"] == "hand-dns":
        text += f" {step['service']} {' '.join(step['servers']) or 'Empty'}"
    if step["event"] in ("rename", "remove", "add"):
        text += f" {step['service']}" + (f" -> {step['to']}" if "to" in step else "")
    if step["event"] == "swap":
        text += " " + " <-> ".join(step["services"])
    if step["event"] == "network-while-down":
        text += ": " + describe(step["change"])
    if step["event"] in ("location", "location-while-down"):
        text += f" {step['to']}"
    return text


def agrees(expected, reply):
    if "error" in expected and expected["error"] is not str:
        return reply.get("ok") is False and reply.get("error") == expected["error"]
    return all(matches(value, member, reply) for member, value in expected.items()) and \
        not (reply.get("ok") is False and reply.get("error") == OWNED_ERROR)


def matches(expected, member, reply):
    """An expected member: a value, a type, ABSENT, or a matcher of its own."""
    if expected is ABSENT:
        return member not in reply
    if isinstance(expected, type):
        return isinstance(reply.get(member), expected)
    if hasattr(expected, "matches"):
        return member in reply and expected.matches(reply[member])
    return reply.get(member) == expected


class Runner:
    def __init__(self, verbose):
        self.verbose = verbose
        self.model = Model()
        self.baseline = None
        self.stats = {}
        self.sequence = []
        self.outcomes = {}
        self.slowest_move = 0.0
        self.slowest_hold = 0.0
        self.initial_preferences = None

    def log(self, text):
        if self.verbose:
            print(text, flush=True)

    # Setting up and resetting the Mac.
    def prepare(self):
        for argv in FOREIGN_ROUTES:
            run(argv)
        for service, servers in INITIAL_DNS.items():
            self.set_dns(service, servers)
        with open(PREFERENCES, "rb") as handle:
            self.initial_preferences = handle.read()
        reply, _, _ = send("mara", {"action": "register"})
        if not reply.get("ok"):
            raise Failure(f"register failed: {reply}")
        if not wait_for(15, daemon_answers):
            raise Failure("the daemon does not answer after the install")
        self.baseline = foreign_routes(routes())
        self.model = Model()

    def set_dns(self, service, servers):
        run(["/usr/sbin/networksetup", "-setdnsservers", service] + (servers or ["Empty"]))

    def reset(self):
        global squatted
        run(["launchctl", "bootout", "system", DAEMON_PLIST])
        # bootout returns before the daemon has exited.
        if not wait_for(30, daemon_unloaded):
            raise Failure("launchd did not let go of the daemon within 30 s of its bootout")
        if self.model.squatter is not None:
            self.unsquat()
        squatted = None
        cores = kill_cores()
        wait_for(10, lambda: all_dead(cores))
        for prefix in OURS:
            run(["ip", "-6" if ":" in prefix else "-4", "route", "del", "blackhole", prefix])
        kept = [os.path.join(STATE, name) for name in os.listdir(STATE) if name.startswith(ASIDE_PREFIX)]
        for path in [SWITCH_JOURNAL, PROTECTION_JOURNAL, DNS_JOURNAL] + kept:
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
        present = foreign_routes(routes())
        for argv in FOREIGN_ROUTES:
            run(argv)
        with open(PREFERENCES + ".reset", "wb") as handle:
            handle.write(self.initial_preferences)
        os.replace(PREFERENCES + ".reset", PREFERENCES)
        run([SIM_NETWORK, "primary", PRIMARY])
        run(["launchctl", "bootstrap", "system", DAEMON_PLIST])
        if not wait_for(15, daemon_answers):
            raise Failure("the daemon does not answer after the reset")
        self.model = Model()
        if present != self.baseline:
            self.baseline = foreign_routes(routes())

    # Checks against the system.
    def check_system(self, snap, context):
        m = self.model
        journal = snap.switch_journal
        listed = journal if isinstance(journal, list) else None
        if journal is None and snap.ours:
            raise Failure(f"{context}: blackholes {snap.ours} without a protection journal; routes {snap.routes}")
        if listed is not None and not set(snap.ours) <= set(listed):
            raise Failure(f"{context}: blackholes {snap.ours} beyond the journal {listed}")
        if snap.foreign != self.baseline:
            raise Failure(f"{context}: foreign routes changed:\n  before {self.baseline}\n  now    {snap.foreign}")
        record = snap.dns_journal
        recorded = record.get("serviceID") if isinstance(record, dict) else None
        if snap.services != m.services:
            raise Failure(f"{context}: the services are {snap.services}, expected {m.services}")
        if (snap.locations, snap.location) != (m.locations, m.location):
            raise Failure(f"{context}: the locations are {snap.locations}, {snap.location} current; expected "
                          f"{m.locations}, {m.location} current")
        if set(snap.aside) != set(m.aside):
            raise Failure(f"{context}: takeovers kept aside {snap.aside!r}, expected them for {sorted(m.aside)}")
        for identifier, kept in snap.aside.items():
            if identifier in m.current():
                raise Failure(f"{context}: a takeover of the current location's {m.services[identifier]} is "
                              f"kept aside: {kept!r}")
            if m.aside[identifier] and snap.dns[identifier] != TAKEOVER_DNS:
                raise Failure(f"{context}: a takeover kept aside, untouched, but {m.services[identifier]} has "
                              f"{snap.dns[identifier]}")
        for identifier, service in snap.services.items():
            servers = snap.dns[identifier]
            if identifier in m.aside:
                continue
            if servers == TAKEOVER_DNS and recorded != identifier and m.user_dns[identifier] != TAKEOVER_DNS:
                raise Failure(f"{context}: takeover servers on {service} without its DNS journal ({record!r})")
            if record is None and servers != m.user_dns[identifier]:
                raise Failure(f"{context}: no DNS journal, but {service} has {servers}, "
                              f"not the user's {m.user_dns[identifier]}")
        # The model's expectation, observed in the system: protection in
        # force is whole in the kernel and in the journal.
        if m.protected() != holds(journal):
            raise Failure(f"{context}: protection journal {journal!r}, expected "
                          f"{'one' if m.protected() else 'none'} (state {m.state}); routes {snap.routes}")
        if m.protected() and (snap.ours != m.laid() or listed is None or set(listed) != m.prefixes):
            raise Failure(f"{context}: protection {m.state} with the blackholes {sorted(m.prefixes)}, but the "
                          f"kernel has {snap.ours} and the journal {journal!r}")
        self.check_protection_journal(snap, context)
        if (m.dns is not None) != (record is not None) or (record is not None and recorded != m.dns):
            raise Failure(f"{context}: DNS journal {record!r}, expected it for {m.dns}")
        if m.dns is not None and m.dns_in_force and snap.dns.get(m.dns) != TAKEOVER_DNS:
            raise Failure(f"{context}: DNS takeover recorded but {m.services.get(m.dns)} has {snap.dns.get(m.dns)}")
        if m.dns is None:
            for identifier, service in snap.services.items():
                if identifier not in m.aside and snap.dns[identifier] != m.user_dns[identifier]:
                    raise Failure(f"{context}: {service} has {snap.dns[identifier]}, not {m.user_dns[identifier]}")
        # Who owns the service: the owner's ping is served, the other user's refused;
        # with no owner both are served. What a served ping says of protection
        # is what the kernel holds.
        whole = snap.ours == OURS
        for user, uid in USERS.items():
            reply, _, _ = send(user, {"action": "ping"})
            if m.owner is not None and m.owner != uid:
                self.compare({"ok": False, "error": OWNED_ERROR}, reply, f"{context}: ping from {user}")
                continue
            if reply.get("switchProtection") != (whole and m.switch_protection()):
                raise Failure(f"{context}: ping from {user} says switchProtection "
                              f"{reply.get('switchProtection')!r} with the blackholes {snap.ours} in the "
                              f"kernel and the protection {m.state}: {reply}")
            if reply.get("failClosed") is True and not whole:
                raise Failure(f"{context}: ping from {user} says failClosed with the blackholes {snap.ours} "
                              f"in the kernel: {reply}")
            self.compare(m.ping_reply(), reply, f"{context}: ping from {user}")
        expected_cores = 1 if m.running() else 0
        if len(snap.cores) != expected_cores:
            raise Failure(f"{context}: {len(snap.cores)} core processes {snap.cores}, expected {expected_cores}")
        v4 = takeover_devices(snap.routes, TUN_V4)
        carried = {device for devices in v4.values() for device in devices}
        if m.running() and m.core.tun:
            wanted = [p for p in TUN_V4 if m.core.complete or p != OMITTED]
            devices = {device for prefix in wanted for device in v4[prefix]}
            if len(devices) != 1 or any(not v4[prefix] for prefix in wanted):
                raise Failure(f"{context}: the TUN core's routes are not on one device: {v4}")
        elif carried:
            raise Failure(f"{context}: takeover routes on {carried} without a running TUN core")
        # Where traffic goes: through a running TUN core; with none, into
        # the blackholes while protection is in force, else out by the
        # default route. The local network goes its own way whatever holds.
        for address, prefix in HELD_ADDRESSES.items():
            if m.running() and m.core.tun and (m.core.ipv6 or ":" not in address):
                wanted = "utun"
            else:
                wanted = "blackhole" if prefix in m.laid() else "en0"
            way = route_to(address)
            if not way.startswith(wanted):
                raise Failure(f"{context}: with the protection {m.state} and "
                              f"{'a running ' + m.core.kind + ' core' if m.running() else 'no core running'}, "
                              f"{address} goes to {way}, not {wanted}")
        if m.protected():
            for address, device in LOCAL_ADDRESSES.items():
                way = route_to(address)
                if way != device:
                    raise Failure(f"{context}: traffic is held, but the local {address} goes to {way}, not {device}")

    def check_protection_journal(self, snap, context):
        """The protection's own journal: its state, owner and boot, beside the
        switch journal; none without protection."""
        m = self.model
        record = snap.protection_journal
        if not m.protected():
            if record is not None:
                raise Failure(f"{context}: no protection, but {PROTECTION_JOURNAL} holds {record!r}")
            return
        expected = {"state": m.state, "owner": m.owner, "failClosed": m.journal_fail_closed(), "boot": boot_identity()}
        if not isinstance(record, dict):
            raise Failure(f"{context}: protection {m.state}, but {PROTECTION_JOURNAL} holds {record!r}, "
                          f"expected {expected}")
        found = {key: record.get(key) for key in expected}
        if isinstance(found["boot"], str):
            found["boot"] = found["boot"].strip()
        since = record.get("heldSince")
        if found != expected or (m.state == "held") != ("heldSince" in record) or \
                (since is not None and (not isinstance(since, int) or isinstance(since, bool) or
                                        not 0 < since <= time.time() + 1)):
            raise Failure(f"{context}: {PROTECTION_JOURNAL} holds {record!r}, expected {expected}"
                          f"{' with heldSince' if m.state == 'held' else ''}")
        mode = os.stat(PROTECTION_JOURNAL).st_mode & 0o777
        if mode != 0o600:
            raise Failure(f"{context}: {PROTECTION_JOURNAL} has the mode {mode:o}, not 600")

    def settle(self, since=None):
        """Waits for what a step set going: a core's routes, a core's own exit
        (which came after `since`, when the step began earlier than now)."""
        m = self.model
        if not m.running():
            return
        if m.core.exits:
            cores = processes(CORE_EXE)
            if not wait_for(5, lambda: all_dead(cores)):
                raise Failure("a core that exits by itself is still running after 5 s")
            if m.core.kind == "tun-segfault":
                self.core_died("segfault", ["ruvo: segfault"], since)
            else:
                self.core_died("exit", [f"ruvo: exiting with status {EXIT_STATUS[m.core.kind]}"], since)
        elif m.core.tun:
            if not wait_for(5, lambda: all(takeover_devices(routes(), ["192.0.0.0/2"]).values())):
                raise Failure("a TUN core's routes did not appear within 5 s")

    def compare(self, expected, reply, context):
        if not agrees(expected, reply):
            raise Failure(f"{context}: expected {expected}, got {reply}")

    # Events.
    def kill_daemon(self, step):
        old = processes(DAEMON_EXE)
        cores = processes(CORE_EXE)
        if len(old) != 1:
            raise Failure(f"expected one daemon, found {old}")
        client = None
        if step["event"] == "kill-daemon-during":
            request = {k: v for k, v in step["request"].items() if k != "kind"}
            client = subprocess.Popen(as_user(step["user"]) + [TOOL], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            began = time.monotonic()
            client.stdin.write(json.dumps(request).encode())
            client.stdin.close()
            time.sleep(step["delay"])
        os.kill(old[0], signal.SIGKILL)
        died = time.monotonic()
        if client is not None:
            out = client.stdout.read()
            client.wait(timeout=REPLY_LIMIT + 15)
            check_reply_form(out, client.returncode, time.monotonic() - began, step["request"])
        self.await_relaunch(old, cores)
        if client is not None:
            self.resync(died, time.monotonic())
        else:
            self.model.relaunch(died, time.monotonic())
        self.model.heartbeat = float("-inf")
        self.check_restart()

    def await_relaunch(self, old, cores):
        relaunched = lambda: (lambda now: len(now) == 1 and now != old)(processes(DAEMON_EXE))
        if not wait_for(20, relaunched) or not wait_for(20, daemon_answers):
            raise Failure("launchd did not bring the daemon back within 20 s")
        if not wait_for(10, lambda: all_dead(cores + processes(CORE_EXE))):
            raise Failure(f"a core outlived the daemon: {processes(CORE_EXE)}")

    def check_restart(self):
        """A restart resolves the journals: with no protection recorded, the DNS
        is restored and none of our blackholes is left."""
        snap = Snapshot()
        current = [identifier for identifier in snap.aside if identifier in self.model.current()]
        if current:
            raise Failure(f"the restart left takeovers of the current location kept aside: {current}")
        if not holds(snap.switch_journal):
            if snap.dns_journal is not None:
                raise Failure(f"the restart without protection left the DNS journal {snap.dns_journal!r}")
            if snap.ours:
                raise Failure(f"the restart without a protection journal left blackholes {snap.ours}")

    def resync(self, died, seen):
        """After a kill whose request may have gone anywhere: the model takes the
        journals, as the relaunched daemon did (an armed state is held)."""
        snap = Snapshot()
        m = self.model
        m.relaunch(died, seen)
        m.end()
        m.owner = None
        if holds(snap.switch_journal):
            record = snap.protection_journal
            if isinstance(record, dict) and record.get("state") in ("armed", "switch", "held"):
                if record.get("owner") not in list(USERS.values()) + [None]:
                    raise Failure(f"after a relaunch: {PROTECTION_JOURNAL} names no login user: {record!r}")
                m.owner = record.get("owner")
                m.state = "switch"
                m.unowned = m.owner is None
                if record["state"] != "switch":
                    since = record.get("heldSince")
                    if isinstance(since, int) and not isinstance(since, bool):
                        died = min(died, time.monotonic() - (time.time() - since) - 1)
                    m.hold(died, seen)
            else:
                # Nobody's switch, as a journal of an older version is.
                m.state = "switch"
                m.unowned = True
            # What a kill during their removal left journaled.
            m.prefixes = set(snap.switch_journal) & set(OURS) if isinstance(snap.switch_journal, list) else set()
        record = snap.dns_journal
        m.dns = record.get("serviceID") if isinstance(record, dict) else None
        m.dns_in_force = m.dns is not None and snap.dns.get(m.dns) == TAKEOVER_DNS
        m.aside = {identifier: snap.dns.get(identifier) == TAKEOVER_DNS for identifier in snap.aside}

    def kill_core(self, step):
        """Someone other than the daemon kills the core, with SIGKILL, SIGTERM
        (which a stubborn core ignores) or SIGSEGV."""
        cores = processes(CORE_EXE)
        if not self.model.running():
            return
        if len(cores) != 1:
            raise Failure(f"expected one core process, found {cores}")
        how = step.get("how", "sigkill")
        number, last_words = CORE_DEATHS[how]
        os.kill(cores[0], number)
        if how == "sigterm" and self.model.core.kind == "tun-stubborn":
            return
        if not wait_for(10, lambda: all_dead(cores)):
            raise Failure(f"a core killed with {how.upper()} is still there after 10 s")
        self.core_died(how, [last_words] if last_words else [])

    def core_died(self, how, last_words, since=None):
        """A core has ended without a request ending it: a fail-closed one must
        be held within HOLD_LIMIT. It died now or, when `since` is given, at
        some moment since then: two requests at once are told apart only
        after the core of one order has been waited for, which takes time."""
        m = self.model
        died = time.monotonic() if since is None else since
        fail_closed = m.core.fail_closed
        owner = {uid: name for name, uid in USERS.items()}[m.owner]
        expected = None
        if m.core_died(died, died, last_words):
            expected = m.ping_reply()
            replies = []

            def held():
                reply, _, _ = send(owner, {"action": "ping"})
                replies.append(reply)
                return agrees(expected, reply)
            if not wait_for(HOLD_LIMIT, held):
                raise Failure(f"a fail-closed core's death ({how}) is not held within {HOLD_LIMIT:.0f} s: "
                              f"expected {expected}, last ping {replies[-1]}")
            seen = time.monotonic()
            m.held = (died, seen)
            if since is None:
                self.slowest_hold = max(self.slowest_hold, seen - died)
        elif fail_closed:
            # The daemon tries to hold it all the same, and rolls back what it
            # laid; nothing tells from outside when it is done but the time
            # it has for the hold.
            time.sleep(max(0.0, died + HOLD_LIMIT - time.monotonic()))
        if fail_closed:
            what = f"fail-closed deaths {'held' if expected else 'not held'}"
            self.stats[what] = self.stats.get(what, 0) + 1
            self.stats[f"fail-closed deaths by {how}"] = self.stats.get(f"fail-closed deaths by {how}", 0) + 1

    def hand_dns(self, step):
        service, servers = step["service"], step["servers"]
        m = self.model
        identifier = m.named(service)
        # The takeover servers set by hand on the service taken over cannot be
        # told from the takeover: left out.
        if identifier is None or (servers == TAKEOVER_DNS and m.dns == identifier):
            return
        self.set_dns(service, servers)
        m.user_dns[identifier] = list(servers)
        if m.dns == identifier:
            m.dns_in_force = False

    def pause(self):
        time.sleep(36)
        m = self.model
        # The watchdog stopped the core; with no switch protection (the
        # blackholes under a fail-closed core's routes are none) also ownership
        # and DNS. A hold stays, as any switch protection does.
        m.stop(release=not m.switch_protection())

    # One step.
    def play(self, step, index):
        context = f"step {index} ({describe(step)})"
        self.log(context)
        name = step.get("event", step.get("request", {}).get("action"))
        self.stats[name] = self.stats.get(name, 0) + 1
        relaunched, self.model.relaunched = self.model.relaunched, False
        if "event" not in step:
            self.request(step, context, relaunched)
        elif step["event"] in ("kill-daemon", "kill-daemon-during"):
            self.kill_daemon(step)
        elif step["event"] == "kill-core":
            self.kill_core(step)
        elif step["event"] == "hand-dns":
            self.hand_dns(step)
        elif step["event"] == "pause":
            self.pause()
        elif step["event"] == "together":
            self.together(step, context)
            return
        elif step["event"] == "crash-hook":
            self.crash_hook(step, context)
        elif step["event"] == "primary":
            self.change_primary(step, context)
        elif step["event"] in ("rename", "swap", "remove", "add"):
            self.change_network(step)
            self.follow(context)
        elif step["event"] == "network-while-down":
            self.change_while_down(step)
        elif step["event"] == "location":
            if self.switch_location(step):
                self.after_switch(context)
        elif step["event"] == "location-while-down":
            self.switch_while_down(step)
        elif step["event"] == "reboot":
            self.reboot()
        elif step["event"] == "squat":
            self.squat(step)
        elif step["event"] == "unsquat":
            self.unsquat(relay=True)
        self.check_system(self.quiet_snapshot(), context)

    def request(self, step, context, relaunched):
        """One request, its reply and what it did: a request of the other user
        changes nothing; protection begun from none is in place before any
        route of a core comes or goes; a switch that keeps the takeover runs
        no DNS command."""
        user, request = step["user"], step["request"]
        before = Snapshot()
        m = self.model
        foreign = m.owner is not None and m.owner != USERS[user]
        quiet = m.keeps_takeover(user, request) or \
            (request["action"] == "finish-switch" and m.takeover_kept and not foreign)
        began = m.state
        events = RouteEvents() if began == "none" else None
        commands = DNSCommands() if quiet else None
        try:
            expected = m.expect(user, request)
            reply, _, _ = send(user, {k: v for k, v in request.items() if k != "kind"})
        finally:
            ran = commands.close() if commands else ""
        try:
            self.compare(expected, reply, context)
            outcome = "ok" if reply["ok"] else ("foreign" if reply.get("error") == OWNED_ERROR else "failed")
            self.outcomes[outcome] = self.outcomes.get(outcome, 0) + 1
            if foreign and relaunched:
                self.stats["foreign requests right after a relaunch"] = \
                    self.stats.get("foreign requests right after a relaunch", 0) + 1
            if foreign and Snapshot().key() != before.key():
                raise Failure(f"{context}: a request from a foreign session changed the system")
            if ran:
                raise Failure(f"{context}: a switch between TUN cores on the service whose takeover stands "
                              f"ran DNS commands: {ran}")
            if quiet and request["action"] == "start":
                self.stats["switches that kept the DNS takeover"] = \
                    self.stats.get("switches that kept the DNS takeover", 0) + 1
            if reply.get("ok") and request["action"] == "start":
                self.settle()
        finally:
            seen = events.collect() if events else None
        if began == "none" and m.protected() and seen is not None:
            wrong = protection_before_cores(seen)
            if wrong:
                raise Failure(f"{context}: protection begun from none ({m.state}) was not in place first: {wrong}")
            what = "protections begun from none, checked in the kernel's order"
            self.stats[what] = self.stats.get(what, 0) + 1

    def squat(self, step):
        """Someone else puts a route at a protection prefix, while we hold none."""
        global squatted
        m = self.model
        if m.squatter is not None or m.protected():
            return
        route = step["route"]
        prefix = route[1] if route[0] == "blackhole" else route[0]
        run(["ip", "-6" if ":" in prefix else "-4", "route", "add"] + route)
        m.squatter = route
        squatted = prefix
        self.baseline = foreign_routes(routes())

    def unsquat(self, relay=False):
        """The route made outside goes. A journaled blackhole it kept out (a
        kill in the middle of a begin that would have failed on it) is laid
        again by the next watchdog tick."""
        global squatted
        m = self.model
        if m.squatter is None:
            return
        route = m.squatter
        prefix = m.squatted()
        run(["ip", "-6" if ":" in prefix else "-4", "route", "del"] + route)
        m.squatter = None
        squatted = None
        self.baseline = foreign_routes(routes())
        if relay and m.protected() and prefix in m.prefixes:
            if not wait_for(RELAY_LIMIT, lambda: prefix in our_blackholes(routes())):
                raise Failure(f"the journaled blackhole {prefix} is not laid again within {RELAY_LIMIT:.0f} s "
                              f"of the route that kept it out going")
            self.stats["blackholes laid again by a tick"] = self.stats.get("blackholes laid again by a tick", 0) + 1

    def change_network(self, step):
        """A service renamed, two trading names, one removed (the primary then
        moves to the first of the others by name, as the Mac would move to
        another network) or one added, with no DNS servers of its own. A step
        that no longer fits the services (in a replay) changes nothing."""
        m = self.model
        event = step["event"]
        if event == "rename":
            identifier = m.named(step["service"])
            if identifier is None or m.named(step["to"]) is not None:
                return
            run([SIM_NETWORK, "rename", step["service"], step["to"]])
            m.services[identifier] = step["to"]
        elif event == "swap":
            first, second = (m.named(service) for service in step["services"])
            if first is None or second is None or first == second:
                return
            run([SIM_NETWORK, "swap"] + step["services"])
            m.services[first], m.services[second] = m.services[second], m.services[first]
        elif event == "remove":
            identifier = m.named(step["service"])
            if identifier is None or len(m.names()) < 2:
                return
            run([SIM_NETWORK, "remove", step["service"]])
            del m.services[identifier]
            del m.user_dns[identifier]
            for services in m.locations.values():
                services.discard(identifier)
            if m.dns == identifier:
                m.dns_in_force = False
            if m.primary == identifier:
                run([SIM_NETWORK, "primary", m.names()[0]])
                m.primary = m.named(m.names()[0])
        elif event == "add":
            if m.named(step["service"]) is not None or len(m.names()) >= MOST_SERVICES:
                return
            identifier = run([SIM_NETWORK, "add", step["service"], "en2"]).strip()
            m.services[identifier] = step["service"]
            m.current().add(identifier)
            m.user_dns[identifier] = []
        self.stats["services changed"] = self.stats.get("services changed", 0) + 1

    def change_while_down(self, step):
        """The network changes while the daemon is frozen, then it is killed and
        launchd relaunches it, which restores the DNS when no protection holds."""
        old = processes(DAEMON_EXE)
        cores = processes(CORE_EXE)
        if len(old) != 1:
            raise Failure(f"expected one daemon, found {old}")
        os.kill(old[0], signal.SIGSTOP)
        try:
            self.change_network(step["change"])
        finally:
            os.kill(old[0], signal.SIGKILL)
        died = time.monotonic()
        self.await_relaunch(old, cores)
        self.model.relaunch(died, time.monotonic())
        self.model.heartbeat = float("-inf")
        self.check_restart()

    def switch_location(self, step):
        """The Mac switches to another location, created first when it is new,
        populated from the current one: services of the same names with new
        identifiers and no DNS servers. Of the preferences only CurrentSet
        changes, and the dynamic store's primary becomes a service of the new
        location; one is made primary when it has none, as the Mac would find
        a network. False when the step no longer fits (in a replay)."""
        m = self.model
        to = step["to"]
        if to == m.location:
            return False
        if to not in m.locations:
            run([NETWORKSETUP, "-createlocation", to, "populate"])
            self.stats["locations created"] = self.stats.get("locations created", 0) + 1
        out = run([NETWORKSETUP, "-switchtolocation", to])
        if "found it!" not in out:
            raise Failure(f"networksetup -switchtolocation {to} printed {out!r}")
        m.services = network_services()
        m.locations, m.location = network_locations()
        for identifier in m.services:
            m.user_dns.setdefault(identifier, [])
        m.primary = primary_service()
        if m.primary not in m.current():
            run([SIM_NETWORK, "primary", m.names()[0]])
            m.primary = m.named(m.names()[0])
        self.stats["location switches"] = self.stats.get("location switches", 0) + 1
        return True

    def after_switch(self, context):
        """Within a watchdog tick of a switch the takeovers kept aside for the
        new location's services are given back, and a takeover that a running
        TUN core follows moves to the new primary service, the one it leaves
        kept aside, untouched."""
        m = self.model
        if m.owner is not None:
            self.fresh_heartbeat(context)
        returning = [identifier for identifier in m.aside if identifier in m.current()]
        moves = m.follows() and m.dns != m.primary

        def settled():
            kept = takeovers_aside()
            if any(identifier in kept for identifier in returning):
                return False
            if not moves:
                return True
            record = read_journal(DNS_JOURNAL)
            return isinstance(record, dict) and record.get("serviceID") == m.primary and \
                network_dns().get(m.primary) == TAKEOVER_DNS
        if not wait_for(DNS_MOVE_LIMIT, settled):
            raise Failure(f"{context}: within {DNS_MOVE_LIMIT:.0f} s of the switch, the takeovers kept aside "
                          f"{takeovers_aside()!r} still hold {returning}"
                          f"{' or the takeover did not move to ' + m.services[m.primary] if moves else ''}")
        m.give_back()
        if returning:
            self.stats["takeovers given back on a return"] = \
                self.stats.get("takeovers given back on a return", 0) + len(returning)
        if moves:
            m.activate_dns()
            self.stats["takeovers moved to another location"] = \
                self.stats.get("takeovers moved to another location", 0) + 1

    def switch_while_down(self, step):
        """The Mac switches location while the daemon is frozen, then it is
        killed and launchd relaunches it: the relaunch gives back what was kept
        aside for the new location and, with no protection, keeps the journal's
        takeover aside when its service is elsewhere."""
        old = processes(DAEMON_EXE)
        cores = processes(CORE_EXE)
        if len(old) != 1:
            raise Failure(f"expected one daemon, found {old}")
        os.kill(old[0], signal.SIGSTOP)
        try:
            self.switch_location(step)
        finally:
            os.kill(old[0], signal.SIGKILL)
        died = time.monotonic()
        self.await_relaunch(old, cores)
        self.model.relaunch(died, time.monotonic())
        self.model.heartbeat = float("-inf")
        self.check_restart()

    def reboot(self):
        """The Mac starts again: the daemon and its core end at once, the kernel
        forgets every route of ours and of the core, the files stay, and the
        boot has a new identity. launchd starts the daemon again as soon as it
        has ended, so it is frozen until the rest is done."""
        old = processes(DAEMON_EXE)
        if len(old) != 1:
            raise Failure(f"expected one daemon, found {old}")
        os.kill(old[0], signal.SIGSTOP)
        try:
            cores = kill_cores()
            died = time.monotonic()
            if not wait_for(10, lambda: all_dead(cores)):
                raise Failure(f"a core outlived SIGKILL by 10 s: {processes(CORE_EXE)}")
            takeover = set(TUN_V4) | set(TUN_V6)
            if not wait_for(5, lambda: not any(line.split()[0] in takeover for line in routes())):
                raise Failure("a killed core's routes are still in the kernel after 5 s")
            for prefix in our_blackholes(routes()):
                run(["ip", "-6" if ":" in prefix else "-4", "route", "del", "blackhole", prefix])
            write_boot_identity(os.urandom(16).hex())
        finally:
            os.kill(old[0], signal.SIGKILL)
        self.await_relaunch(old, [])
        was = self.model.state
        if self.model.reboot(died, time.monotonic()):
            what = f"reboots held from {was}"
        else:
            what = "reboots releasing a switch" if was != "none" else "reboots with nothing held"
        self.stats[what] = self.stats.get(what, 0) + 1
        self.model.heartbeat = float("-inf")
        self.check_restart()

    def follow(self, context):
        """While a TUN core runs, the journal follows its service's new name
        without touching a server, and a takeover whose service is gone or no
        longer primary moves to the primary service."""
        m = self.model
        if not m.follows():
            return
        self.fresh_heartbeat(context)
        if m.dns == m.primary:
            name = m.services[m.dns]

            def renamed():
                record = read_journal(DNS_JOURNAL)
                return isinstance(record, dict) and record.get("service") == name
            if not wait_for(DNS_MOVE_LIMIT, renamed):
                raise Failure(f"{context}: the DNS journal does not name {name} within {DNS_MOVE_LIMIT:.0f} s")
            return
        self.await_move(context)

    def fresh_heartbeat(self, context):
        """So that a wait cannot run into the watchdog's timeout."""
        m = self.model
        names = {uid: name for name, uid in USERS.items()}
        reply, _, _ = send(names[m.owner], {"action": "heartbeat"})
        self.compare(m.expect(names[m.owner], {"action": "heartbeat"}), reply, f"{context}: heartbeat")

    def final_stop(self):
        """The run ends with a stop, and a visit to each location that still
        has a takeover kept aside, since it is given back there only: every
        service of every location holds what its user last set on it, the
        takeover servers only where the user set them."""
        names = {uid: name for name, uid in USERS.items()}
        step = {"request": {"action": "stop"}, "user": names.get(self.model.owner, "mara")}
        self.sequence.append(step)
        self.play(step, len(self.sequence))
        while self.model.aside:
            identifier = next(iter(self.model.aside))
            to = next(name for name, services in self.model.locations.items() if identifier in services)
            step = {"event": "location", "to": to}
            self.sequence.append(step)
            self.play(step, len(self.sequence))
        m = self.model
        snap = self.quiet_snapshot()
        if snap.dns_journal is not None:
            raise Failure(f"after the final stop: the DNS journal {snap.dns_journal!r} is left")
        for identifier, service in snap.services.items():
            if snap.dns[identifier] != m.user_dns[identifier]:
                raise Failure(f"after the final stop: {service} has {snap.dns[identifier]}, "
                              f"not the user's {m.user_dns[identifier]}")
        return len(snap.services)

    def change_primary(self, step, context):
        """Another service becomes primary. While a TUN core runs, the takeover
        must follow it: the servers on the new service, the journal naming it."""
        m = self.model
        identifier = m.named(step["service"])
        if identifier is None:
            return
        run([SIM_NETWORK, "primary", step["service"]])
        m.primary = identifier
        if not (m.follows() and m.dns != identifier):
            return
        self.fresh_heartbeat(context)
        self.await_move(context)

    def await_move(self, context):
        m = self.model
        identifier, service = m.primary, m.services[m.primary]
        began = time.monotonic()

        def moved():
            record = read_journal(DNS_JOURNAL)
            return isinstance(record, dict) and record.get("serviceID") == identifier and \
                dns_servers(service) == TAKEOVER_DNS
        if not wait_for(DNS_MOVE_LIMIT, moved):
            raise Failure(f"{context}: the DNS takeover did not move to {service} within {DNS_MOVE_LIMIT:.0f} s")
        took = time.monotonic() - began
        self.stats["primary moved"] = self.stats.get("primary moved", 0) + 1
        self.slowest_move = max(self.slowest_move, took)
        m.activate_dns()

    def crash_hook(self, step, context):
        """A request during which a route or networksetup command kills the
        daemon, at a chosen call; when the request makes fewer calls, it is
        served as usual."""
        old = processes(DAEMON_EXE)
        cores = processes(CORE_EXE)
        shutil.rmtree(CRASH_COUNTS, ignore_errors=True)
        with open(CRASH_FILE, "w") as handle:
            handle.write(step["hook"] + "\n")
        try:
            reply, _, _ = send(step["user"], {k: v for k, v in step["request"].items() if k != "kind"})
        finally:
            os.unlink(CRASH_FILE)
            shutil.rmtree(CRASH_COUNTS, ignore_errors=True)
        if processes(DAEMON_EXE) == old and not all_dead(old):
            expected = self.model.expect(step["user"], step["request"])
            self.compare(expected, reply, context)
            if reply.get("ok") and step["request"]["action"] == "start":
                self.settle()
            return
        self.stats["crash-hook fired"] = self.stats.get("crash-hook fired", 0) + 1
        died = time.monotonic()
        self.await_relaunch(old, cores)
        self.resync(died, time.monotonic())
        self.model.heartbeat = float("-inf")
        self.check_restart()

    def together(self, step, context):
        """Two requests at once: the replies and the system must be those of one
        of the two orders in which the daemon may have served them."""
        pair = step["pair"]
        clients = []
        began = time.monotonic()
        for user, request in pair:
            client = subprocess.Popen(as_user(user) + [TOOL], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            clients.append(client)
        for client, (_, request) in zip(clients, pair):
            client.stdin.write(json.dumps({k: v for k, v in request.items() if k != "kind"}).encode())
            client.stdin.close()
        replies = []
        for client, (_, request) in zip(clients, pair):
            out = client.stdout.read()
            client.wait(timeout=REPLY_LIMIT + 15)
            replies.append(check_reply_form(out, client.returncode, time.monotonic() - began, request))
        start = self.model
        failures = []
        for order in ((0, 1), (1, 0)):
            candidate = copy.deepcopy(start)
            expected = {}
            for index in order:
                expected[index] = candidate.expect(*pair[index])
            if not all(agrees(expected[index], replies[index]) for index in (0, 1)):
                failures.append(f"in the order {order}: expected {expected[0]} and {expected[1]}")
                continue
            self.model = candidate
            try:
                self.settle(since=began)
                self.check_system(self.quiet_snapshot(), f"{context} in the order {order}")
                return
            except Failure as failure:
                failures.append(str(failure))
        self.model = start
        raise Failure(f"{context}: got {replies[0]} and {replies[1]}, which no order explains: "
                      + "; ".join(failures))

    def quiet_snapshot(self):
        """The system once a core killed with SIGKILL is gone: the kernel tears its
        device and routes down after the process has exited, so they may linger
        for a moment. Routes left after 5 s are a failure of the checks."""
        m = self.model
        if not (m.running() and m.core.tun):
            takeover = set(TUN_V4) | set(TUN_V6)
            wait_for(5, lambda: not any(line.split()[0] in takeover for line in routes()))
        return Snapshot()


def heartbeat_step(model):
    user = "mara"
    if model.owner is not None:
        user = {uid: name for name, uid in USERS.items()}[model.owner]
    return {"request": {"action": "heartbeat"}, "user": user, "refresh": True}


def explore(runner, seed, minutes, steps, pauses):
    """Plays random steps until the time or the step count is used up; the steps played."""
    rng = random.Random(seed)
    played = runner.sequence
    deadline = time.monotonic() + minutes * 60
    generated = 0
    while (steps is None and time.monotonic() < deadline) or (steps is not None and generated < steps):
        # Right after a relaunch the other user may try first.
        if not runner.model.relaunched and time.monotonic() - runner.model.heartbeat > HEARTBEAT_REFRESH:
            step = heartbeat_step(runner.model)
        else:
            step = generate(rng, pauses, runner.model)
            generated += 1
        played.append(step)
        runner.play(step, len(played))
    return played


def replay(runner, sequence):
    """Replays a sequence in the reset Mac: (the number of steps played up to
    the failure, the failure), or None when every check held."""
    index = 0
    try:
        runner.reset()
        for index, step in enumerate(sequence, 1):
            if step.get("refresh") is None and time.monotonic() - runner.model.heartbeat > HEARTBEAT_REPLAY_LIMIT:
                runner.play(heartbeat_step(runner.model), index)
            runner.play(step, index)
    except Exception as failure:  # anything that goes wrong in a replay is its failure
        return index, describe_failure(failure)
    return None


def describe_failure(failure):
    return str(failure) if isinstance(failure, Failure) else f"{type(failure).__name__}: {failure}"


def shrink(runner, played, budget):
    """The shortest failing prefix found by halving within the time budget."""
    deadline = time.monotonic() + budget
    good, bad = 0, len(played)
    reason = None
    while bad - good > 1 and time.monotonic() < deadline:
        middle = (good + bad) // 2
        failed = replay(runner, played[:middle])
        if failed:
            # A failure at an earlier step than the end of the prefix shortens it further.
            bad, reason = max(failed[0], 1), failed[1]
            print(f"  prefix of {middle} steps: fails at step {failed[0]}: {reason}", flush=True)
        else:
            good = middle
            print(f"  prefix of {middle} steps: passes", flush=True)
    if reason is None:
        failed = replay(runner, played[:bad])
        print(f"  whole sequence of {bad} steps replayed: "
              f"{'fails at step %d: %s' % failed if failed else 'passes'}", flush=True)
        if failed:
            bad, reason = max(failed[0], 1), failed[1]
    return played[:bad], reason


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--minutes", type=float, default=2.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--steps", type=int, help="play this many random steps instead of --minutes")
    parser.add_argument("--pauses", action="store_true", help="pauses of 36 s past the heartbeat timeout")
    parser.add_argument("--shrink-minutes", type=float, default=5.0)
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("model.py: needs root inside a simulated Mac", file=sys.stderr)
        return 77

    os.makedirs(os.path.dirname(LAUNCHD_THROTTLE), exist_ok=True)
    with open(LAUNCHD_THROTTLE, "w") as handle:
        handle.write("1\n")
    runner = Runner(args.verbose)
    began = time.monotonic()
    played = []
    try:
        runner.prepare()
        played = explore(runner, args.seed, args.minutes, args.steps, args.pauses)
        services = runner.final_stop()
    except Exception as failure:  # a check that fails, or anything else that goes wrong
        played_count = len(runner.sequence)
        print(f"FAIL  seed {args.seed}: {describe_failure(failure)}", flush=True)
        if not runner.sequence:
            return 1
        print(f"shrinking {played_count} steps by halving (replays in this Mac after a reset):", flush=True)
        prefix, reason = shrink(runner, runner.sequence, args.shrink_minutes * 60)
        print(f"seed {args.seed}: shortest failing prefix found, {len(prefix)} steps"
              f"{': ' + reason if reason else ' (does not fail again when replayed)'}")
        for index, step in enumerate(prefix, 1):
            print(f"  {index:4}  {describe(step)}")
        generated = sum(1 for step in prefix if not step.get("refresh"))
        print(f"by hand: model.py --seed {args.seed} --steps {generated} --verbose")
        print("0 passed, 1 failed")
        return 1
    took = time.monotonic() - began
    counts = ", ".join(f"{name} {count}" for name, count in sorted(runner.stats.items()))
    held = runner.stats.get("fail-closed deaths held", 0)
    print(f"seed {args.seed}: {len(played)} steps in {took / 60:.1f} minutes, every check held; "
          f"after the final stop {services} services hold their users' servers; "
          f"{runner.model.fail_closed_starts} fail-closed starts, {held} of their cores' deaths held")
    print(f"  {counts}")
    print("  replies: " + ", ".join(f"{name} {count}" for name, count in sorted(runner.outcomes.items())))
    if runner.slowest_move:
        print(f"  slowest move of the DNS takeover to a new primary service: {runner.slowest_move:.1f} s")
    if runner.slowest_hold:
        print(f"  slowest hold of a fail-closed core's death: {runner.slowest_hold:.2f} s")
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
