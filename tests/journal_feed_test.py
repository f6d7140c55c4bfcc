#!/usr/bin/env python3
"""The journal feeder run as the unit runs it, against the real
marrowcaster and the bundled receiver, its journal a fake journalctl on
PATH (tests/fake_journalctl.py) over a file of JSON entries.

usage: tests/journal_feed_test.py --feeder PATH --client PATH --receiver PATH CASE

CASE is one of
  cursor  the first start begins at the journal's end; a batch refused
          leaves the cursor where it was and is sent after a pause, then
          the cursor moves to its last entry
  kills   the feeder killed before the send, during it, and after
          marrowcaster's exit before the commit, and started again as
          systemd would: nothing lost, at most one batch repeated
  quiet   a quiet journal: no call of the feeder's for 6 s (strace), no
          connection, and an entry that comes then is sent at once
  lines   the lines' headers, a long entry cut into lines that each carry
          the header at a character boundary, a zero byte and a newline in
          a message, and the plain message text that the drop-in chooses

Exits 77 (skipped) when the quiet case finds no strace that can trace here.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import toolkit  # noqa: E402	the loopback addresses

FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_journalctl.py")
BOUND = 8.0                 # seconds for what a case waits on
SECOND = 1_000_000
START = 1800000000 * SECOND   # 2027-01-15T08:00:00Z
ZONE = "XST-05:30"          # the time zone the feeder runs in: +05:30
STAMP = "2027-01-15T13:30:00+05:30"
IDLE = 6.0                  # the quiet case's window; see quiet()


class Failed(Exception):
    """What the case found wrong."""


class Journal:
    """The fake journal's file, entries appended one line each."""

    def __init__(self, scratch):
        self.path = os.path.join(scratch, "journal.json")
        self.count = 0
        open(self.path, "w", encoding="utf-8").close()

    def add(self, message=None, **fields):
        """Appends an entry of message, or of MESSAGE among fields; fields
        given as None are left out."""
        self.count += 1
        entry = {"__CURSOR": f"s=fake;i={self.count}",
                 "__REALTIME_TIMESTAMP": str(START + self.count), "_HOSTNAME": "hostA",
                 "SYSLOG_IDENTIFIER": "prog", "_PID": "120", "PRIORITY": "5",
                 "SYSLOG_FACILITY": "3", "MESSAGE": message or ""}
        entry.update(fields)
        entry = {name: field for name, field in entry.items() if field is not None}
        with open(self.path, "a", encoding="utf-8") as file:
            file.write(json.dumps(entry) + "\n")
        return entry["__CURSOR"]

    def calls(self):
        """The fake journalctl's runs so far, each its arguments."""
        try:
            with open(self.path + ".calls", encoding="utf-8") as file:
                return [json.loads(line) for line in file]
        except FileNotFoundError:
            return []


class Receiver:
    """build/receiver on a free loopback address, its output in a file."""

    def __init__(self, binary, scratch, address):
        self.binary, self.address = binary, address
        self.out = os.path.join(scratch, f"received.{address}")
        self.process = None

    def start(self):
        with open(self.out, "ab") as out:
            self.process = subprocess.Popen([self.binary, self.address], stdout=out,
                                            stderr=subprocess.PIPE)
        # It says where it listens once it does.
        if b"listening" not in self.process.stderr.readline():
            raise Failed("the receiver did not start")

    def drained(self):
        """True once no connection the receiver accepted is open on its side:
        it prints every message of a connection before it closes it, while
        marrowcaster's status 0 says only that the receiver's kernel has the
        bytes."""
        local = f"{struct.unpack('=I', socket.inet_aton(self.address))[0]:08X}:{toolkit.PORT:04X}"
        with open("/proc/net/tcp", encoding="ascii") as table:
            for line in list(table)[1:]:
                fields = line.split()
                # 01 established, 08 close-wait: not yet closed by the receiver
                if fields[1] == local and fields[3] in ("01", "08"):
                    return False
        return True

    def messages(self):
        """Each message received, its bytes unescaped."""
        with open(self.out, "rb") as out:
            return [unescape(line) for line in out.read().split(b"\n")[:-1]]

    def stop(self):
        if self.process is not None:
            self.process.kill()
            self.process.wait()


def unescape(line):
    """The bytes that receiver's escaped line stands for."""
    simple = {b"\\\\": b"\\", b"\\n": b"\n", b"\\r": b"\r", b"\\t": b"\t"}
    return re.sub(rb"\\x[0-9a-f]{2}|\\[\\nrt]",
                  lambda m: simple.get(m.group(), None) or bytes([int(m.group()[2:], 16)]), line)


class Feeder:
    """The feeder with its own state directory and the fake on PATH."""

    def __init__(self, args, scratch, journal, address, client=None, entries=1000, env=None,
                 prefix=()):
        self.state = os.path.join(scratch, "state")
        os.makedirs(self.state, exist_ok=True)
        bin_dir = os.path.join(scratch, "bin")
        if not os.path.exists(bin_dir):
            os.mkdir(bin_dir)
            fake = os.path.join(bin_dir, "journalctl")
            with open(fake, "w", encoding="utf-8") as file:
                file.write(f'#!/bin/sh\nexec {sys.executable} {FAKE} "$@"\n')
            os.chmod(fake, 0o755)
        self.command = [*prefix, args.feeder, "--client", client or args.client, "--state",
                        self.state, "--entries", str(entries), address]
        self.env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}",
                        FAKE_JOURNAL=journal.path, TZ=ZONE, **(env or {}))
        self.errors = os.path.join(scratch, "feeder.err")
        self.process = None
        self.starts = 0

    def start(self):
        with open(self.errors, "ab") as errors:
            self.process = subprocess.Popen(self.command, env=self.env, stdin=subprocess.DEVNULL,
                                            stderr=errors, start_new_session=True)
        self.starts += 1

    def cursor(self):
        try:
            with open(os.path.join(self.state, "cursor"), encoding="utf-8") as file:
                return file.read().strip()
        except FileNotFoundError:
            return None

    def said(self):
        with open(self.errors, encoding="utf-8", errors="replace") as errors:
            return errors.read()

    def stop(self):
        """Kills the feeder and what it left running (its group)."""
        if self.process is not None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.process.wait()


def wait_for(what, condition, seconds=BOUND):
    """Waits until condition() holds, on a monotonic clock, or fails."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise Failed(f"{what}: not within {seconds:.0f} s")
        time.sleep(0.02)


def header(tag=b"prog[120]", priority=29):
    """The header of the entries that Journal.add writes, as the feeder writes it."""
    return b"<%d>%s hostA %s: " % (priority, STAMP.encode(), tag)


def case_cursor(args, scratch):
    """A first start, a refused batch, then the collector there."""
    journal = Journal(scratch)
    for n in range(5):
        journal.add(f"before the start {n}")
    address = toolkit.free_loopback_address()
    feeder = Feeder(args, scratch, journal, address)
    receiver = Receiver(args.receiver, scratch, address)
    try:
        feeder.start()
        wait_for("the first start's cursor at the journal's end",
                 lambda: feeder.cursor() == "s=fake;i=5")
        for n in range(3):
            journal.add(f"refused first {n}")
        wait_for("the refused batch's report", lambda: "sent again in 1 s" in feeder.said())
        if feeder.cursor() != "s=fake;i=5":
            raise Failed(f"after the refused batch the cursor is {feeder.cursor()}")
        receiver.start()
        wait_for("the cursor past the batch once the receiver is there",
                 lambda: feeder.cursor() == "s=fake;i=8")
        wait_for("the receiver's output of the batch", receiver.drained)
        got = receiver.messages()
        want = [header() + f"refused first {n}\n".encode() for n in range(3)]
        if got != want:
            raise Failed(f"the receiver got {got}, not {want}")
        if os.path.exists(os.path.join(feeder.state, "cursor.new")):
            raise Failed("cursor.new is left beside the cursor")
        bad = [call for call in journal.calls()
               if any(word.startswith(("--cursor-file", "--lines=+")) for word in call)]
        if bad:
            raise Failed(f"journalctl run as {bad[0]}")
        if feeder.process.poll() is not None:
            raise Failed(f"the feeder ended: status {feeder.process.returncode}: {feeder.said()}")
    finally:
        feeder.stop()
        receiver.stop()
    return "first start at the end (5 older entries left), 3 refused, kept, sent after the pause"


# (the moment, what the client does then, the entries repeated: at most a batch)
KILLS = [
    ("before the send", 'kill -KILL "$PPID"; exit 0', range(0, 1)),
    ("during the send", '{ IFS= read -r first; printf "%s\\n" "$first"; sleep 0.3; kill -KILL "$PPID"; cat; } '
     '| "$client" "$1"', range(1, 11)),
    ("after marrowcaster's exit, before the commit", '"$client" "$1" || exit; kill -KILL "$PPID"',
     range(10, 11)),
]
BATCH = 10


def case_kills(args, scratch):
    """Each kill, the feeder started again at once as systemd would."""
    results = []
    for moment, action, allowed in KILLS:
        row = os.path.join(scratch, str(len(results)))
        os.mkdir(row)
        wrapper = os.path.join(row, "client")
        with open(wrapper, "w", encoding="utf-8") as file:
            file.write(f'#!/bin/sh\nclient={args.client}\nif [ -e killed ]; then exec "$client" "$1"; fi\n'
                       f': >killed\n{action}\n')
        os.chmod(wrapper, 0o755)
        journal = Journal(row)
        journal.add("older")
        address = toolkit.free_loopback_address()
        receiver = Receiver(args.receiver, row, address)
        receiver.start()
        feeder = Feeder(args, row, journal, address, client=wrapper, entries=BATCH)
        os.chdir(row)
        try:
            feeder.start()
            wait_for("the first start's cursor", lambda: feeder.cursor() is not None)
            texts = [f"entry {n}".encode() for n in range(3 * BATCH)]
            for text in texts:
                journal.add(text.decode())

            def all_there():
                if feeder.process.poll() is not None:
                    feeder.start()
                got = [m[len(header()):].rstrip(b"\n") for m in receiver.messages()]
                return all(text in got for text in texts)
            wait_for(f"every entry, killed {moment}", all_there)
            got = [m[len(header()):].rstrip(b"\n") for m in receiver.messages()]
            repeated = sum(got.count(text) - 1 for text in texts)
            if not os.path.exists("killed") or feeder.starts < 2:
                raise Failed(f"killed {moment}: the feeder was not killed ({feeder.starts} starts)")
            if repeated not in allowed or len(got) != len(texts) + repeated:
                raise Failed(f"killed {moment}: {repeated} repeated of batches of {BATCH}, "
                             f"{len(got)} messages: {got}")
            results.append(f"{moment}: 0 lost, {repeated} repeated")
        finally:
            feeder.stop()
            receiver.stop()
    return "; ".join(results)


def case_quiet(args, scratch):
    """An idle window under strace: no call at all, then an entry."""
    strace = shutil.which("strace")
    if strace is None:
        print("skipped: no strace here (apt-get install strace)")
        sys.exit(toolkit.SKIP)
    probe = subprocess.run([strace, "-o", os.devnull, "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        print(f"skipped: strace cannot trace here: {probe.stderr.strip()}")
        sys.exit(toolkit.SKIP)
    trace = os.path.join(scratch, "trace")
    journal = Journal(scratch)
    journal.add("older")
    address = toolkit.free_loopback_address()
    receiver = Receiver(args.receiver, scratch, address)
    receiver.start()
    feeder = Feeder(args, scratch, journal, address, prefix=(strace, "-ttt", "-o", trace))
    try:
        feeder.start()
        wait_for("the first start's cursor", lambda: feeder.cursor() is not None)
        # What the start does (the follow, the end's cursor, the first
        # read) is done within a second; the window begins after.
        time.sleep(1)
        begin = time.time()
        calls_before = len(journal.calls())
        time.sleep(IDLE)
        end = time.time()
        with open(trace, encoding="utf-8", errors="replace") as file:
            woken = [line for line in file
                     if re.match(r"\d+\.\d+ ", line) and begin <= float(line.split()[0]) <= end]
        if woken:
            raise Failed(f"{len(woken)} calls in an idle {IDLE:.0f} s, the first: {woken[0].strip()}")
        if receiver.messages() or len(journal.calls()) != calls_before:
            raise Failed(f"the quiet journal: {receiver.messages()} received, "
                         f"{len(journal.calls()) - calls_before} runs of journalctl")
        journal.add("after the quiet")
        wait_for("the entry after the quiet", lambda: receiver.messages() == [header() + b"after the quiet\n"])
    finally:
        feeder.stop()
        receiver.stop()
    return f"no call in {IDLE:.0f} s idle, no connection; the next entry sent"


def lines_rows():
    """(what, fields of the entry, the lines it must arrive as)."""
    long_text = ("caf\u00e9 \u2713 " * 60).encode()    # 2- and 3-byte characters, 600 bytes
    return [
        ("a short entry", {"MESSAGE": "hello  world\t!"}, None),
        ("no priority, facility, host, identifier or pid",
         {"MESSAGE": "bare", "PRIORITY": None, "SYSLOG_FACILITY": None, "_HOSTNAME": None,
          "SYSLOG_IDENTIFIER": None, "_PID": None, "_COMM": "comm x"}, None),
        ("a kernel entry", {"MESSAGE": "k", "PRIORITY": "3", "SYSLOG_FACILITY": "0",
                            "SYSLOG_IDENTIFIER": "kernel", "_PID": None}, None),
        ("a long entry", {"MESSAGE": long_text.decode()}, long_text),
        ("a zero byte", {"MESSAGE": list(b"before\0after")}, b"before\nafter"),
        ("two lines", {"MESSAGE": "first\nsecond\n"}, b"first\nsecond"),
    ]


def case_lines(args, scratch):
    """Each row's entry through the feeder, then the same in plain form."""
    host = os.uname().nodename.encode()
    expected = {
        "a short entry": [header() + b"hello  world\t!\n"],
        "no priority, facility, host, identifier or pid":
            [b"<14>%s %s comm_x: bare\n" % (STAMP.encode(), host)],
        "a kernel entry": [b"<3>%s hostA kernel: k\n" % STAMP.encode()],
    }
    problems = []
    for plain in (False, True):
        row_dir = os.path.join(scratch, "plain" if plain else "syslog")
        os.mkdir(row_dir)
        journal = Journal(row_dir)
        journal.add("older")
        address = toolkit.free_loopback_address()
        receiver = Receiver(args.receiver, row_dir, address)
        receiver.start()
        feeder = Feeder(args, row_dir, journal, address,
                        env={"JOURNAL_FEED_FORMAT": "message"} if plain else None)
        try:
            feeder.start()
            wait_for("the first start's cursor", lambda: feeder.cursor() is not None)
            got = {}
            for what, fields, _ in lines_rows():
                before = len(receiver.messages())
                end = journal.add(**fields)
                wait_for(f"{what}: the cursor past it", lambda: feeder.cursor() == end)
                wait_for(f"{what}: the receiver's output of it", receiver.drained)
                got[what] = receiver.messages()[before:]
        finally:
            feeder.stop()
            receiver.stop()
        for what, fields, text in lines_rows():
            message = fields["MESSAGE"]
            message = bytes(message) if isinstance(message, list) else message.encode()
            if plain:
                want = toolkit.expected_wire(message + b"\n").split(b"\0")[:-1]
                if got[what] != want:
                    problems.append(f"plain, {what}: {got[what]}, not {want}")
            elif what in expected:
                if got[what] != expected[what]:
                    problems.append(f"{what}: {got[what]}, not {expected[what]}")
            else:
                problems += check_cut(what, got[what], text)
    if problems:
        raise Failed("\n".join(problems))
    return f"{len(lines_rows())} entries as lines with their headers, and as plain text"


def check_cut(what, messages, text):
    """The problems of messages that must carry text, each with the header."""
    start = header()
    problems = []
    texts = []
    for message in messages:
        if not message.startswith(start) or not message.endswith(b"\n") or len(message) > 255:
            problems.append(f"{what}: a message of {len(message)} bytes: {message[:60]!r}...")
            continue
        piece = message[len(start):-1]
        try:
            piece.decode("utf-8")
        except UnicodeDecodeError:
            problems.append(f"{what}: a piece cut inside a character: {piece!r}")
        texts.append(piece)
    whole = b"\n".join(texts) if b"\n" in text else b"".join(texts)
    if whole != text:
        problems.append(f"{what}: the pieces make {whole!r}, not {text!r}")
    if b"\n" not in text and len(messages) < 2:
        problems.append(f"{what}: {len(messages)} message, not cut")
    return problems


CASES = {"cursor": case_cursor, "kills": case_kills, "quiet": case_quiet, "lines": case_lines}


def main():
    parser = argparse.ArgumentParser(description="The journal feeder's tests.")
    parser.add_argument("--feeder", required=True)
    parser.add_argument("--client", required=True)
    parser.add_argument("--receiver", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    args.feeder, args.client, args.receiver = (os.path.abspath(path) for path in
                                               (args.feeder, args.client, args.receiver))
    scratch = tempfile.mkdtemp(prefix="marrowcaster-feed.")
    try:
        print(f"{args.case}: {CASES[args.case](args, scratch)}")
    except Failed as why:
        print(f"FAILED: {args.case}: {why}", file=sys.stderr)
        return 1
    finally:
        os.chdir("/")
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
