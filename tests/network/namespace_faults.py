#!/usr/bin/env python3
"""Faults that need packets dropped or rejected, or a name server that
fails, without root: the real marrowcaster and its server run inside a
network and mount namespace (an unprivileged user's own; root needs no
user namespace) that has only its own loopback link, with nftables rules on the server's address
and, for the lookups, a name server of this script's own on 127.0.0.1:53
of that namespace, with resolv.conf and nsswitch.conf bound over the
system's. Nothing leaves the namespace.

Each row has an address of its own in 127.0.0.0/8 and an nftables table of
its own, so the rows run side by side. Where such a namespace or nft cannot
be had, the script skips (exit status 77) and says why.

usage: namespace_faults.py --binary PATH --probe PATH [--rows REGEX]
(NAMESPACE_FAULTS_ROWS stands for --rows when it is not given.)
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import bounds  # noqa: E402	the program's bounds, from its one source
import toolkit  # noqa: E402	the server, the wire model, the inputs, the runner

PORT = bounds.PORT
SILENCE = bounds.SILENCE	# past this silence, an unanswered attempt ends the run
WINDOW = bounds.WINDOW	# how long that attempt is given for its answer


def longest_backoff():
    """The longest that this kernel leaves between two attempts, in seconds:
    net.ipv4.tcp_rto_max_ms where the kernel has it (Linux 6.15 on), else
    the program's own figure for it."""
    try:
        with open("/proc/sys/net/ipv4/tcp_rto_max_ms") as f:
            return int(f.read()) / 1000
    except OSError:
        return bounds.BACKOFF


# A give-up comes no sooner than the bound after the first unanswered byte
# and no later than the bound, the longest back-off and the answer window
# after it, with this much more for the scheduler and the looks.
GIVE_UP_SLACK = 5
LATEST = SILENCE + longest_backoff() + WINDOW + GIVE_UP_SLACK
HANG_MARGIN = 20	# a run that waits out a bound has ended this long after it
# Beyond the silence bound: the second of two cuts comes this much later
# than the first, and a server that pauses after a healed cut pauses this
# much longer, so that a client counting its silence from the first cut
# would give up.
CUTS_APART_MARGIN = 5
PAUSE_MARGIN = 10
# An idle gap this much longer than the bound before a line: a count from
# the host's last answer would give up at once.
IDLE_GAP_MARGIN = 10
# A server that never reads, with a closed window its host answers probes
# for: waited for this long. Linux's probes, backed off to 102 s apart,
# first leave the host silent for the bound about 203 s in; the probe that
# follows is answered, and must not count against it.
ZERO_WINDOW_WAIT = 215
MB = 1000 * 1000
PROMPT = 10	# a run that did not wait for the bound ends well within this


def sh(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)


# The answer of the namespace's own name server: the RCODE, and no address
# (empty.test is answered NOERROR with none); silent.test is not answered
# at all, so the resolver times out.
NAMES = {"missing.test": 3, "servfail.test": 2, "refused.test": 5, "empty.test": 0}


# --- rows -----------------------------------------------------------------------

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


def connected_client(binary, server, env=None):
    """The client on server's address, and the server's side of its
    connection."""
    client = toolkit.Client([binary, server.address], env=env)
    server.accept()
    return client


def finished(client, bound):
    """The client's status (None when killed at bound seconds) and what it
    wrote to standard error, once it has ended."""
    outcome = client.wait(bound)
    return outcome.status, outcome.err




def probe_env(args, **variables):
    """The environment of a client with the probe preloaded, and variables."""
    # A sanitized binary's runtime would insist on being loaded first.
    asan = os.environ.get("ASAN_OPTIONS", "")
    return dict(os.environ, LD_PRELOAD=args.probe,
                ASAN_OPTIONS=(asan + ":" if asan else "") + "verify_asan_link_order=0", **variables)


def after_close(log):
    """The calls on a closed socket that the probe's log at path log holds."""
    try:
        with open(log) as f:
            calls = f.read().split("\n")[:-1]
    except FileNotFoundError:
        return []
    return [f"called after the socket's close: {', '.join(calls)}"] if calls else []


def drop_after_handshake(args, index, older, first_bytes=False):
    """Every segment after the handshake is dropped: nothing is ever
    acknowledged, and the client gives up once the kernel's attempt past
    the bound goes unanswered, status 1. On a kernel whose tcp_info ends
    before the acknowledged count (older), the same; on one that gives
    only its first four bytes (first_bytes, as qemu-user), once the kernel's
    repeats have gone unanswered for the bound."""
    server = toolkit.Server()
    address = server.address
    env = probe_env(args)
    if older:
        env["TCP_INFO_OLDER"] = "1"
    if first_bytes:
        env["TCP_INFO_LENGTH"] = "4"
    client = connected_client(args.binary, server, env)
    nft_table(f"row{index}", address, "drop")
    start = time.monotonic()
    client.write(b"one line\n")
    client.close_input()
    status, err = finished(client, LATEST + HANG_MARGIN)
    took = time.monotonic() - start
    problems = []
    if status != 1 or err != "marrowcaster: timed out with 10 bytes unacknowledged\n":
        problems.append(f"status {status}, stderr {err!r}")
    problems += given_up_in_time(took)
    problems += left_behind(address)
    return problems, f"given up {took:.1f} s after the line"


def cut_with_a_chunk_held(args, index, env):
    """A client with env, whose first line is acknowledged; then every
    segment to the server is dropped, and the client is given a second
    line and the start of a third, its input left open. The server, the
    client and the time of the cut."""
    server = toolkit.Server()
    client = connected_client(args.binary, server, env)
    client.write(b"line1\n")
    server.read_exactly(7)
    time.sleep(0.5)	# acknowledged
    nft_table(f"row{index}", server.address, "drop")
    start = time.monotonic()
    client.write(b"line2\npartial")
    return server, client, start


def given_up_with_a_chunk_held(args, index):
    """A line acknowledged, then every segment to the server dropped; the
    client is given a second line and the start of a third, and its input
    stays open. It gives up on the second line's 7 bytes, once: status 1,
    one diagnostic, the connection reset, and no call on the socket after
    its close (the probe's log), though the chunk it holds would go next."""
    log = os.path.join(args.scratch, f"after-close-{index}")
    server, client, start = cut_with_a_chunk_held(args, index, probe_env(args, AFTER_CLOSE_LOG=log))
    status, err = finished(client, LATEST + HANG_MARGIN)
    took = time.monotonic() - start
    problems = []
    if status != 1 or err != "marrowcaster: timed out with 7 bytes unacknowledged\n":
        problems.append(f"status {status}, stderr {err!r}")
    if bytes(server.received) != toolkit.expected_wire(b"line1\n"):
        problems.append(f"received {bytes(server.received)!r}")
    problems += after_close(log) + given_up_in_time(took) + left_behind(server.address)
    return problems, f"given up {took:.1f} s after the cut"


def kernel_timeout(args, index):
    """The kernel gives the connection up itself (a TCP_USER_TIMEOUT of
    3 s, which the probe sets) while every segment to the server is
    dropped, a line unacknowledged and the start of another held: that
    is told as the kernel's timeout, not a reset, once, status 1."""
    _, client, start = cut_with_a_chunk_held(args, index, probe_env(args, TCP_USER_TIMEOUT_MS="3000"))
    status, err = finished(client, PROMPT + HANG_MARGIN)
    took = time.monotonic() - start
    problems = []
    if status != 1 or err != "marrowcaster: send: Connection timed out\n":
        problems.append(f"status {status}, stderr {err!r}")
    if took > PROMPT:
        problems.append(f"ended {took:.1f} s after the cut, not at the kernel's timeout")
    return problems, f"ended {took:.1f} s after the cut"


def given_up_in_time(took):
    """What is wrong with a give-up took seconds after the first byte that
    went unanswered."""
    if not SILENCE <= took <= LATEST:
        return [f"given up {took:.1f} s after the first unanswered byte, "
                f"not between {SILENCE:.0f} and {LATEST:.0f} s"]
    return []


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
    repeats, and the client gives up once an attempt made past the bound
    goes unanswered, status 1."""
    server = toolkit.Server(rcvbuf=0 if relay else 4096)
    address = server.address
    client = connected_client(args.binary, server)
    data = toolkit.lines(20 * MB if relay else 10000)
    feeder = client.feed(data)
    if relay:
        server.read_exactly(2 * MB)
    else:
        # A server that has talked: what it said is no answer later.
        server.conn.send(b"hello\n")
        time.sleep(0.5)	# the window is closed: probes answered so far
    nft_table(f"row{index}", address, "drop", both_ways=True)
    start = time.monotonic()
    time.sleep(CUT_SETTLES)
    unacknowledged = handed_over_unacknowledged(address, toolkit.expected_wire(data))
    status, err = finished(client, LATEST + HANG_MARGIN)
    feeder.join()
    took = time.monotonic() - start
    problems = []
    if status != 1 or err != f"marrowcaster: timed out with {unacknowledged} bytes unacknowledged\n":
        problems.append(f"status {status}, stderr {err!r}, {unacknowledged} bytes unacknowledged")
    return problems + given_up_in_time(took) + left_behind(address), \
        f"given up {took:.1f} s after the cut, {unacknowledged:,} bytes unacknowledged"


# Once a path is cut both ways, this long after it the client's kernel
# holds what it will hold until the give-up: nothing is acknowledged, and
# its send buffer, full, takes no more.
CUT_SETTLES = 5


def handed_over_unacknowledged(address, wire):
    """The bytes of wire that the client has handed over and its host not
    acknowledged, from what the client's kernel says of its connection to
    address (bytes_acked, the SYN among them, and its send queue): every
    byte that the kernel took, and the rest of the message whose send it
    is in, which is handed over whole. None when ss cannot tell."""
    shown = subprocess.run(["ss", "-tniH", "state", "established", "dst", address],
                           stdout=subprocess.PIPE, text=True).stdout.split()
    acked = [int(f.split(":")[1]) for f in shown if f.startswith("bytes_acked:")]
    if len(shown) < 2 or len(acked) != 1:
        return None
    taken = acked[0] - 1 + int(shown[1])	# the data acknowledged, and the send queue
    end = len(wire) if taken >= len(wire) else wire.index(b"\0", taken) + 1
    return end - (acked[0] - 1)


def silence_while_idle(args, index, idle_gap=0.5):
    """The server's host falls silent while the input is idle, a line after
    the last one acknowledged (after idle_gap seconds of idleness, when
    given): the client gives up once an attempt made past the bound, counted
    from that line, goes unanswered, though its input stays open. Status 1."""
    server = toolkit.Server()
    address = server.address
    client = connected_client(args.binary, server)
    client.write(b"one\n")
    server.read_exactly(5)
    time.sleep(idle_gap)	# acknowledged, and the client idle
    nft_table(f"row{index}", address, "drop", both_ways=True)
    start = time.monotonic()
    client.write(b"two\n")
    # The input stays open while the client waits.
    status, err = finished(client, LATEST + HANG_MARGIN)
    took = time.monotonic() - start
    problems = []
    if status != 1 or err != "marrowcaster: timed out with 5 bytes unacknowledged\n":
        problems.append(f"status {status}, stderr {err!r}")
    return problems + given_up_in_time(took) + left_behind(address), \
        f"given up {took:.1f} s after the unanswered line"


def blip(args, index, length):
    """Three lines: the first acknowledged, the path cut both ways, the
    second written into the cut, the cut healed after length seconds, the
    third written after. TCP rides it out, and so does the client: status
    0, every line arrives."""
    server = toolkit.Server()
    address = server.address
    client = connected_client(args.binary, server)
    client.write(b"one\n")
    server.read_exactly(5)
    time.sleep(0.5)
    table = f"row{index}"
    nft_table(table, address, "drop", both_ways=True)
    start = time.monotonic()
    client.write(b"two\n")
    time.sleep(length)
    sh("nft", "delete", "table", "inet", table)
    client.write(b"three\n")
    client.close_input()
    status, err = finished(client, LATEST + HANG_MARGIN)
    took = time.monotonic() - start
    server.read_to_end()
    problems = []
    if status != 0 or err:
        problems.append(f"status {status} {took:.1f} s after the cut, stderr {err!r}")
    expected = toolkit.expected_wire(b"one\ntwo\nthree\n")
    if bytes(server.received) != expected:
        problems.append(f"received {bytes(server.received)!r}")
    return problems, f"status {status} {took:.1f} s after the cut"


def zero_window_answered(args, index):
    """A server that never reads: its window closes, and its host answers
    every probe of it, however far the kernel backs its probes off. The
    client waits past the longest a give-up could take, then the server
    reads everything: status 0, the whole stream."""
    server = toolkit.Server(rcvbuf=4096)
    client = connected_client(args.binary, server)
    data = toolkit.lines(100000)
    client.write(data)
    client.close_input()
    time.sleep(ZERO_WINDOW_WAIT)
    problems = [] if client.running() else ["the client ended while the host answered"]
    server.read_to_end()
    status, err = finished(client, HANG_MARGIN)
    if status != 0 or err:
        problems.append(f"status {status}, stderr {err!r}")
    if bytes(server.received) != toolkit.expected_wire(data):
        problems.append(f"received {len(server.received)} of {len(toolkit.expected_wire(data))} bytes")
    return problems


def two_cuts_apart(args, index):
    """Two cuts of 3 s, further apart than the silence bound, each while the
    relay waits for room,
    with input trickling in between, so that no send waits between them.
    The host answered in between, as the acknowledgements of the trickle
    show: the second silence starts afresh. Status 0, the whole stream."""
    server = toolkit.Server()
    address = server.address
    client = connected_client(args.binary, server)
    reader = threading.Thread(target=server.read_to_end, args=(90,))
    reader.start()
    table = f"row{index}"
    burst = toolkit.lines(8 * MB)
    start = time.monotonic()

    def cut_during_burst():
        nft_table(table, address, "drop", both_ways=True)
        writer = threading.Thread(target=client.write, args=(burst,))
        writer.start()
        time.sleep(3)
        sh("nft", "delete", "table", "inet", table)
        writer.join()

    data = burst
    cut_during_burst()
    # A client that ended stops the writing: its status says why.
    while time.monotonic() < start + SILENCE + CUTS_APART_MARGIN:
        line = b"a trickled line\n"
        if not client.write(line):
            break
        data += line
        time.sleep(0.1)
    cut_during_burst()
    data += burst
    client.close_input()
    status, err = finished(client, 30)
    reader.join()
    problems = []
    if status != 0 or err:
        problems.append(f"status {status} after {time.monotonic() - start:.1f} s, stderr {err!r}")
    if bytes(server.received) != toolkit.expected_wire(data):
        problems.append(f"received {len(server.received)} of {len(toolkit.expected_wire(data))} bytes")
    return problems


def heals_then_pauses(args, index, first_bytes=False):
    """The path is cut for 3 s while the server's closed window is probed,
    then heals; the server goes on not reading for longer than the silence
    bound after it, then reads
    everything. Its host answered again after the cut, so the silence
    ended there: status 0 with the whole stream. With a tcp_info of its
    first four bytes alone (first_bytes, as qemu-user), the same: the
    repeats stop once the probes are answered again."""
    server = toolkit.Server(rcvbuf=4096)
    address = server.address
    client = connected_client(args.binary, server,
                              probe_env(args, TCP_INFO_LENGTH="4") if first_bytes else None)
    start = time.monotonic()
    data = toolkit.lines(10000)
    client.write(data)
    client.close_input()
    time.sleep(0.5)
    table = f"row{index}"
    nft_table(table, address, "drop")
    time.sleep(3)
    sh("nft", "delete", "table", "inet", table)
    time.sleep(max(0.0, start + SILENCE + PAUSE_MARGIN - time.monotonic()))
    problems = [] if client.running() else ["the client ended during the pause"]
    server.read_to_end()
    status, err = finished(client, 20)
    if status != 0 or err:
        problems.append(f"status {status}, stderr {err!r}")
    if bytes(server.received) != toolkit.expected_wire(data):
        problems.append(f"received {len(server.received)} of {len(toolkit.expected_wire(data))} bytes")
    return problems


def fin_dropped(args, index, closing_server=False):
    """The data arrives and is acknowledged; only the end of the stream is
    lost. Status 0 after a short grace: the data reached the server. A
    server that greeted, then closed once it had the line, has nothing
    more to say: status 0 at once, not after the wait for its close."""
    server = toolkit.Server()
    address = server.address
    client = connected_client(args.binary, server)
    if closing_server:
        server.conn.send(b"hello\n")
    client.write(b"one line\n")
    server.read_exactly(10)
    nft_table(f"row{index}", address, "tcp flags & fin == fin drop")
    if closing_server:
        server.conn.close()
    start = time.monotonic()
    client.close_input()
    status, err = finished(client, LATEST + HANG_MARGIN)
    took = time.monotonic() - start
    problems = []
    if status != 0 or err:
        problems.append(f"status {status}, stderr {err!r}")
    if took > PROMPT:
        problems.append(f"ended after {took:.1f} s: it waited for the FIN's acknowledgement")
    if bytes(server.received) != toolkit.expected_wire(b"one line\n"):
        problems.append(f"received {bytes(server.received)!r}")
    return problems


def rejected_after_end(args, index):
    """For 3 s after the end of the input every segment is answered with an
    ICMP host-unreachable: a soft error, which TCP outlives. Status 0 with
    the whole stream once the rule goes."""
    server = toolkit.Server()
    address = server.address
    client = connected_client(args.binary, server)
    reader = threading.Thread(target=server.read_to_end)
    reader.start()
    table = f"row{index}"
    nft_table(table, address, "reject with icmp type host-unreachable")
    data = b"".join(b"line %d\n" % i for i in range(100))
    client.write(data)
    client.close_input()
    time.sleep(3)
    sh("nft", "delete", "table", "inet", table)
    status, err = finished(client, LATEST + HANG_MARGIN)
    reader.join()
    problems = []
    if status != 0 or err:
        problems.append(f"status {status}, stderr {err!r}")
    expected = toolkit.expected_wire(data)
    if bytes(server.received) != expected:
        problems.append(f"received {len(server.received)} of {len(expected)} bytes")
    return problems


def lookup(args, name, err_expected):
    """A lookup through the namespace's own name server."""
    client = toolkit.Client([args.binary, name])
    client.close_input()
    status, err = finished(client, 20)
    if status != 1 or err != err_expected:
        return [f"status {status}, stderr {err!r}, expected {err_expected!r}"]
    return []


ROWS = [
    ("drop-after-handshake", lambda a, i: drop_after_handshake(a, i, False)),
    ("drop-after-handshake-older-kernel", lambda a, i: drop_after_handshake(a, i, True)),
    ("drop-after-handshake-first-bytes", lambda a, i: drop_after_handshake(a, i, False, True)),
    ("drop-with-a-partial-chunk-held", given_up_with_a_chunk_held),
    ("kernel-timeout-with-a-partial-chunk-held", kernel_timeout),
    ("fin-dropped", fin_dropped),
    ("fin-dropped-server-closed", lambda a, i: fin_dropped(a, i, True)),
    ("silence-in-the-relay", lambda a, i: silence(a, i, True)),
    ("silence-at-the-end-window-closed", lambda a, i: silence(a, i, False)),
    ("silence-while-the-input-is-idle", silence_while_idle),
    ("silence-after-an-idle-gap", lambda a, i: silence_while_idle(a, i, SILENCE + IDLE_GAP_MARGIN)),
    ("blip-of-27-s", lambda a, i: blip(a, i, 27)),
    ("blip-of-60-s", lambda a, i: blip(a, i, 60)),
    ("zero-window-answered", zero_window_answered),
    ("heals-then-pauses", heals_then_pauses),
    ("heals-then-pauses-first-bytes", lambda a, i: heals_then_pauses(a, i, True)),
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
    # NAMESPACE_FAULTS_ROWS: the rows that tests/mutants.py runs for a mutant.
    parser.add_argument("--rows", default=os.environ.get("NAMESPACE_FAULTS_ROWS", ""))
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    args.probe = os.path.abspath(args.probe)
    toolkit.enter_namespaces("namespace faults", ["nft", "ip", "ss"], network=True)

    sh("ip", "link", "set", "lo", "up")
    scratch = tempfile.mkdtemp(prefix="marrowcaster-ns-")
    args.scratch = scratch
    toolkit.private_resolver(scratch, NAMES)
    rows = [(i, name, row) for i, (name, row) in enumerate(ROWS)
            if re.search(args.rows, name)]
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(len(rows)) as pool:
        futures = [(name, pool.submit(row, args, i)) for i, name, row in rows]
        for name, future in futures:
            note = ""
            try:
                problems = future.result()
                # A row may say what it measured beside its problems.
                if isinstance(problems, tuple):
                    problems, note = problems
            except Exception as error:	# a broken row is a failed row
                problems = [f"{type(error).__name__}: {error}"]
            print(f"{'ok  ' if not problems else 'FAIL'} {name}{': ' + note if note else ''}"
                  + "".join(f"\n     {p}" for p in problems), flush=True)
            failed += bool(problems)
    shutil.rmtree(scratch, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
