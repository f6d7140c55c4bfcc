#!/usr/bin/env python3
"""Boots a fresh Debian root in systemd-nspawn with marrowcaster installed
and runs the template unit marrowcaster@log-collector.test.service against
rsyslog, the distribution's own, under the example that the package
installs: Debian's rsyslog.service in the container, on a loopback address
of its own network, or (--delay) a second rsyslogd of the root's on a host
a delayed link away.

usage: packaging/unit-boot.py SUITE (--deb PACKAGE | --tree BUILD-DIR) [--roots DIR] [--unit FILE]
                              [--mutant NAME] [--delay MS] [--fault KIND:SECONDS]

SUITE is bookworm (Debian 12) or trixie (Debian 13). With --deb the package
is installed with dpkg inside the booted system; with --tree, what
`cmake --install` of that build tree puts in place is copied into the root
before the boot. The root is made once with mmdebstrap and kept as a
tarball in DIR (build-unit/roots by default), named by the packages it
holds; each run unpacks a new copy.
--unit puts FILE in /etc/systemd/system/marrowcaster@.service, in place of
the installed unit: a variant to measure, or a broken one that must fail;
--mutant makes in the installed feeder the change of tests/mutants.py's
mutant NAME of it, likewise.

In the boot it checks that installing neither enabled nor started the unit,
that systemd-analyze verify says nothing of it and that its security
exposure is within 2.0; then that lines written with logger arrive exactly
(each message within 255 bytes and with its syslog header, or as the wire
format frames the plain text), and counts the lines lost and repeated
across a clean stop, across a failure (the server stopped, and kept down
for 12 s after the first failed send), across a SIGKILL of the main
process (the unit must restart: NRestarts grows), and of every entry of
the journal, line by line, the test's own or not: lost from the test's
first line on, arrived more often than the journal holds it since the
unit's first start, or sent from before that start. New lines must
arrive once the server is back, and the counts must be those that
docs/installing.md gives for SUITE. With --deb (and the unit as
installed), the package installed again over itself must restart the
running instance, its new main process started from the new files; its
removal must stop it, and its purge must remove its state and enablement
link. With UNIT_BOOT_SHOW_LOG set it prints the container's last journal
lines at the end.

--fault measures one fault's row instead: 25 lines a second with logger
from 22 s before the fault to 22 s after it, the fault the collector
stopped for SECONDS (refused), its address dropped for SECONDS on the
input hook of the collector's network with this machine's nft (silent),
the unit restarted (restart), the collector killed with SIGKILL and
started again at once (killed), or the container rebooted (reboot); or,
with idle, the unit's processes traced with this machine's strace for
SECONDS of a quiet journal, the calls they made counted. It prints the
lines logged, stored, lost and repeated, the delay from logger to the
collector's file in steady state (median and 99th percentile), the
connections opened a second and those left in TIME_WAIT, and fails when
a line is lost (but to the SIGKILL, whose losses it counts), more than a
batch is repeated, the steady state is slower than 2 s median or 5 s at
the 99th percentile, or the idle unit made a call or a connection.

Exits 0 when all holds, 1 when something does not, 77 when this machine
cannot run it (not root, no systemd-nspawn, a root that does not boot),
saying why, and 2 on bad use.
"""
import argparse
import fcntl
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
from collections import Counter
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
import bounds  # noqa: E402, the program's port and bounds, read from its header
import mutants  # noqa: E402, its feeder's mutants

SUITES = {"bookworm": "Debian 12", "trixie": "Debian 13"}
INSTANCE = "log-collector.test"
UNIT = f"marrowcaster@{INSTANCE}.service"
PORT = bounds.PORT
CHUNK = 255                      # payload bytes of one message at most
BOOT_SECONDS = 120.0             # to a running system, on a slow machine
ARRIVAL_SECONDS = 20.0           # for lines to reach the server
DOWN_SECONDS = 12.0              # the outage after the failure: past one RestartSec=10,
                                 # so that a restart mostly finds the server down
RESTART_SECONDS = 40.0           # for the unit to be back after the outage
SKIP = 77
EXAMPLE = "/usr/share/doc/marrowcaster/examples/rsyslog-imptcp.conf"   # as the package installs it
FEEDER = "/usr/libexec/marrowcaster/journal-feed"
COLLECTED = "/var/log/marrowcaster.log"   # where the example stores each message, inside the root
SCENARIOS = ("lost while the collector is unreachable", "lost in flight at the failure",
             "repeated after a clean stop", "repeated after a failure",
             "lost across a kill of the main process", "repeated after a kill of the main process",
             "entries of the whole journal lost", "entries of the whole journal repeated",
             "entries from before the first start sent")
# The packages of the root besides its minimal base: python3 for the
# unit's feeder, which dpkg --install does not fetch.
ROOT_PACKAGES = "systemd,systemd-sysv,dbus,rsyslog,man-db,python3"
# A forwarded line's syslog header, as the feeder writes it: what follows
# is the message text.
HEADER = re.compile(rb"<[0-9]{1,3}>[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}[+-][0-9]{2}:[0-9]{2} \S+ \S+: ")


class Skip(Exception):
    """This machine cannot run the boot; the message says why."""


class Failed(Exception):
    """The unit, or the program under it, did not do what it should."""


def log(message):
    """Prints a progress line, flushed at once."""
    print(f"unit-boot: {message}", flush=True)


def run(command, **options):
    """Runs command on the host, failing with its output when it fails."""
    done = subprocess.run(command, capture_output=True, text=True, **options)
    if done.returncode != 0:
        raise Failed(f"{' '.join(command)}: status {done.returncode}\n{done.stdout}{done.stderr}")
    return done.stdout


def documented_figures(suite):
    """The figures that docs/installing.md gives for suite, by scenario: the
    rows of its table whose first cell names a scenario, one column a suite."""
    name = SUITES[suite]
    with open("docs/installing.md", encoding="utf-8") as doc:
        rows = [[cell.strip() for cell in line.strip().strip("|").split("|")]
                for line in doc if line.startswith("|")]
    header = next((row for row in rows if name in " ".join(row)), None)
    if header is None:
        raise Failed(f"docs/installing.md has no table column for {name}")
    column = next(i for i, cell in enumerate(header) if name in cell)
    figures = {row[0]: row[column] for row in rows if row[0] in SCENARIOS}
    missing = [scenario for scenario in SCENARIOS if scenario not in figures]
    if missing:
        raise Failed(f"docs/installing.md gives no figure for: {', '.join(missing)}")
    return {scenario: int(figures[scenario]) for scenario in SCENARIOS}


def make_root_tarball(suite, roots):
    """Returns the cached tarball of a minimal root of suite with systemd,
    rsyslog, python3 and man (systemd-analyze verify reads the unit's
    manual page), made with mmdebstrap when it is not there: by one run
    at a time, the others that want it waiting for it."""
    tarball = os.path.join(roots, f"{suite}-{zlib.crc32(ROOT_PACKAGES.encode()):08x}.tar")
    if os.path.exists(tarball):
        return tarball
    if shutil.which("mmdebstrap") is None:
        raise Skip("no mmdebstrap to make the root with (apt-get install mmdebstrap)")
    os.makedirs(roots, exist_ok=True)
    with open(os.path.join(roots, f"{suite}.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(tarball):
            return tarball
        mirror = os.environ.get("DEBIAN_MIRROR", "http://deb.debian.org/debian")
        log(f"making a {suite} root with mmdebstrap into {tarball}")
        partial = tarball[:-len(".tar")] + ".partial.tar"
        run(["mmdebstrap", "--quiet", "--variant=minbase", f"--include={ROOT_PACKAGES}",
             suite, partial, mirror])
        os.rename(partial, tarball)
    return tarball


class Machine:
    """A booted container: its root directory, its nspawn process and the
    PID of its init, into whose namespaces commands are run."""

    def __init__(self, root, suite):
        self.root = root
        self.suite = suite
        self.console = open(os.path.join(os.path.dirname(root), "console.txt"), "w+")
        self.nspawn = subprocess.Popen(
            ["systemd-nspawn", "--quiet", "--boot", "--register=no", "--keep-unit",
             "--private-network", "--console=read-only", f"--machine=unit-boot-{suite}",
             f"--directory={root}"],
            stdin=subprocess.DEVNULL, stdout=self.console, stderr=subprocess.STDOUT)
        self.leader = self._find_leader()

    def _find_leader(self):
        """Waits for nspawn's child, the container's init, and returns its
        PID; a boot that never comes is this machine's limit."""
        deadline = time.monotonic() + BOOT_SECONDS
        children = f"/proc/{self.nspawn.pid}/task/{self.nspawn.pid}/children"
        while time.monotonic() < deadline:
            if self.nspawn.poll() is not None:
                raise Skip(f"systemd-nspawn could not boot the root (status "
                           f"{self.nspawn.returncode}): {self.console_tail()}")
            try:
                with open(children) as listing:
                    pids = listing.read().split()
            except OSError:
                pids = []
            # The init once it runs in namespaces of its own: before that,
            # a command entering its namespaces would run on this machine.
            if pids and self._is_container_init(int(pids[0])):
                return int(pids[0])
            time.sleep(0.1)
        raise Skip(f"systemd-nspawn started no init in {BOOT_SECONDS:.0f} s: {self.console_tail()}")

    @staticmethod
    def _is_container_init(pid):
        """True when pid runs systemd in a PID and a mount namespace other
        than this process's own."""
        try:
            with open(f"/proc/{pid}/comm") as comm:
                name = comm.read().strip()
            return name == "systemd" and all(
                os.readlink(f"/proc/{pid}/ns/{kind}") != os.readlink(f"/proc/self/ns/{kind}")
                for kind in ("pid", "mnt"))
        except OSError:
            return False

    def console_tail(self):
        """The last lines that the container's console printed."""
        self.console.flush()
        self.console.seek(0)
        return "".join(self.console.readlines()[-15:])

    def command(self, *words):
        """The command line that runs words inside the container."""
        return ["nsenter", f"--target={self.leader}", "--all", "--", *words]

    def run(self, *words, check=True):
        """Runs words inside the container; returns its output, failing
        with it when check is set and the status is not 0."""
        done = subprocess.run(self.command(*words), capture_output=True, text=True,
                              stdin=subprocess.DEVNULL)
        if check and done.returncode != 0:
            raise Failed(f"in the container, {' '.join(words)}: status {done.returncode}\n"
                         f"{done.stdout}{done.stderr}")
        return done.stdout

    def wait_running(self):
        """Waits until the container's systemd has booted, up to the bound."""
        deadline = time.monotonic() + BOOT_SECONDS
        while time.monotonic() < deadline:
            state = subprocess.run(self.command("systemctl", "is-system-running"), text=True,
                                   capture_output=True, stdin=subprocess.DEVNULL).stdout.strip()
            if state in ("running", "degraded"):
                if state == "degraded":
                    log("the container's boot is degraded: " +
                        self.run("systemctl", "--failed", "--no-legend", check=False).strip())
                return
            time.sleep(0.2)
        raise Skip(f"the container did not finish booting in {BOOT_SECONDS:.0f} s: {self.console_tail()}")

    def reboot(self):
        """Reboots the container: systemd-nspawn ends at the reboot, and
        boots the same root again."""
        self.run("systemctl", "reboot", check=False)
        try:
            self.nspawn.wait(timeout=BOOT_SECONDS)
        except subprocess.TimeoutExpired:
            raise Failed(f"the container did not end its boot in {BOOT_SECONDS:.0f} s") from None
        self.console.close()
        self.__dict__.update(Machine(self.root, self.suite).__dict__)
        self.wait_running()

    def show(self, prop):
        """One property of the unit, as systemctl show gives it."""
        return self.run("systemctl", "show", f"--property={prop}", "--value", UNIT).strip()

    def power_off(self):
        """Shuts the container down (nspawn turns SIGTERM into a clean
        shutdown), and kills it when that takes too long."""
        if self.nspawn.poll() is None:
            self.nspawn.terminate()
            try:
                self.nspawn.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.nspawn.kill()
                self.nspawn.wait()
        self.console.close()


class Collector:
    """rsyslog as the collector, under the example that the package
    installs (EXAMPLE): each message one line of COLLECTED. In the
    container it is Debian's own rsyslog.service with the example put in
    /etc/rsyslog.d/, as a user sets it up; with a link (a DelayedLink) it
    is a second rsyslogd of the root's, in the foreground on the link's far
    host, the example its whole configuration, writing to the same file."""

    def __init__(self, machine, address, link=None):
        self.machine = machine
        self.address = address
        self.link = link
        self.process = None
        self.example = installed(machine.root, EXAMPLE)
        if not link:
            shutil.copy(machine.root + self.example, machine.root + "/etc/rsyslog.d/marrowcaster.conf")

    def command(self, *words):
        """words run where the collector is."""
        return self.link.command(*words) if self.link else self.machine.command(*words)

    def nft(self, rules):
        """nft on rules in the collector's network namespace."""
        run(self.command("nft", rules) if self.link else
            ["nsenter", f"--net=/proc/{self.machine.leader}/ns/net", "nft", rules])

    def start(self):
        """Starts the collector (the container's rsyslog is restarted, so
        that it reads the example) and waits until it listens."""
        if self.link:
            self.process = subprocess.Popen(
                ["nsenter", f"--target={self.machine.leader}", "--all", f"--net={self.link.net}",
                 "--", "rsyslogd", "-n", "-iNONE", "-f", self.example],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=True)
        else:
            self.machine.run("systemctl", "restart", "rsyslog.service")
        self.wait_listening()

    def wait_listening(self):
        """Waits until something listens on PORT where the collector is."""
        listening = re.compile(rf"^ *\d+: [0-9A-F]{{8}}:{PORT:04X} 00000000:0000 0A ", re.M)
        deadline = time.monotonic() + 10
        while not listening.search(run(self.command("cat", "/proc/net/tcp"))):
            if time.monotonic() > deadline or (self.process and self.process.poll() is not None):
                raise Failed(f"rsyslog does not listen on port {PORT}")
            time.sleep(0.05)

    def stop(self):
        """Stops the collector as its administrator would: SIGTERM to the
        far one; the container's with its socket, so that no message to
        the system log starts it again meanwhile."""
        if self.link:
            self.signal(signal.SIGTERM)
            return
        self.machine.run("systemctl", "stop", "rsyslog.service", "syslog.socket")

    def kill(self):
        """Kills the collector with SIGKILL and has it start again at once:
        the container's by its own Restart=on-failure, the far one here."""
        if self.link:
            self.signal(signal.SIGKILL)
            self.start()
            return
        before = self.machine.run("systemctl", "show", "--property=NRestarts", "--value", "rsyslog.service")
        self.machine.run("systemctl", "kill", "--kill-who=main", "--signal=SIGKILL", "rsyslog.service")
        wait_for(self.machine, "rsyslog started again after its SIGKILL",
                 lambda: self.machine.run("systemctl", "show", "--property=NRestarts", "--value",
                                          "rsyslog.service") != before, 10)
        self.wait_listening()

    def signal(self, number):
        """Sends number to the far collector (nsenter and the rsyslogd it
        started, a process group of their own), and waits for its end."""
        if self.process is not None and self.process.poll() is None:
            os.killpg(self.process.pid, number)
            self.process.wait()

    def close(self):
        """Ends the far collector, if any, for good."""
        if self.link:
            self.signal(signal.SIGKILL)


class DelayedLink:
    """The collector's host a round trip away: a network namespace of its
    own (10.199.0.2) joined to the container's (10.199.0.1) by veth pairs
    through a third namespace, where vde_switch and wirefilter delay each
    way by the milliseconds given, as the network rig's links do."""
    CONTAINER, SERVER = "10.199.0.1", "10.199.0.2"

    def __init__(self, machine, delay_ms):
        tag = f"ub{os.getpid()}"
        self.server_ns, self.link_ns = f"{tag}s", f"{tag}l"
        self.net = f"/run/netns/{self.server_ns}"
        self.processes = []
        self.scratch = tempfile.mkdtemp(prefix="marrowcaster-link.")
        for ns in (self.server_ns, self.link_ns):
            run(["ip", "netns", "add", ns])
            run(["ip", "-n", ns, "link", "set", "lo", "up"])
        run(["ip", "link", "add", "c0", "netns", str(machine.leader), "type", "veth",
             "peer", "name", "lc", "netns", self.link_ns])
        run(["ip", "link", "add", "s0", "netns", self.server_ns, "type", "veth",
             "peer", "name", "ls", "netns", self.link_ns])
        for tap in ("ta", "tb"):
            run(["ip", "-n", self.link_ns, "tuntap", "add", tap, "mode", "tap"])
        for bridge, ports in (("bra", ("lc", "ta")), ("brb", ("ls", "tb"))):
            run(["ip", "-n", self.link_ns, "link", "add", bridge, "type", "bridge"])
            for port in ports:
                run(["ip", "-n", self.link_ns, "link", "set", port, "master", bridge])
                run(["ip", "-n", self.link_ns, "link", "set", port, "up"])
            run(["ip", "-n", self.link_ns, "link", "set", bridge, "up"])
        switch = os.path.join(self.scratch, "switch")
        # Both read commands on their standard input: kept open.
        self.processes.append(subprocess.Popen(
            ["ip", "netns", "exec", self.link_ns, "vde_switch", "--hub", "--tap", "ta", "--sock", switch],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(switch, "ctl")):
            if time.monotonic() > deadline:
                raise Failed("vde_switch did not start")
            time.sleep(0.05)
        self.processes.append(subprocess.Popen(
            ["ip", "netns", "exec", self.link_ns, "wirefilter", "-v", f"{switch}:tap://tb",
             "-d", str(delay_ms)], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL))
        run(["nsenter", f"--net=/proc/{machine.leader}/ns/net", "ip", "addr", "add",
             f"{self.CONTAINER}/24", "dev", "c0"])
        run(["nsenter", f"--net=/proc/{machine.leader}/ns/net", "ip", "link", "set", "c0", "up"])
        run(["ip", "-n", self.server_ns, "addr", "add", f"{self.SERVER}/24", "dev", "s0"])
        run(["ip", "-n", self.server_ns, "link", "set", "s0", "up"])

    def command(self, *words):
        """words run on the far host."""
        return ["ip", "netns", "exec", self.server_ns, *words]

    def close(self):
        for process in self.processes:
            process.kill()
            process.wait()
        for ns in (self.server_ns, self.link_ns):
            subprocess.run(["ip", "netns", "delete", ns], capture_output=True)
        shutil.rmtree(self.scratch, ignore_errors=True)


def socket_hex(address):
    """address as /proc/net/tcp writes it (little-endian hexadecimal)."""
    return "".join(f"{int(part):02X}" for part in reversed(address.split(".")))


def collected_lines(root):
    """The collector's records as the messages they were, each checked
    against the framing, put back together into lines: a list of (line,
    its messages). rsyslog stores a message less the newline that ends
    it, so a record of CHUNK bytes was a piece of a longer line, and a
    shorter one ended its line; a record not yet ended is left for later."""
    try:
        with open(root + COLLECTED, "rb") as got:
            data = got.read()
    except FileNotFoundError:
        return []
    lines, pieces = [], []
    for record in data.split(b"\n")[:-1]:
        if len(record) > CHUNK:
            raise Failed(f"a message of {len(record)} bytes: {record[:40]!r}...")
        message = record if len(record) == CHUNK else record + b"\n"
        pieces.append(message)
        if message.endswith(b"\n"):
            lines.append((b"".join(pieces), pieces))
            pieces = []
    return lines


def framed(line):
    """The messages in which line, with its newline, is sent."""
    data = line + b"\n"
    return [data[i:i + CHUNK] for i in range(0, len(data), CHUNK)]


def collected_entries(root):
    """The lines of entries that arrived, in order, as (header, text,
    messages). A line with a syslog header that fills its message (the
    feeder cut it, a character boundary at most 3 bytes back) goes on in
    the next line with the same header; a line without one (the plain
    message text) is one of its own, its header None."""
    entries = []
    for line, pieces in collected_lines(root):
        found = HEADER.match(line)
        head = found.group() if found else None
        text = (line[found.end():] if found else line).rstrip(b"\n")
        if head is not None and entries and entries[-1][0] == head and len(entries[-1][2][-1]) >= CHUNK - 3:
            entries[-1] = (head, entries[-1][1] + text, entries[-1][2] + pieces)
        else:
            entries.append((head, text, pieces))
    return entries


def message_lines(text):
    """The lines that a message's text arrives as: a newline or a zero
    byte ends one."""
    lines = text.replace(b"\0", b"\n").split(b"\n")
    return lines[:-1] if len(lines) > 1 and lines[-1] == b"" else lines


class Run:
    """One boot's checks, with the lines logged so far."""

    def __init__(self, machine, server, tag):
        self.machine = machine
        self.server = server
        self.tag = tag
        self.logged = {}          # phase -> the lines logged in it

    def log_lines(self, phase, lines):
        """Writes lines to the journal with logger, each marked as of phase."""
        marked = [f"{self.tag} {phase} {text}".encode() for text in lines]
        self.logged.setdefault(phase, []).extend(marked)
        for line in marked:
            self.machine.run("logger", "--tag", "unit-boot", "--", line.decode())

    def counts(self):
        """How often each entry's text arrived, and the header and the
        messages of its first arrival."""
        arrived = {}
        for head, text, pieces in collected_entries(self.machine.root):
            if text in arrived:
                arrived[text][0] += 1
            else:
                arrived[text] = [1, head, pieces]
        return arrived

    def wait_arrival(self, phases, seconds=ARRIVAL_SECONDS):
        """Waits until every line of phases has arrived, up to seconds."""
        deadline = time.monotonic() + seconds
        while True:
            arrived = self.counts()
            missing = [line for phase in phases for line in self.logged[phase] if line not in arrived]
            if not missing:
                return
            if time.monotonic() > deadline:
                raise Failed(f"{len(missing)} lines never arrived, the first {missing[0]!r}; the unit: "
                             + self.machine.run("systemctl", "status", "--no-pager", UNIT, check=False))
            time.sleep(0.2)

    def tally(self, phases):
        """The lines of phases lost, and the extra copies that arrived."""
        arrived = self.counts()
        lines = [line for phase in phases for line in self.logged[phase]]
        lost = sum(1 for line in lines if line not in arrived)
        repeated = sum(arrived[line][0] - 1 for line in lines if line in arrived)
        return lost, repeated

    def settle(self):
        """Gives the unit time to send on what the journal holds, and to
        move its cursor."""
        time.sleep(3)


def wait_for(machine, what, condition, seconds):
    """Waits until condition() holds, up to seconds, or fails naming what,
    with the unit's state."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise Failed(f"{what}: not within {seconds:.0f} s; NRestarts={machine.show('NRestarts')}\n"
                         + machine.run("systemctl", "status", "--no-pager", "--lines=20", UNIT, check=False))
        time.sleep(0.2)


def check_unit(machine):
    """The installed unit: neither enabled nor started by the install,
    systemd-analyze verify silent, the exposure within 2.0."""
    enabled = machine.run("systemctl", "is-enabled", UNIT, check=False).strip()
    if enabled != "disabled":
        raise Failed(f"after the install, {UNIT} is {enabled!r}, not disabled")
    running = machine.run("systemctl", "list-units", "--all", "--no-legend", "marrowcaster@*", check=False)
    if running.strip():
        raise Failed(f"the install started an instance: {running}")
    done = subprocess.run(machine.command("systemd-analyze", "verify", UNIT), capture_output=True,
                          text=True, stdin=subprocess.DEVNULL)
    if done.returncode != 0 or done.stdout or done.stderr:
        raise Failed(f"systemd-analyze verify {UNIT}: status {done.returncode}\n{done.stdout}{done.stderr}")
    exposure = machine.run("systemd-analyze", "security", "--offline=true", "--threshold=20", UNIT)
    log("systemd-analyze verify: nothing to say; security: " + exposure.strip().splitlines()[-1])


def exercise(machine, server):
    """The unit's run under a real server: exact lines, a clean stop, a
    failure. Returns the figures measured, by scenario."""
    run_ = Run(machine, server, f"ub{random.randrange(10**6):06d}")
    server.start()
    machine.run("systemctl", "enable", "--now", UNIT)
    started = int(machine.show("ExecMainStartTimestampMonotonic"))
    main = machine.show("MainPID")
    comm = machine.run("cat", f"/proc/{main}/comm").strip()
    log(f"the unit's main process: {comm}")

    exact = ["plain words", "a\ttab and  two spaces", "caf\u00e9 \u2713 UTF-8", "x" * 300,
             "y" * (CHUNK - len(run_.tag) - len(" exact ") - 1)]
    run_.log_lines("exact", exact)
    run_.wait_arrival(["exact"])
    arrived = run_.counts()
    for line in run_.logged["exact"]:
        count, head, pieces = arrived[line]
        if head is None:
            good = pieces == framed(line)
        else:
            good = b" unit-boot[" in head and all(
                len(p) <= CHUNK and p.startswith(head) and p.endswith(b"\n") for p in pieces)
        if count != 1 or not good:
            raise Failed(f"{line[:40]!r}... arrived {count} times as {pieces!r}")
    log(f"{len(exact)} lines written with logger arrived exactly, each message with its header, "
        f"the first: {arrived[run_.logged['exact'][0]][2][0]!r}")

    # A clean stop, lines logged while stopped, a start.
    run_.log_lines("before-stop", [f"line {n}" for n in range(5)])
    run_.wait_arrival(["before-stop"])
    run_.settle()
    machine.run("systemctl", "stop", UNIT)
    run_.log_lines("while-stopped", [f"line {n}" for n in range(5)])
    machine.run("systemctl", "start", UNIT)
    run_.log_lines("after-start", [f"line {n}" for n in range(5)])
    run_.wait_arrival(["after-start"])
    run_.settle()
    stop_lost, _ = run_.tally(["while-stopped"])
    _, stop_repeated = run_.tally(["exact", "before-stop", "while-stopped", "after-start"])

    # A failure: the server goes; the next line finds it gone, more come at
    # once behind it, and more while it is down; then it comes back. The
    # feeder sends the batch again after its pauses; a unit whose main
    # process is marrowcaster fails and restarts instead.
    restarts = int(machine.show("NRestarts"))
    since = machine.run("date", "+%s").strip()
    server.stop()
    run_.log_lines("in-flight", [f"line {n}" for n in range(20)])
    wait_for(machine, "a failed send once the server is gone",
             lambda: machine.show("ActiveState") != "active"
             or "sent again in" in machine.run("journalctl", "--quiet", "--output=cat", f"--since=@{since}",
                                               "--identifier=marrowcaster"), ARRIVAL_SECONDS)
    down_at = time.monotonic()
    run_.log_lines("while-down", [f"line {n}" for n in range(5)])
    time.sleep(max(0.0, down_at + DOWN_SECONDS - time.monotonic()))
    server.start()
    run_.log_lines("after-back", [f"line {n}" for n in range(5)])
    run_.wait_arrival(["after-back"], RESTART_SECONDS)
    run_.settle()
    log(f"the server down until {DOWN_SECONDS:.0f} s after the first failed send; NRestarts grew by "
        f"{int(machine.show('NRestarts')) - restarts}; lines logged since it came back arrived")
    down_lost, _ = run_.tally(["while-down"])
    flight_lost, _ = run_.tally(["in-flight"])
    _, all_repeated = run_.tally(list(run_.logged))
    fail_repeated = all_repeated - stop_repeated

    # The main process killed (SIGKILL): systemd starts the unit again
    # RestartSec later; what was logged meanwhile arrives.
    restarts = int(machine.show("NRestarts"))
    run_.log_lines("before-kill", [f"line {n}" for n in range(5)])
    run_.wait_arrival(["before-kill"])
    run_.settle()
    machine.run("systemctl", "kill", "--kill-who=main", "--signal=SIGKILL", UNIT)
    run_.log_lines("while-killed", [f"line {n}" for n in range(5)])
    wait_for(machine, "the restart after the kill",
             lambda: int(machine.show("NRestarts")) > restarts and machine.show("ActiveState") == "active",
             RESTART_SECONDS)
    run_.log_lines("after-kill", [f"line {n}" for n in range(5)])
    run_.wait_arrival(["after-kill"], RESTART_SECONDS)
    run_.settle()
    kill_lost, _ = run_.tally(["while-killed"])
    _, all_after_kill = run_.tally(list(run_.logged))
    kill_repeated = all_after_kill - all_repeated
    log(f"the main process killed: the unit restarted (NRestarts {restarts} to {machine.show('NRestarts')})")

    journal_lost, journal_repeated, journal_older = whole_journal(machine, run_.logged["exact"][0], started)
    if os.environ.get("UNIT_BOOT_SHOW_LOG"):
        print(machine.run("journalctl", "--no-pager", "-o", "short-monotonic", "-n", "120"))
    return {SCENARIOS[0]: stop_lost + down_lost, SCENARIOS[1]: flight_lost,
            SCENARIOS[2]: stop_repeated, SCENARIOS[3]: fail_repeated,
            SCENARIOS[4]: kill_lost, SCENARIOS[5]: kill_repeated,
            SCENARIOS[6]: journal_lost, SCENARIOS[7]: journal_repeated, SCENARIOS[8]: journal_older}


def whole_journal(machine, first, started):
    """Every entry of the journal, not only the test's own, against what
    arrived: waits until each entry from the line first on has arrived as
    often as the journal holds it, up to the bound, and returns the entries
    lost from there on, the copies that arrived more often than the journal
    holds them from the unit's first start (monotonic microseconds
    started) on, and how many of those the journal held only before it."""
    done = subprocess.run(machine.command("journalctl", "--quiet", "--output=json", "--all",
                                          "--output-fields=MESSAGE"),
                          capture_output=True, stdin=subprocess.DEVNULL, check=True)
    boot = machine.run("cat", "/proc/sys/kernel/random/boot_id").strip().replace("-", "")
    before, since, after_first = Counter(), Counter(), Counter()
    seen_first = False
    for line in done.stdout.splitlines():
        entry = json.loads(line)
        message = entry.get("MESSAGE")
        text = bytes(message) if isinstance(message, list) else (message or "").encode()
        seen_first = seen_first or text == first
        recent = entry.get("_BOOT_ID") == boot and int(entry["__MONOTONIC_TIMESTAMP"]) >= started
        for line in message_lines(text):
            if seen_first:
                after_first[line] += 1
            (since if recent else before)[line] += 1
    deadline = time.monotonic() + ARRIVAL_SECONDS
    while True:
        arrived = Counter(text for _, text, _ in collected_entries(machine.root))
        lost = sum(max(0, count - arrived[text]) for text, count in after_first.items())
        if lost == 0 or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    extra = {text: count - since[text] for text, count in arrived.items() if count > since[text]}
    older = sum(min(count, before[text]) for text, count in extra.items())
    missing = [text for text, count in after_first.items() if arrived[text] < count]
    for what, texts in (("lost", missing), ("arrived too often", list(extra))):
        if texts:
            log(f"entries of the whole journal {what}, the first of {len(texts)}: "
                + ", ".join(repr(text[:80]) for text in texts[:5]))
    return lost, sum(extra.values()) - older, older


def package_lifecycle(machine, root, deb):
    """The package's maintainer scripts on a running instance: dpkg
    --install again (an upgrade: new files over the old ones, under the
    running instance) restarts it, by the postinst rather than by a failure
    (NRestarts starts from 0 again), so that its main process starts after the new files
    are in place and runs nothing deleted; a removal stops it; a purge
    removes its state and its enablement link."""
    package = "/root/" + os.path.basename(deb)
    wait_for(machine, "the instance running before the upgrade",
             lambda: machine.show("ActiveState") == "active" and machine.show("MainPID") != "0",
             RESTART_SECONDS)
    before, restarts = machine.show("MainPID"), machine.show("NRestarts")
    machine.run("dpkg", "--install", package)
    wait_for(machine, "the instance restarted by the upgrade",
             lambda: machine.show("ActiveState") == "active" and machine.show("MainPID") not in ("0", before),
             RESTART_SECONDS)
    after = machine.show("MainPID")
    exe = machine.run("readlink", f"/proc/{after}/exe").strip()
    command = machine.run("cat", f"/proc/{after}/cmdline").replace("\0", " ").strip()
    deleted = [line for line in machine.run("cat", f"/proc/{after}/maps").splitlines() if "(deleted)" in line]
    # Its start, in seconds of the wall clock, against the time the new
    # feeder was put in place; both are whole seconds at worst.
    ticks = int(machine.run("getconf", "CLK_TCK"))
    boot_time = int(next(line.split()[1] for line in machine.run("cat", "/proc/stat").splitlines()
                         if line.startswith("btime ")))
    started = boot_time + int(machine.run("cat", f"/proc/{after}/stat").rsplit(")", 1)[1].split()[19]) / ticks
    feeder = command.split()[1] if len(command.split()) > 1 else command
    placed = int(machine.run("stat", "-c", "%Z", feeder if feeder.startswith("/") else "/usr/bin/marrowcaster"))
    problems = []
    # A restart asked for counts NRestarts from 0 again; one after a
    # failure adds to it.
    if machine.show("NRestarts") != "0":
        problems.append(f"NRestarts went from {restarts} to {machine.show('NRestarts')}: a failure, not the postinst")
    if machine.show("NeedDaemonReload") != "no":
        problems.append("NeedDaemonReload is not no")
    if deleted or exe.endswith("(deleted)"):
        problems.append(f"it runs deleted files: {exe} {deleted}")
    if started + 1 < placed:
        problems.append(f"it started at {started:.0f}, before its files were put in place at {placed}")
    if problems:
        raise Failed(f"after the upgrade the instance ({command}): " + "; ".join(problems))
    log(f"an upgrade restarted the running instance (PID {before}, then {after}, NRestarts {restarts}, then 0): "
        f"{command} started after the new files were in place, and runs nothing deleted")
    machine.run("dpkg", "--remove", "marrowcaster")
    state = machine.show("ActiveState")
    if state not in ("inactive", "failed"):
        raise Failed(f"after dpkg --remove the instance is {state}")
    links = machine.run("find", "/etc/systemd/system", "-name", "marrowcaster@*", check=False).split()
    states = [path for path in ("/var/lib/private/marrowcaster", "/var/lib/marrowcaster")
              if os.path.lexists(root + path)]
    if not links or not states:
        raise Failed(f"before the purge there was nothing to purge: links {links}, state {states}")
    machine.run("dpkg", "--purge", "marrowcaster")
    links = machine.run("find", "/etc/systemd/system", "-name", "marrowcaster@*", check=False).split()
    states = [path for path in ("/var/lib/private/marrowcaster", "/var/lib/marrowcaster")
              if os.path.lexists(root + path)]
    if links or states:
        raise Failed(f"after dpkg --purge there are left: {links + states}")
    log("a removal stopped the instance; a purge removed its state and its enablement link")


def installed(root, path):
    """Where path of the package is in root: there, or under /usr/local,
    where cmake --install puts it."""
    for there in (path, "/usr/local" + path[len("/usr"):]):
        if os.path.exists(root + there):
            return there
    raise Failed(f"no {path} installed")


def install(machine, root, deb, tree, unit, mutant=None):
    """Installs marrowcaster: the package with dpkg inside the running
    container, or (tree) already copied in before the boot; then the unit
    given in place of the installed one, and the feeder changed as
    tests/mutants.py's mutant of it named mutant."""
    if deb:
        machine.run("dpkg", "--install", "/root/" + os.path.basename(deb))
        log(f"installed {os.path.basename(deb)} with dpkg")
    else:
        log(f"installed from {tree} with cmake --install")
    if unit:
        shutil.copy(unit, os.path.join(root, "etc/systemd/system/marrowcaster@.service"))
        log(f"the unit in use is {unit}")
    if mutant:
        feeder = root + installed(root, FEEDER)
        _, _, text, replacement, _ = next(m for m in mutants.MUTANTS if m[0] == mutant)
        with open(feeder, encoding="utf-8") as source:
            code = source.read()
        if text not in code:
            raise Failed(f"the mutant {mutant!r}: its text is not in the installed feeder")
        with open(feeder, "w", encoding="utf-8") as source:   # its mode kept
            source.write(code.replace(text, replacement, 1))
        log(f"the feeder is the mutant {mutant!r}")
    machine.run("systemctl", "daemon-reload")


FAULTS = ("refused", "silent", "restart", "killed", "reboot", "idle")
RATE = 25                        # lines a second in a fault's row
LEAD_SECONDS = 22.0              # lines logged before the fault and after it: 1,100 at least
SETTLE_SECONDS = 400.0           # for the last line to arrive after a fault
QUIET_SECONDS = 150.0            # with nothing more arriving, what has not is lost: longer than
                                 # TCP's longest back-off (TCP_RTO_MAX, 120 s) and its SYNs' spread
BATCH_LINES = 1000               # the feeder's batch: what a fault may repeat at most
# The goals in steady state (lines logged before the fault, or once what
# was logged up to its end has arrived): delays from logger to the file.
MEDIAN_GOAL_SECONDS = 2.0
P99_GOAL_SECONDS = 5.0
STEADY_MARGIN_SECONDS = 2.0      # around the fault and its recovery
ATTACH_SECONDS = 1.0             # strace's attaching, whose restarted calls are not the unit's


def percentile(values, share):
    """The value below which share of values lie (nearest rank)."""
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, round(share * len(ordered)) - 1))] if ordered else 0.0


def host_pids(machine, inside):
    """The PIDs on this machine of the container's processes inside (PIDs
    in its own namespace)."""
    namespace = os.readlink(f"/proc/{machine.leader}/ns/pid")
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/ns/pid") != namespace:
                continue
            with open(f"/proc/{pid}/status") as status:
                nspid = next(line.split()[1:] for line in status if line.startswith("NSpid:"))
        except (OSError, StopIteration):
            continue
        if nspid[-1] in inside:
            found.append(pid)
    return found


def idle_row(machine, server, seconds):
    """The unit's processes traced (this machine's strace) for seconds of a
    journal that nothing writes to: the calls they made (not the wait in
    progress when strace lets go, nor a call in the first ATTACH_SECONDS,
    which strace's attaching restarts), and the entries the journal got
    meanwhile. Returns the figures, and what in them misses the goal: a
    call made, or a connection opened."""
    server.start()
    machine.run("systemctl", "enable", "--now", UNIT)
    time.sleep(5)
    main = machine.show("MainPID")
    inside = {main, *machine.run("cat", f"/proc/{main}/task/{main}/children").split()}
    traced = [word for pid in host_pids(machine, inside) for word in ("-p", pid)]
    before = len(machine.run("journalctl", "--quiet", "--output=cat").splitlines())
    opened = active_opens(machine)
    trace = os.path.join(os.path.dirname(machine.root), "idle.trace")
    attached = time.time()
    subprocess.run(["timeout", "--signal=INT", str(seconds), "strace", "-f", "-ttt", "-o", trace, *traced],
                   capture_output=True)
    after = len(machine.run("journalctl", "--quiet", "--output=cat").splitlines())
    with open(trace) as lines:
        calls = [line for line in lines if (found := re.search(r"(\d+\.\d+) (?!<\.\.\.)[a-z_0-9]+\(", line))
                 and float(found.group(1)) > attached + ATTACH_SECONDS
                 and "<unfinished ...>" not in line and "<detached ...>" not in line]
    figures = {"processes traced": len(traced) // 2, "calls made": len(calls),
               "the first": calls[0].strip() if calls else "none",
               "journal entries meanwhile": after - before,
               "connections opened": active_opens(machine) - opened}
    missed = [f"{figures[what]} {what}" for what in ("calls made", "connections opened") if figures[what]]
    return figures, missed


class Logger:
    """One logger inside the container, writing each line it is given to
    the journal as an entry of its own."""

    def __init__(self, machine):
        self.process = subprocess.Popen(machine.command("logger", "--tag", "unit-boot"),
                                        stdin=subprocess.PIPE)

    def write(self, text):
        self.process.stdin.write(text + b"\n")
        self.process.stdin.flush()

    def close(self):
        """Ends the logger: at the end of its input, or killed when it
        does not end (a container going down with it inside)."""
        if self.process.poll() is not None:
            return
        try:
            self.process.stdin.close()
            self.process.wait(timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()


# Restarts the unit the moment the feeder has a marrowcaster running,
# within the seconds that timeout gives it: a restart in a batch.
MID_BATCH_RESTART = """
main=$(systemctl show --property=MainPID --value "$1")
while :; do
    for child in $(cat "/proc/$main/task/$main/children"); do
        if [ "$(cat "/proc/$child/comm" 2>/dev/null)" = marrowcaster ]; then
            exec systemctl restart "$1"
        fi
    done
done
"""
MID_BATCH_SECONDS = 10


def restart_mid_batch(machine):
    """Restarts the unit while a batch is being sent, or, when none is
    seen within MID_BATCH_SECONDS, between two; says which."""
    done = subprocess.run(machine.command("timeout", str(MID_BATCH_SECONDS), "sh", "-c",
                                          MID_BATCH_RESTART, "sh", UNIT),
                          capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if done.returncode == 0:
        log("restart: the unit restarted with a marrowcaster sending")
        return
    machine.run("systemctl", "restart", UNIT)
    log(f"restart: no marrowcaster seen sending in {MID_BATCH_SECONDS} s: restarted between batches")


def fault_row(machine, server, kind, seconds):
    """One fault's row: RATE lines a second with logger from LEAD_SECONDS
    before the fault to LEAD_SECONDS after it; the fault is the collector
    stopped (refused), the collector's address dropped on the input hook
    of its network (silent), a restart of the unit while a batch is
    being sent, where one is seen (restart), the
    collector killed with SIGKILL and started again at once (killed), or
    the container rebooted (reboot); seconds unused for the last three.
    Returns the row's figures, and what in them misses the goals: a line
    lost (but for the SIGKILL, whose losses are counted), more repeated
    than a batch, a steady state slower than the goals."""
    tag = f"uf{random.randrange(10**6):06d}"
    server.start()
    machine.run("systemctl", "enable", "--now", UNIT)
    logged, first_seen = {}, {}
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            now = time.monotonic()
            for _, text, _ in collected_entries(machine.root):
                first_seen.setdefault(text, now)
            time.sleep(0.1)
    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    logger = Logger(machine)
    opened_before = active_opens(machine)
    start = time.monotonic()
    instant = kind in ("restart", "killed", "reboot")
    fault_at, fault_end = start + LEAD_SECONDS, start + LEAD_SECONDS + (0 if instant else seconds)
    end = fault_end + LEAD_SECONDS
    applied = healed = False
    number = 0
    try:
        while time.monotonic() < end:
            now = time.monotonic()
            if not applied and now >= fault_at:
                applied = True
                if kind == "refused":
                    server.stop()
                elif kind == "silent":
                    server.nft(f"add table inet unitboot; add chain inet unitboot input "
                               f"{{ type filter hook input priority 0; }}; add rule inet unitboot input "
                               f"ip daddr {server.address} tcp dport {PORT} drop")
                elif kind == "killed":
                    server.kill()
                elif kind == "reboot":
                    logger.close()
                    server.stop()
                    machine.reboot()
                    server.start()
                    logger = Logger(machine)
                else:
                    # Beside the lines, which go on while it waits for a batch.
                    restarter = threading.Thread(target=restart_mid_batch, args=(machine,))
                    restarter.start()
                log(f"{kind}: applied at {now - start:.1f} s")
            if applied and not healed and now >= fault_end and not instant:
                healed = True
                if kind == "refused":
                    server.start()
                else:
                    server.nft("delete table inet unitboot")
                log(f"{kind}: healed at {now - start:.1f} s")
            text = f"{tag} {kind} line {number}".encode()
            logged[text] = time.monotonic()
            logger.write(text)
            number += 1
            time.sleep(max(0.0, start + number / RATE - time.monotonic()))
    finally:
        logger.close()
    if kind == "restart":
        restarter.join()
    deadline = time.monotonic() + SETTLE_SECONDS
    while time.monotonic() < deadline and not all(text in first_seen for text in logged):
        if time.monotonic() > max(dict(first_seen).values(), default=end) + QUIET_SECONDS:
            break
        time.sleep(1)
    stop.set()
    watcher.join()
    arrived = Counter(text for _, text, _ in collected_entries(machine.root))
    lost = sum(1 for text in logged if arrived[text] == 0)
    repeated = sum(arrived[text] - 1 for text in logged if arrived[text] > 1)
    # Recovered once every line logged up to the fault's end has arrived.
    backlog = [first_seen.get(text, end) for text, at in logged.items() if at <= fault_end]
    recovered = max(backlog, default=fault_end)
    steady = [first_seen[text] - at for text, at in logged.items() if text in first_seen
              and (at < fault_at - STEADY_MARGIN_SECONDS or at > recovered + STEADY_MARGIN_SECONDS)]
    waits = run(["nsenter", f"--net=/proc/{machine.leader}/ns/net", "ss", "-tan", "state", "time-wait"]
                ).count(f"{server.address}:{PORT}")
    opened = active_opens(machine) - opened_before
    figures = {"lines logged": len(logged), "stored": sum(1 for text in logged if arrived[text]),
               "lost": lost, "repeated": repeated,
               "recovered after the fault's end (s)": max(0.0, round(recovered - fault_end, 1)),
               "lines in steady state": len(steady),
               "delay median (s)": round(percentile(steady, 0.5), 2),
               "delay 99th percentile (s)": round(percentile(steady, 0.99), 2),
               "TIME_WAIT at the end": waits,
               "connections a second": round(opened / (end - start), 2)}
    missed = []
    if lost and kind != "killed":
        missed.append(f"{lost} lines lost")
    if repeated > BATCH_LINES:
        missed.append(f"{repeated} lines repeated, more than a batch's {BATCH_LINES}")
    if figures["delay median (s)"] > MEDIAN_GOAL_SECONDS or figures["delay 99th percentile (s)"] > P99_GOAL_SECONDS:
        missed.append(f"a steady state slower than {MEDIAN_GOAL_SECONDS} s median, {P99_GOAL_SECONDS} s 99th percentile")
    return figures, missed


def active_opens(machine):
    """The TCP connections opened in the container's network so far."""
    rows = [line.split() for line in machine.run("cat", "/proc/net/snmp").splitlines()
            if line.startswith("Tcp:")]
    return int(rows[1][rows[0].index("ActiveOpens")])


def boot(suite, deb, tree, roots, unit, fault=None, delay=None, mutant=None):
    """Unpacks a root of suite, boots it and runs the checks, or the row of
    fault (KIND, SECONDS); returns the figures measured."""
    tarball = make_root_tarball(suite, roots)
    scratch = tempfile.mkdtemp(prefix="marrowcaster-unit-boot.", dir="/var/tmp")
    root = os.path.join(scratch, "root")
    os.mkdir(root)
    machine = None
    try:
        run(["tar", "-C", root, "-xf", tarball])
        address = f"127.{random.randrange(256)}.{random.randrange(256)}.{random.randrange(1, 255)}"
        if delay:
            address = DelayedLink.SERVER
        with open(os.path.join(root, "etc/hosts"), "a") as hosts:
            hosts.write(f"{address}\t{INSTANCE}\n")
        if deb:
            shutil.copy(deb, os.path.join(root, "root"))
        else:
            run(["cmake", "--install", tree], env={**os.environ, "DESTDIR": root})
        start = time.monotonic()
        machine = Machine(root, suite)
        machine.wait_running()
        version = machine.run("systemctl", "--version").splitlines()[0]
        log(f"{SUITES[suite]} booted in {time.monotonic() - start:.1f} s: {version}")
        install(machine, root, deb, tree, unit, mutant)
        check_unit(machine)
        link = DelayedLink(machine, delay) if delay else None
        if link:
            log(f"the collector on a host of its own, {delay} ms away each way")
        server = Collector(machine, address, link)
        try:
            if fault and fault[0] == "idle":
                return idle_row(machine, server, fault[1])
            if fault:
                return fault_row(machine, server, *fault)
            measured = exercise(machine, server)
            if deb and not unit and not mutant:
                package_lifecycle(machine, root, deb)
            return measured
        finally:
            server.close()
            if link:
                link.close()
    finally:
        if machine is not None:
            machine.power_off()
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description="Boots a Debian root and runs marrowcaster's unit in it.")
    parser.add_argument("suite", choices=sorted(SUITES))
    given = parser.add_mutually_exclusive_group(required=True)
    given.add_argument("--deb", help="the package to install")
    given.add_argument("--tree", help="a build tree to cmake --install")
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--roots", default=os.path.join(here, "..", "build-unit", "roots"),
                        help="where the roots' tarballs are kept")
    parser.add_argument("--unit", help="a unit file to use in place of the installed one")
    feeder_mutants = [m[0] for m in mutants.MUTANTS if m[1] == "packaging/journal-feed.in"]
    parser.add_argument("--mutant", choices=feeder_mutants,
                        help="NAME: the installed feeder changed as tests/mutants.py's mutant NAME")
    parser.add_argument("--delay", type=int, help="MS: the collector on a host of its own, MS "
                        "milliseconds away each way")
    parser.add_argument("--fault", help="KIND:SECONDS, a fault's row measured by hand, KIND one of "
                        + ", ".join(FAULTS))
    args = parser.parse_args()
    fault = None
    if args.fault:
        kind, _, seconds = args.fault.partition(":")
        if kind not in FAULTS or not seconds.isdigit():
            parser.error(f"--fault KIND:SECONDS, KIND one of {', '.join(FAULTS)}")
        fault = (kind, int(seconds))
    deb = os.path.abspath(args.deb) if args.deb else None
    unit = os.path.abspath(args.unit) if args.unit else None
    tree = os.path.abspath(args.tree) if args.tree else None
    roots = os.path.abspath(args.roots)
    os.chdir(os.path.join(here, ".."))
    started = time.monotonic()
    try:
        documented = documented_figures(args.suite)
        if os.geteuid() != 0:
            raise Skip("needs root (systemd-nspawn, the root's files)")
        for tool in ("systemd-nspawn", "nsenter"):
            if shutil.which(tool) is None:
                raise Skip(f"no {tool} here (apt-get install systemd-container util-linux)")
        for tool in ("ip", "vde_switch", "wirefilter") if args.delay else ():
            if shutil.which(tool) is None:
                raise Skip(f"no {tool} here for the delayed link (apt-get install iproute2 vde-switch "
                           "vde-wirefilter)")
        measured = boot(args.suite, deb, tree, roots, unit, fault, args.delay, args.mutant)
        if fault:
            figures, missed = measured
            for name, figure in figures.items():
                log(f"{args.fault}: {name}: {figure}")
            log(f"{SUITES[args.suite]}: {time.monotonic() - started:.0f} s in all")
            if missed:
                raise Failed(f"{args.fault} misses its goals: " + "; ".join(missed))
            return 0
    except Skip as why:
        print(f"unit-boot: skipped: {why}", file=sys.stderr)
        return SKIP
    except Failed as why:
        print(f"unit-boot: FAILED: {why}", file=sys.stderr)
        return 1
    wrong = False
    for scenario in SCENARIOS:
        mark = "" if measured[scenario] == documented[scenario] else \
            f"   <- docs/installing.md says {documented[scenario]}"
        wrong = wrong or bool(mark)
        log(f"{scenario}: {measured[scenario]}{mark}")
    log(f"{SUITES[args.suite]}: {time.monotonic() - started:.0f} s in all")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
