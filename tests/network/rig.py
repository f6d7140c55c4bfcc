#!/usr/bin/env python3
"""The network rig: the real marrowcaster between two hosts whose link is
made to fail, one profile of faults a row.

Each row gets hosts of its own: a client and a server network namespace,
joined through a third that holds the link (a bridge, or two bridges and a
vde_switch with wirefilter between them where the row delays, duplicates
or reorders). The hosts have 192.0.2.1 and 192.0.2.2 (a documentation
range) and no route anywhere else; the server's name, server.test, comes
from a private hosts file. Losses and partitions are nftables rules in the
link, where it forwards past the server's port. The toolkit's server
takes the stream on the server's host, marrowcaster sends it from the
client, and the row checks what arrived against the wire model,
the status, the diagnostic and the time.

The promise checked on every row: a row whose link works in the end gets
the exact stream and status 0; one whose link does not gets a diagnostic
and status 1 (or the broken-pipe signal); no row reports success for a
byte that did not arrive, and none runs past its bound.

Needs root, ip, nft, vde_switch, wirefilter, unshare and setpriv; where it
cannot make namespaces it skips (exit status 77) and says why. Everything
runs in a mount namespace of its own, with its own /run/netns, so the
namespaces, links and rules go with the rig however it ends, killed too.

usage: rig.py --binary PATH [--rows REGEX] [--jobs N] [--table]
(NETWORK_RIG_ROWS stands for --rows when it is not given.)
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import bounds  # noqa: E402	the program's bounds, from its one source
import toolkit  # noqa: E402	the server, the wire model, the inputs, the runner

CLIENT = "192.0.2.1"
SERVER = "192.0.2.2"
SERVER_NAME = "server.test"
SILENCE = bounds.SILENCE	# past this silence, an unanswered attempt ends the run
PORT = bounds.PORT
SLACK = 5	# a give-up's latest moment is met within this
# The latest a give-up comes after the host's last answer: the bound, the
# longest back-off of the kernel's attempts and the answer window.
GIVE_UP_LATEST = SILENCE + bounds.BACKOFF + bounds.WINDOW
# A run may stand still this long past that before the rig calls it stuck:
# the client must have given up by then.
STANDSTILL_MARGIN = 30
MB = 1000 * 1000


# --- inputs --------------------------------------------------------------------

INPUTS = {
    "3 MB of lines": lambda: toolkit.lines(3 * MB),
    "2 MB of lines": lambda: toolkit.lines(2 * MB),
    "300 kB, no final newline": lambda: toolkit.lines(300 * 1000, last_newline=False),
    "interactive, 40 lines": lambda: toolkit.lines(8000),
    "one line": lambda: b"one line of about forty bytes, and a newline\n",
    "a line, once": lambda: b"a line whose row runs once\n",
    "200 kB of lines": lambda: toolkit.lines(200 * 1000),
}
ONE_LINE_RUNS = 5	# runs of each one-line row; the table shows their median
INTERACTIVE_PAUSE = 0.05	# between the lines of the interactive input


# --- rows ----------------------------------------------------------------------

class Row:
    def __init__(self, name, profile, input_name, *, delay=None, loss=0, wirefilter=(),
                 rate=0, reset_after=0, retries2=None, fault=None, heal_after=None,
                 expect_err=None, sigpipe_ok=False, bound=GIVE_UP_LATEST + STANDSTILL_MARGIN, server=None,
                 runs=1):
        self.name, self.profile, self.input_name = name, profile, input_name
        self.delay, self.loss, self.wirefilter = delay, loss, list(wirefilter)
        self.rate, self.reset_after, self.retries2 = rate, reset_after, retries2
        self.fault, self.heal_after = fault, heal_after
        self.expect_err = expect_err	# None: the stream must arrive whole, status 0
        # How long the stream may stand still while the client runs.
        self.sigpipe_ok, self.bound = sigpipe_ok, bound
        # What the server does, beyond its rate and its reset.
        self.server = toolkit.Behaviour(rate=rate, reset_after=reset_after,
                                        **(server or {}))
        # Runs of the row, each with a receiver of its own; the table shows
        # their median time and the worst of their outcomes.
        self.runs = ONE_LINE_RUNS if input_name == "one line" and runs == 1 else runs


TIMED_OUT = r"marrowcaster: send: Connection timed out\n"
GAVE_UP = r"marrowcaster: timed out with \d+ bytes unacknowledged\n"
ROWS = [
    Row("delay", "delay 100 ms ± 20 ms each way", "3 MB of lines", delay="100+20"),
    Row("delay-interactive", "delay 100 ms ± 20 ms each way", "interactive, 40 lines",
        delay="100+20"),
    Row("loss-1", "loss of 1% of the segments", "3 MB of lines", loss=1),
    Row("loss-10", "loss of 10% of the segments", "3 MB of lines", loss=10),
    Row("loss-10-no-newline", "loss of 10% of the segments", "300 kB, no final newline",
        loss=10),
    Row("duplicate-reorder", "duplication of 10%, reordering (20 ms ± 15 ms, no FIFO)",
        "3 MB of lines", delay="20+15", wirefilter=["-D", "10", "-N"]),
    Row("partition-heals", "partition in the middle, healed after 5 s", "3 MB of lines",
        rate=1 * MB, fault="partition-middle", heal_after=5),
    # Past the kernel's attempt at about 54 s: the next, at about 107 s, is
    # the one that finds the path back, made past the silence bound.
    Row("partition-heals-late", "partition in the middle, healed after 60 s", "3 MB of lines",
        rate=1 * MB, fault="partition-middle", heal_after=60),
    Row("partition-middle", "partition in the middle, never healed (tcp_retries2 4)",
        "3 MB of lines", rate=1 * MB, retries2=4, fault="partition-middle",
        expect_err=TIMED_OUT),
    Row("partition-after-end", "partition once the input is read, bytes unacknowledged, "
        "never healed", "2 MB of lines", rate=500 * 1000, fault="partition-after-end",
        expect_err=GAVE_UP),
    # The kernel's own timeout comes before the silence bound: the
    # diagnostic is its error, not a look's that came after it.
    Row("timeout-at-the-end", "everything but the SYNs dropped, one line (tcp_retries2 3)",
        "a line, once", retries2=3, fault="data-dropped", expect_err=TIMED_OUT),
    Row("slow-reader-3kBps", "server reading 3 kB/s, default buffers", "200 kB of lines",
        rate=3000),
    Row("reset-at-end-50ms", "server resets at once after the end, delay 50 ms each way "
        "(20 runs)", "3 MB of lines", delay="50", server={"reset_at_end": True}, runs=20),
    Row("reset-at-end-one-line-50ms", "server resets at once after the end, delay 50 ms "
        "each way (20 runs)", "one line", delay="50", server={"reset_at_end": True}, runs=20),
    Row("server-vanishes", "server host's link deleted, client blocked in send "
        "(tcp_retries2 4)", "3 MB of lines", rate=1 * MB, retries2=4, fault="vanish",
        expect_err=r"marrowcaster: send: (Connection timed out|No route to host)\n"),
    Row("reset-delayed", "server resets the connection, across the delayed link",
        "3 MB of lines", delay="100+20", reset_after=1 * MB,
        expect_err=r"marrowcaster: send: Connection reset by peer\n", sigpipe_ok=True),
    Row("echo-delayed", "an echo server, across the delayed link", "3 MB of lines",
        delay="100+20", server={"echo": True}),
]
# One line against three kinds of server at four delays: what the end of a
# run costs as the round trip grows.
ONE_LINE_SERVERS = {"closes": {}, "keeps": {"keep": True}, "greets": {"greet": True}}
ONE_LINE_DELAYS = {"bridge": None, "1 ms": "1", "10 ms": "10", "100 ms": "100"}
ROWS += [Row(f"one-line-{server}-{delay.replace(' ', '')}", f"one line, server {server}, "
             f"delay {delay}", "one line", delay=wire_delay, server=options)
         for server, options in ONE_LINE_SERVERS.items()
         for delay, wire_delay in ONE_LINE_DELAYS.items()]


# --- commands ------------------------------------------------------------------

def sh(*args, check=True):
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if check and result.returncode != 0:
        raise RuntimeError(f"{' '.join(args)}: {result.stdout.strip()}")
    return result


def dying_with_rig(args):
    """args, run so that the process is killed when the rig's thread ends."""
    return ["setpriv", "--pdeathsig", "KILL", *args]


def nft(ns, rules):
    result = subprocess.run(["ip", "netns", "exec", ns, "nft", "-f", "-"], input=rules,
                            text=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        raise RuntimeError(f"nft in {ns}: {result.stdout.strip()}")


def drop_rules(table, condition):
    """Rules for the link's host that drop what condition picks of the
    connection's frames, both ways, as the link forwards them past the
    server's port: lost in the network. A drop on a host's own output
    would fail its transmission instead, which TCP treats otherwise (a
    server that fails to resend its SYN-ACK forgets the connection)."""
    return (f"table bridge {table} {{\n"
            "  chain forward { type filter hook forward priority 0;\n"
            f"    oifname \"ls\" tcp dport {PORT} {condition} drop;\n"
            f"    iifname \"ls\" tcp sport {PORT} {condition} drop; }}\n"
            "}\n")


def heal(hosts):
    """Removes the partition that drop_rules("partition", ...) made."""
    sh("ip", "netns", "exec", hosts.link, "nft", "delete", "table", "bridge", "partition")


# --- one row -------------------------------------------------------------------

class Hosts:
    """The client, server and link namespaces of one row, and the
    processes started in them."""

    def __init__(self, index, row, scratch):
        self.client, self.server, self.link = f"c{index}", f"s{index}", f"l{index}"
        self.processes = []
        for ns in (self.client, self.server, self.link):
            sh("ip", "netns", "add", ns)
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "link", "add", "c0", "netns", self.client, "type", "veth",
           "peer", "name", "lc", "netns", self.link)
        sh("ip", "link", "add", "s0", "netns", self.server, "type", "veth",
           "peer", "name", "ls", "netns", self.link)
        if row.delay or row.wirefilter:
            self.vde(row, os.path.join(scratch, "switch"))
        else:
            self.bridge("br0", "lc", "ls")
        for ns, dev, address in ((self.client, "c0", CLIENT), (self.server, "s0", SERVER)):
            sh("ip", "-n", ns, "addr", "add", f"{address}/24", "dev", dev)
            sh("ip", "-n", ns, "link", "set", dev, "up")
        if row.retries2 is not None:
            sh("ip", "netns", "exec", self.client, "sysctl", "-qw",
               f"net.ipv4.tcp_retries2={row.retries2}")
        if row.loss:
            nft(self.link, drop_rules("loss", f"numgen random mod 100 < {row.loss}"))

    def bridge(self, name, *ports):
        sh("ip", "-n", self.link, "link", "add", name, "type", "bridge")
        for port in ports:
            sh("ip", "-n", self.link, "link", "set", port, "master", name)
            sh("ip", "-n", self.link, "link", "set", port, "up")
        sh("ip", "-n", self.link, "link", "set", name, "up")

    def vde(self, row, switch):
        """Two taps, each bridged with one host's link; a vde_switch hub on
        the first and wirefilter between it and the second."""
        for tap in ("ta", "tb"):
            sh("ip", "-n", self.link, "tuntap", "add", tap, "mode", "tap")
        self.bridge("bra", "lc", "ta")
        self.bridge("brb", "ls", "tb")
        # Both read commands on their standard input: keep it open.
        self.start(self.link, ["vde_switch", "--hub", "--tap", "ta", "--sock", switch],
                   stdin=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(switch, "ctl")):
            if time.monotonic() > deadline:
                raise RuntimeError("vde_switch did not start")
            time.sleep(0.05)
        filters = (["-d", row.delay] if row.delay else []) + row.wirefilter
        self.start(self.link, ["wirefilter", "-v", f"{switch}:tap://tb", *filters],
                   stdin=subprocess.PIPE)

    def start(self, ns, args, **options):
        options.setdefault("stdin", subprocess.DEVNULL)
        options.setdefault("stdout", subprocess.DEVNULL)
        options.setdefault("stderr", subprocess.DEVNULL)
        process = subprocess.Popen(self.command(ns, args), **options)
        self.processes.append(process)
        return process

    def command(self, ns, args):
        """args, to run in the namespace ns and die with the rig's thread."""
        return dying_with_rig(["ip", "netns", "exec", ns, *args])

    def serve(self, received_path, how, err=subprocess.DEVNULL):
        """The toolkit's server on the server's host, listening, as how says."""
        server = self.start(self.server, toolkit.serve_command(received_path, how),
                            stdout=subprocess.PIPE, stderr=err, text=True)
        if server.stdout.readline().strip() != "listening":
            raise RuntimeError("the server did not start")
        return server

    def client_run(self, binary, stdin=None):
        """The client on the client's host, sending to the server's name."""
        client = toolkit.Client(self.command(self.client, [binary, SERVER_NAME]), stdin=stdin)
        self.processes.append(client.process)
        return client

    def remove(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.wait()
        for ns in (self.client, self.server, self.link):
            sh("ip", "netns", "del", ns, check=False)


def read_all_input(pid, size):
    """True when the process has read size bytes of its standard input."""
    try:
        with open(f"/proc/{pid}/fdinfo/0") as f:
            return any(line.split() == ["pos:", str(size)] for line in f)
    except OSError:
        return False


def send_queue(ns):
    """The bytes that the client's connection has not had acknowledged, or 0."""
    state = sh("ip", "netns", "exec", ns, "ss", "-tnH", "state", "established",
               "dport", "=", f":{PORT}", check=False)
    fields = state.stdout.split()
    return int(fields[1]) if state.returncode == 0 and len(fields) > 1 else 0


def inject(row, hosts, client, received_path, input_size, result):
    """Applies the row's fault at its moment; notes in result what it did
    and when."""
    log = result["log"]
    if row.fault == "data-dropped":
        log.append("everything but the SYNs dropped from the start")
        return
    if row.fault == "partition-after-end":
        # Once the client has read all of its input and waits for bytes
        # still unacknowledged: the end of the run, not the relay.
        while client.running() and not (read_all_input(client.pid, input_size)
                                             and send_queue(hosts.client) > 0):
            time.sleep(0.005)
        if client.running():
            nft(hosts.link, drop_rules("partition", ""))
            result["cut_at"] = time.monotonic()
            log.append(f"partitioned once the input was read, {send_queue(hosts.client):,} "
                       "bytes unacknowledged")
        else:
            log.append("the client ended before the fault")
        return
    # The other faults come once a third of the stream has arrived.
    while client.running() and os.path.getsize(received_path) < input_size // 3:
        time.sleep(0.01)
    if not client.running():
        log.append("the client ended before the fault")
        return
    if row.fault == "vanish":
        sh("ip", "-n", hosts.server, "link", "del", "s0")
        log.append(f"server's link deleted, the client in {toolkit.blocked_in(client.pid)}")
        return
    nft(hosts.link, drop_rules("partition", ""))
    log.append(f"partitioned, the client in {toolkit.blocked_in(client.pid)}")
    if row.heal_after:
        time.sleep(row.heal_after)
        heal(hosts)
        log.append(f"healed after {row.heal_after} s")


def run_repeated(hosts, row, binary, scratch, data, wire, result):
    """Runs the row row.runs times, a server for each run; result gets
    the median time, less what starting a process in the client's
    namespace costs, and the worst of the outcomes."""
    times, problems, starting = [], [], []
    for _ in range(row.runs):
        start = time.monotonic()
        hosts.start(hosts.client, ["true"]).wait()
        starting.append(time.monotonic() - start)
    input_path = os.path.join(scratch, "input")
    with open(input_path, "wb") as f:
        f.write(data)
    for run in range(row.runs):
        received_path = os.path.join(scratch, f"received{run}")
        server = hosts.serve(received_path, row.server)
        with open(input_path, "rb") as stdin:
            outcome = hosts.client_run(binary, stdin).wait(row.bound)
        times.append(outcome.seconds)
        result["hung"] = result.get("hung", False) or outcome.status is None
        if row.server.keep:
            server.kill()
        server.wait(timeout=10)
        with open(received_path, "rb") as f:
            received = f.read()
        if outcome.status != 0 or outcome.err or received != wire:
            problems.append((outcome.status, outcome.err, received))
    result.setdefault("hung", False)
    result["seconds"] = statistics.median(times) - statistics.median(starting)
    result["status"], result["err"], received = problems[0] if problems else (0, "", wire)
    result["arrived"], result["expected"] = len(received), len(wire)
    result["exact"] = received == wire
    result["prefix"] = wire.startswith(received)


def run_row(index, row, binary):
    scratch = tempfile.mkdtemp(prefix=f"rig-{row.name}-")
    data = INPUTS[row.input_name]()
    wire = toolkit.expected_wire(data)
    result = {"row": row, "log": []}
    hosts = None
    try:
        hosts = Hosts(index, row, scratch)
        if row.runs > 1:
            run_repeated(hosts, row, binary, scratch, data, wire, result)
            return result
        received_path = os.path.join(scratch, "received")
        open(received_path, "wb").close()
        server = hosts.serve(received_path, row.server)

        interactive = row.input_name.startswith("interactive")
        input_path = os.path.join(scratch, "input")
        with open(input_path, "wb") as f:
            f.write(data)
        stdin = None if interactive else open(input_path, "rb")
        if row.fault == "data-dropped":
            # From the start: the handshake's SYNs pass, nothing else does.
            nft(hosts.link, drop_rules("partition", "tcp flags & syn == 0"))
        client = hosts.client_run(binary, stdin)
        if not interactive:
            stdin.close()
        threads = []
        if interactive:
            def feed():
                for line in data.splitlines(keepends=True):
                    client.write(line)
                    time.sleep(INTERACTIVE_PAUSE)
                client.close_input()
            threads.append(threading.Thread(target=feed))
        if row.fault:
            threads.append(threading.Thread(target=inject, args=(
                row, hosts, client, received_path, len(data), result)))
        for thread in threads:
            thread.start()
        # TCP under heavy loss is slow, never stuck: the bound counts from
        # the last byte that arrived.
        outcome = client.wait(row.bound, moving=lambda: os.path.getsize(received_path))
        result["hung"] = outcome.status is None
        result["ended_at"] = client.start + outcome.seconds
        result["seconds"] = outcome.seconds
        result["err"] = outcome.err
        result["status"] = outcome.status
        # A server cut off from its client never sees the end: give it
        # a moment to take what is still on its way (a slow one, the time
        # its rate needs), then stop it.
        try:
            server.wait(timeout=5 + (len(wire) / row.rate if row.rate else 0))
        except subprocess.TimeoutExpired:
            server.kill()
        for thread in threads:
            thread.join()
        with open(received_path, "rb") as f:
            received = f.read()
        result["arrived"] = len(received)
        result["expected"] = len(wire)
        result["exact"] = received == wire
        result["prefix"] = wire.startswith(received)
    except toolkit.DiagnosticError as error:	# not the one diagnostic its status says
        result["diagnostic"] = str(error)
    except Exception as error:	# a broken rig fails the row, with why
        result["error"] = str(error)
    finally:
        if hosts:
            hosts.remove()
        shutil.rmtree(scratch, ignore_errors=True)
        result["verdict"] = judge(result)
    return result


def judge(result):
    """'' when the row keeps the promise, else what it broke."""
    row = result["row"]
    if "error" in result:
        return f"rig error: {result['error']}"
    if "diagnostic" in result:
        return result["diagnostic"]
    if result["hung"]:
        return f"still running, nothing arrived for {row.bound} s"
    if "cut_at" in result and row.expect_err == GAVE_UP and \
            not SILENCE <= result["ended_at"] - result["cut_at"] <= GIVE_UP_LATEST + SLACK:
        return (f"ended {result['ended_at'] - result['cut_at']:.1f} s after the cut, "
                f"not between {SILENCE:.0f} and {GIVE_UP_LATEST + SLACK:.0f} s")
    status, err = result["status"], result["err"]
    if status == 0 and not result["exact"]:
        return "status 0 for a stream that did not arrive exactly"
    if not result["prefix"]:
        return "what arrived is not the start of the expected stream"
    if row.expect_err is None:
        if status != 0 or err:
            return f"expected status 0 and silence, got {status} and {err!r}"
        return ""
    if status == -signal.SIGPIPE and row.sigpipe_ok and not err:
        return ""
    if status != 1 or not re.fullmatch(row.expect_err, err):
        return f"expected status 1 and {row.expect_err!r}, got {status} and {err!r}"
    return ""


# --- set-up, report ------------------------------------------------------------

SCRATCH = "/run/marrowcaster-rig"


def enter_private_mounts():
    """Re-runs the rig in a mount namespace of its own, with a /run/netns,
    an /etc/hosts and a scratch file system of its own. Returns only in
    that namespace."""
    if os.geteuid() != 0:
        toolkit.skip("rig", "needs root, for network namespaces")
    toolkit.enter_namespaces("rig", ["ip", "nft", "vde_switch", "wirefilter", "setpriv"],
                             network=False)
    # Scratch files in a file system of the namespace's own: they go with
    # it, even when the rig is killed.
    for directory, name in ((SCRATCH, "rig-scratch"), ("/run/netns", "rig-netns")):
        os.makedirs(directory, exist_ok=True)
        mounted = sh("mount", "-t", "tmpfs", name, directory, check=False)
        if mounted.returncode != 0:
            toolkit.skip("rig", f"mount -t tmpfs {name} {directory}: {mounted.stdout.strip()}")
    tempfile.tempdir = SCRATCH
    toolkit.private_hosts(SCRATCH, {SERVER_NAME: SERVER})


def one_line_table(results):
    """The one-line rows: median time by server and delay."""
    by_name = {result["row"].name: result for result in results}
    lines = ["| server | " + " | ".join(f"delay {d}" if d != "bridge" else "bridge"
                                        for d in ONE_LINE_DELAYS) + " |",
             "|---|" + "---:|" * len(ONE_LINE_DELAYS)]
    for server in ONE_LINE_SERVERS:
        cells = []
        for delay in ONE_LINE_DELAYS:
            result = by_name.get(f"one-line-{server}-{delay.replace(' ', '')}")
            cells.append(f"{result['seconds'] * 1000:.1f} ms"
                         if result and "seconds" in result else "")
        lines.append(f"| {server} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def table(results):
    lines = ["| profile | input | arrived / expected bytes | status | diagnostic | time |",
             "|---|---|---:|---|---|---:|"]
    for result in results:
        row = result["row"]
        if row.name.startswith("one-line-"):
            continue	# in one_line_table
        if "error" in result:
            lines.append(f"| {row.profile} | {row.input_name} | rig error | | | |")
            continue
        status = result["status"]
        shown = f"signal {-status}" if status < 0 else str(status)
        err = result["err"].strip().replace("|", "\\|")
        lines.append(f"| {row.profile} | {row.input_name} | "
                     f"{result['arrived']:,} / {result['expected']:,} | {shown} | "
                     f"{f'`{err}`' if err else 'none'} | {result['seconds']:.1f} s |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    # NETWORK_RIG_ROWS: the rows that a run checking only the build runs.
    parser.add_argument("--rows", default=os.environ.get("NETWORK_RIG_ROWS", ""))
    parser.add_argument("--jobs", type=int, default=6)
    parser.add_argument("--table", action="store_true", help="print the README's table")
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    enter_private_mounts()

    rows = [(i, row) for i, row in enumerate(ROWS) if re.search(args.rows, row.name)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        results = list(pool.map(lambda item: run_row(item[0], item[1], args.binary), rows))
    failed = 0
    for result in results:
        row = result["row"]
        facts = ("" if "error" in result else
                 f"status {result['status']}, {result['arrived']:,}/{result['expected']:,} "
                 f"bytes, {result['seconds']:.1f} s, {result['err'].strip() or 'no diagnostic'}")
        log = "; ".join(result["log"])
        print(f"{'ok  ' if not result['verdict'] else 'FAIL'} {row.name}: {facts}"
              f"{' (' + log + ')' if log else ''}"
              f"{' -- ' + result['verdict'] if result['verdict'] else ''}", flush=True)
        failed += bool(result["verdict"])
    if args.table:
        print()
        print(table(results))
        print()
        print(one_line_table(results))
    if failed:
        sys.exit(f"rig: {failed} row(s) broke the promise")


if __name__ == "__main__":
    main()
