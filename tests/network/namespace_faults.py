#!/usr/bin/env python3
"""Faults that need packets dropped or rejected, or a name server that
fails, without root: the real marrowcaster and its server run inside a
network and mount namespace (an unprivileged user's own, unshare -rnm; as
root, unshare -nm) that has only its own loopback link, with nftables rules on the server's address
and, for the lookups, a name server of this script's own on 127.0.0.1:53
of that namespace, with resolv.conf and nsswitch.conf bound over the
system's. Nothing leaves the namespace.

Each row has an address of its own in 127.0.0.0/8 and an nftables table of
its own, so the rows run side by side. Where such a namespace or nft cannot
be had, the script skips (exit status 77) and says why.

usage: namespace_faults.py --binary PATH --probe PATH [--rows REGEX]
"""
import argparse
import concurrent.futures
import os
import random
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import bounds  # noqa: E402	the program's bounds, from its one source

SKIP = 77
# A plain user's PATH on Debian has no sbin, where nft and ip live.
os.environ["PATH"] = os.pathsep.join(
    [os.environ.get("PATH", "")] + [d for d in ("/usr/sbin", "/sbin")
                                    if d not in os.environ.get("PATH", "").split(os.pathsep)])
PORT = bounds.PORT
SILENCE = bounds.SILENCE	# the client gives up on a host silent this long
SLACK = 4	# a bound is met within this
HANG_MARGIN = 20	# a run that waits out a bound has ended this long after it
# Beyond the silence bound: the second of two cuts comes this much later
# than the first, and a server that pauses after a healed cut pauses this
# much longer, so that a client counting its silence from the first cut
# would give up.
CUTS_APART_MARGIN = 5
PAUSE_MARGIN = 10
# A give-up while the input is idle comes after the bound by at most the
# first retransmission, the client's look (a second apart) and the scheduler.
IDLE_SLACK = 5
MB = 1000 * 1000
PROMPT = 10	# a run that did not wait for the bound ends well within this
INSIDE = "MARROWCASTER_IN_NAMESPACE"


def skip(why):
    print(f"skipped: {why}")
    sys.exit(SKIP)


def enter_namespace():
    """Re-runs this script inside a new user, network and mount namespace,
    or skips with the reason it cannot."""
    if os.environ.get(INSIDE):
        return
    for tool in ("unshare", "nft", "ip"):
        if shutil.which(tool) is None:
            package = {"nft": "nftables", "ip": "iproute2"}.get(tool, "util-linux")
            skip(f"{tool} is not installed (tools/need.sh {package})")
    # Root needs no user namespace, and in a chroot it would get none.
    unshare = ["unshare", "-nm"] if os.geteuid() == 0 else ["unshare", "-rnm"]
    probe = subprocess.run(unshare + ["true"], stderr=subprocess.PIPE, text=True)
    if probe.returncode != 0:
        skip("this machine gives no network and mount namespace to "
             + ("root" if os.geteuid() == 0 else "an unprivileged user")
             + ": " + probe.stderr.strip())
    env = dict(os.environ, **{INSIDE: "1"})
    os.execvpe("unshare", unshare + [sys.executable] + sys.argv, env)


def sh(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)


# --- a name server of our own ------------------------------------------------

# The answer's RCODE; empty.test is answered NOERROR with no address.
NAMES = {"missing.test": 3, "servfail.test": 2, "refused.test": 5, "empty.test": 0}
# silent.test: no answer at all, so the resolver times out


def serve_names(sock):
    """Answers every query with the RCODE that NAMES gives its name, and
    nothing for a name it does not list."""
    while True:
        query, peer = sock.recvfrom(512)
        labels, i = [], 12
        while i < len(query) and query[i] != 0:
            labels.append(query[i + 1:i + 1 + query[i]].decode("ascii", "replace"))
            i += 1 + query[i]
        rcode = NAMES.get(".".join(labels).lower())
        if rcode is None:
            continue
        flags = 0x8180 | rcode	# response, recursion desired and available
        header = query[:2] + struct.pack(">HHHHH", flags, 1, 0, 0, 0)
        sock.sendto(header + query[12:i + 5], peer)


def private_resolver(scratch):
    """Binds resolv.conf and nsswitch.conf that send host lookups to the
    name server on 127.0.0.1 of this namespace, and starts it."""
    resolv = os.path.join(scratch, "resolv.conf")
    with open(resolv, "w") as f:
        f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
    nsswitch = os.path.join(scratch, "nsswitch.conf")
    with open(nsswitch, "w") as f:
        f.write("hosts: dns\n")
    sh("mount", "--bind", resolv, os.path.realpath("/etc/resolv.conf"))
    sh("mount", "--bind", nsswitch, "/etc/nsswitch.conf")
    for family in (socket.AF_INET,):
        sock = socket.socket(family, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", 53))
        threading.Thread(target=serve_names, args=(sock,), daemon=True).start()


# --- rows -----------------------------------------------------------------------

taken = set()
taken_lock = threading.Lock()


def fresh_address():
    with taken_lock:
        while True:
            address = "127.%d.%d.%d" % tuple(random.randint(1, 254) for _ in range(3))
            if address not in taken and address != "127.0.0.1":
                taken.add(address)
                return address


def nft_table(name, address, rule, both_ways=False):
    """A table of the row's own that applies rule to segments for the row's
    server as they arrive: the client's kernel has sent them (a drop on
    output would fail its transmission instead); both_ways, to the
    server's segments too."""
    sh("nft", "add", "table", "inet", name)
    sh("nft", "add", "chain", "inet", name, "in",
       "{ type filter hook input priority 0; policy accept; }")
    sh("nft", "add", "rule", "inet", name, "in", "ip", "daddr", address,
       "tcp", "dport", str(PORT), *rule.split())
    if both_ways:
        sh("nft", "add", "rule", "inet", name, "in", "ip", "saddr", address,
           "tcp", "sport", str(PORT), *rule.split())


def msg(text):
    return text + b"\0"


class Server:
    """A listening socket on the row's address that collects one stream."""

    def __init__(self, address):
        self.sock = socket.socket()
        self.sock.bind((address, PORT))
        self.sock.listen(1)
        self.received = bytearray()
        self.conn = None

    def accept(self):
        self.sock.settimeout(20)
        self.conn, _ = self.sock.accept()

    def read_exactly(self, size):
        self.conn.settimeout(20)
        while len(self.received) < size:
            got = self.conn.recv(65536)
            if not got:
                break
            self.received += got

    def read_to_end(self, timeout=60):
        self.conn.settimeout(timeout)
        try:
            while got := self.conn.recv(65536):
                self.received += got
        except (OSError, socket.timeout):
            pass


def lines(size):
    """Lines of 20 to 319 bytes, up to size bytes."""
    out = bytearray()
    i = 0
    while len(out) < size:
        out += bytes([97 + i % 26]) * (20 + i % 300) + b"\n"
        i += 1
    return bytes(out)


def expected_wire(data):
    """The messages for lines without zero bytes: each line in pieces of at
    most 255 bytes, each with its zero byte."""
    wire = bytearray()
    for line in data.splitlines(keepends=True):
        for at in range(0, len(line), 255):
            wire += line[at:at + 255] + b"\0"
    return bytes(wire)


def feed(client, data):
    """Writes data to the client's input and closes it; a client that ended
    first ends the feeding."""
    try:
        client.stdin.write(data)
        client.stdin.close()
    except (BrokenPipeError, ValueError):
        pass


def write_all(client, data):
    """Writes data to the client's input; a client that ended first ends
    the writing."""
    try:
        client.stdin.write(data)
        client.stdin.flush()
    except (BrokenPipeError, ValueError):
        pass


def finish_fed(client, feeder, bound):
    """finish() for a client whose input a thread feeds."""
    try:
        client.wait(timeout=bound)
    except subprocess.TimeoutExpired:
        client.kill()
    feeder.join()
    return finish(client, bound)


def start_client(binary, host, env=None):
    return subprocess.Popen([binary, host], stdin=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)


def finish(client, bound):
    """Waits for the client up to bound seconds; its status and stderr."""
    if not client.stdin.closed:
        client.stdin.close()
    try:
        client.wait(timeout=bound)
    except subprocess.TimeoutExpired:
        client.kill()
        client.wait()
        return None, client.stderr.read().decode(errors="replace") + "(killed at its bound)"
    return client.returncode, client.stderr.read().decode(errors="replace")


def drop_after_handshake(args, index, older):
    """Every segment after the handshake is dropped: nothing is ever
    acknowledged, and the client gives up at the bound, status 1."""
    address = fresh_address()
    server = Server(address)
    # A sanitized binary's runtime would insist on being loaded first.
    asan = os.environ.get("ASAN_OPTIONS", "")
    env = dict(os.environ, LD_PRELOAD=args.probe,
               ASAN_OPTIONS=(asan + ":" if asan else "") + "verify_asan_link_order=0")
    if older:
        env["TCP_INFO_OLDER"] = "1"
    client = start_client(args.binary, address, env)
    server.accept()
    nft_table(f"row{index}", address, "drop")
    start = time.monotonic()
    client.stdin.write(b"one line\n")
    client.stdin.close()
    status, err = finish(client, SILENCE + HANG_MARGIN)
    took = time.monotonic() - start
    problems = []
    if status != 1 or err != "marrowcaster: timed out with 10 bytes unacknowledged\n":
        problems.append(f"status {status}, stderr {err!r}")
    if abs(took - SILENCE) > SLACK:
        problems.append(f"ended after {took:.1f} s, not at the bound")
    problems += left_behind(address)
    return problems


def left_behind(address):
    """A connection to address that the client's kernel still keeps after
    it gave up: one aborted at the bound leaves none that would go on
    sending."""
    kept = subprocess.run(["ss", "-tnH", "state", "all", "dst", address],
                          stdout=subprocess.PIPE, text=True).stdout.strip()
    return [f"the connection was not aborted: {kept}"] if kept else []


def silence(args, index, relay):
    """The path is cut while bytes are unacknowledged: in the middle of a
    20 MB relay, or at the end with the window closed by a server that
    stopped reading. The server's host no longer answers what the kernel
    repeats, and the client gives up 30 s after the cut, status 1."""
    address = fresh_address()
    server = Server(address)
    if not relay:
        server.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    client = start_client(args.binary, address)
    server.accept()
    data = lines(20 * MB if relay else 10000)
    feeder = threading.Thread(target=feed, args=(client, data))
    feeder.start()
    if relay:
        server.read_exactly(2 * MB)
    else:
        # A server that has talked: what it said is no answer later.
        server.conn.send(b"hello\n")
        time.sleep(0.5)	# the window is closed: probes answered so far
    nft_table(f"row{index}", address, "drop", both_ways=True)
    start = time.monotonic()
    status, err = finish_fed(client, feeder, SILENCE + HANG_MARGIN)
    took = time.monotonic() - start
    problems = []
    if status != 1 or not re.fullmatch(r"marrowcaster: timed out with \d+ bytes unacknowledged\n", err):
        problems.append(f"status {status}, stderr {err!r}")
    if abs(took - SILENCE) > SLACK:
        problems.append(f"ended {took:.1f} s after the cut, not at the bound")
    return problems + left_behind(address)


def silence_while_idle(args, index):
    """The server's host falls silent while the input is idle, a line after
    the last one acknowledged: the client gives up 30 s after that line,
    at most a look and the first retransmission later, though its input
    stays open. Status 1."""
    address = fresh_address()
    server = Server(address)
    client = start_client(args.binary, address)
    server.accept()
    client.stdin.write(b"one\n")
    client.stdin.flush()
    server.read_exactly(5)
    time.sleep(0.5)	# acknowledged, and the client idle
    nft_table(f"row{index}", address, "drop", both_ways=True)
    start = time.monotonic()
    client.stdin.write(b"two\n")
    client.stdin.flush()
    try:
        client.wait(timeout=SILENCE + HANG_MARGIN)
        status = client.returncode
    except subprocess.TimeoutExpired:
        client.kill()
        client.wait()
        status = None
    took = time.monotonic() - start
    err = client.stderr.read().decode(errors="replace")
    problems = []
    if status != 1 or err != "marrowcaster: timed out with 5 bytes unacknowledged\n":
        problems.append(f"status {status}, stderr {err!r}")
    if not SILENCE <= took <= SILENCE + IDLE_SLACK:
        problems.append(f"ended {took:.1f} s after the unanswered line, not at the bound")
    client.stdin.close()
    return problems + left_behind(address)


def two_cuts_apart(args, index):
    """Two cuts of 3 s, further apart than the silence bound, each while the
    relay waits for room,
    with input trickling in between, so that no send waits between them.
    The host answered in between, as the acknowledgements of the trickle
    show: the second silence starts afresh. Status 0, the whole stream."""
    address = fresh_address()
    server = Server(address)
    client = start_client(args.binary, address)
    server.accept()
    reader = threading.Thread(target=server.read_to_end, args=(90,))
    reader.start()
    table = f"row{index}"
    burst = lines(8 * MB)
    start = time.monotonic()

    def cut_during_burst():
        nft_table(table, address, "drop", both_ways=True)
        writer = threading.Thread(target=write_all, args=(client, burst))
        writer.start()
        time.sleep(3)
        sh("nft", "delete", "table", "inet", table)
        writer.join()

    data = burst
    try:
        cut_during_burst()
        while time.monotonic() < start + SILENCE + CUTS_APART_MARGIN:
            line = b"a trickled line\n"
            client.stdin.write(line)
            client.stdin.flush()
            data += line
            time.sleep(0.1)
        cut_during_burst()
        data += burst
    except BrokenPipeError:
        pass	# the client ended: its status says why
    status, err = finish(client, 30)
    reader.join()
    problems = []
    if status != 0 or err:
        problems.append(f"status {status} after {time.monotonic() - start:.1f} s, stderr {err!r}")
    if bytes(server.received) != expected_wire(data):
        problems.append(f"received {len(server.received)} of {len(expected_wire(data))} bytes")
    return problems


def heals_then_pauses(args, index):
    """The path is cut for 3 s while the server's closed window is probed,
    then heals; the server goes on not reading for longer than the silence
    bound after it, then reads
    everything. Its host answered again after the cut, so the silence
    ended there: status 0 with the whole stream."""
    address = fresh_address()
    server = Server(address)
    server.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    client = start_client(args.binary, address)
    server.accept()
    start = time.monotonic()
    data = lines(10000)
    client.stdin.write(data)
    client.stdin.close()
    time.sleep(0.5)
    table = f"row{index}"
    nft_table(table, address, "drop")
    time.sleep(3)
    sh("nft", "delete", "table", "inet", table)
    time.sleep(max(0.0, start + SILENCE + PAUSE_MARGIN - time.monotonic()))
    problems = [] if client.poll() is None else ["the client ended during the pause"]
    server.read_to_end()
    status, err = finish(client, 20)
    if status != 0 or err:
        problems.append(f"status {status}, stderr {err!r}")
    if bytes(server.received) != expected_wire(data):
        problems.append(f"received {len(server.received)} of {len(expected_wire(data))} bytes")
    return problems


def fin_dropped(args, index, closing_server=False):
    """The data arrives and is acknowledged; only the end of the stream is
    lost. Status 0 after a short grace: the data reached the server. A
    server that greeted, then closed once it had the line, has nothing
    more to say: status 0 at once, not after the wait for its close."""
    address = fresh_address()
    server = Server(address)
    client = start_client(args.binary, address)
    server.accept()
    if closing_server:
        server.conn.send(b"hello\n")
    client.stdin.write(b"one line\n")
    client.stdin.flush()
    server.read_exactly(10)
    nft_table(f"row{index}", address, "tcp flags & fin == fin drop")
    if closing_server:
        server.conn.close()
    start = time.monotonic()
    client.stdin.close()
    status, err = finish(client, SILENCE + HANG_MARGIN)
    took = time.monotonic() - start
    problems = []
    if status != 0 or err:
        problems.append(f"status {status}, stderr {err!r}")
    if took > PROMPT:
        problems.append(f"ended after {took:.1f} s: it waited for the FIN's acknowledgement")
    if bytes(server.received) != msg(b"one line\n"):
        problems.append(f"received {bytes(server.received)!r}")
    return problems


def rejected_after_end(args, index):
    """For 3 s after the end of the input every segment is answered with an
    ICMP host-unreachable: a soft error, which TCP outlives. Status 0 with
    the whole stream once the rule goes."""
    address = fresh_address()
    server = Server(address)
    client = start_client(args.binary, address)
    server.accept()
    reader = threading.Thread(target=server.read_to_end)
    reader.start()
    table = f"row{index}"
    nft_table(table, address, "reject with icmp type host-unreachable")
    data = b"".join(b"line %d\n" % i for i in range(100))
    client.stdin.write(data)
    client.stdin.close()
    time.sleep(3)
    sh("nft", "delete", "table", "inet", table)
    status, err = finish(client, SILENCE + HANG_MARGIN)
    reader.join()
    problems = []
    if status != 0 or err:
        problems.append(f"status {status}, stderr {err!r}")
    expected = b"".join(msg(b"line %d\n" % i) for i in range(100))
    if bytes(server.received) != expected:
        problems.append(f"received {len(server.received)} of {len(expected)} bytes")
    return problems


def lookup(args, name, err_expected):
    """A lookup through the namespace's own name server."""
    client = start_client(args.binary, name)
    client.stdin.close()
    status, err = finish(client, 20)
    if status != 1 or err != err_expected:
        return [f"status {status}, stderr {err!r}, expected {err_expected!r}"]
    return []


ROWS = [
    ("drop-after-handshake", lambda a, i: drop_after_handshake(a, i, False)),
    ("drop-after-handshake-older-kernel", lambda a, i: drop_after_handshake(a, i, True)),
    ("fin-dropped", fin_dropped),
    ("fin-dropped-server-closed", lambda a, i: fin_dropped(a, i, True)),
    ("silence-in-the-relay", lambda a, i: silence(a, i, True)),
    ("silence-at-the-end-window-closed", lambda a, i: silence(a, i, False)),
    ("silence-while-the-input-is-idle", silence_while_idle),
    ("heals-then-pauses", heals_then_pauses),
    ("two-cuts-apart", two_cuts_apart),
    ("rejected-after-end", rejected_after_end),
    ("lookup-missing", lambda a, i: lookup(
        a, "missing.test", "marrowcaster: unknown host: missing.test\n")),
    ("lookup-servfail", lambda a, i: lookup(
        a, "servfail.test", "marrowcaster: servfail.test: Host name lookup failure\n")),
    ("lookup-refused", lambda a, i: lookup(
        a, "refused.test", "marrowcaster: refused.test: Host name lookup failure\n")),
    ("lookup-no-address", lambda a, i: lookup(
        a, "empty.test", "marrowcaster: unknown host: empty.test\n")),
    ("lookup-no-answer", lambda a, i: lookup(
        a, "silent.test", "marrowcaster: silent.test: Host name lookup failure\n")),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--rows", default="")
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    args.probe = os.path.abspath(args.probe)
    enter_namespace()

    sh("ip", "link", "set", "lo", "up")
    scratch = tempfile.mkdtemp(prefix="marrowcaster-ns-")
    private_resolver(scratch)
    rows = [(i, name, row) for i, (name, row) in enumerate(ROWS)
            if re.search(args.rows, name)]
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(len(rows)) as pool:
        futures = [(name, pool.submit(row, args, i)) for i, name, row in rows]
        for name, future in futures:
            try:
                problems = future.result()
            except Exception as error:	# a broken row is a failed row
                problems = [f"{type(error).__name__}: {error}"]
            print(f"{'ok  ' if not problems else 'FAIL'} {name}"
                  + "".join(f"\n     {p}" for p in problems), flush=True)
            failed += bool(problems)
    shutil.rmtree(scratch, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
