#!/usr/bin/env python3
"""What the Python tests share, one of each: the wire model, the inputs, a
free loopback address, the way into namespaces of their own, the one
scriptable server and the one bounded runner of the client. The rig, the
namespace faults, the campaign, the cross check and the benchmark import
it; no other Python file opens a listening socket.

Run as a script it is the server alone, for a test whose server must live
in a network namespace of its own (the rig's, the campaign's):

usage: toolkit.py serve OUT [--address ADDRESS] [--rate BYTES] [--reset-after BYTES] [--greet] [--echo]
                            [--keep] [--reset-at-end] [--pause-after BYTES --pause SECONDS]
                            [--never-read SECONDS] [--flood BYTES] [--half-close]
                            [--talk SECONDS]

It listens on port 7701 of ADDRESS (every address of its host unless
given), prints "listening",
takes one connection, writes what arrives to OUT and ends at the end of
the stream or at a reset. SIGUSR1 makes it reset the connection at once
and end, as a server that aborts.
"""
import argparse
import dataclasses
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bounds  # noqa: E402	the program's bounds, from its one source

PORT = bounds.PORT
SKIP = 77	# a test's status when the machine cannot give it what it needs
MB = 1000 * 1000
CHUNK = 65536	# what a test's own reads take at once
# What the scripted server reads at once: a slow reader's small reads keep
# its kernel from growing the window past what it reads (a window grown to
# the whole stream would have it acknowledged before the reader's fault).
SERVED_CHUNK = 16384


# --- the wire model -------------------------------------------------------------

def expected_wire(data):
    """What marrowcaster must send for data: chunks end after a newline, at
    their 255th byte or at the end; a zero byte ends its message, and a
    chunk that does not end in one gets one."""
    wire = bytearray()
    in_chunk = 0
    message_open = False
    for byte in data:
        wire.append(byte)
        in_chunk += 1
        message_open = byte != 0
        if byte == 0x0A or in_chunk == 255:
            if message_open:
                wire.append(0)
            in_chunk = 0
            message_open = False
    if message_open:
        wire.append(0)
    return bytes(wire)


# --- inputs ---------------------------------------------------------------------

def lines(size, last_newline=True):
    """Lines of 0 to 600 bytes (long ones split into several messages),
    with carriage returns and zero bytes among them, up to size bytes; the
    same every time."""
    out = bytearray()
    i = 0
    while len(out) < size:
        out += bytes([97 + i % 26]) * (i * 37 % 600)
        if i % 13 == 0:
            out += b"\0zero"
        out += b"\r\n" if i % 7 == 0 else b"\n"
        i += 1
    if not last_newline:
        out += b"and no final newline"
    return bytes(out)


def random_line(r, zeros):
    """A line of 0 to 600 random bytes and its newline, drawn from the
    random.Random r, with zero bytes in it if zeros."""
    line = bytearray(r.randbytes(r.randint(0, 600)).replace(b"\n", b"a"))
    if not zeros:
        line = line.replace(b"\0", b"z")
    return line + b"\n"


# --- addresses ------------------------------------------------------------------

def _random_loopback_address():
    rng = random.SystemRandom()
    return "127.%d.%d.%d" % (rng.randint(1, 254), rng.randint(0, 255), rng.randint(1, 254))


_taken = set()
_taken_lock = threading.Lock()


def free_loopback_address(port=PORT):
    """An address in 127.0.0.0/8, picked at random, whose port nobody holds
    (a bind there succeeds) and that no caller in this process was given
    before, for a server of another process (a Server picks its own);
    exits when there is none."""
    for _ in range(1000):
        address = _random_loopback_address()
        with _taken_lock:
            if address in _taken:
                continue
            probe = socket.socket()
            try:
                probe.bind((address, port))
            except OSError:
                continue
            finally:
                probe.close()
            _taken.add(address)
            return address
    sys.exit(f"no free address in 127.0.0.0/8 for port {port}")


# --- namespaces -----------------------------------------------------------------

def skip(who, why):
    """Ends the test as skipped (status 77), saying why."""
    print(f"{who}: skipped: {why}", flush=True)
    sys.exit(SKIP)


_INSIDE = "MARROWCASTER_TEST_INSIDE"
_PACKAGES = {"ip": "iproute2", "nft": "nftables", "ss": "iproute2", "vde_switch": "vde-switch",
             "wirefilter": "vde-wirefilter"}


def enter_namespaces(who, tools, network):
    """Re-runs this script in a mount namespace of its own with private
    propagation, and a network namespace of its own where network (a plain
    user gets a user namespace to hold them); returns only inside them.
    Skips, saying the real cause, when a tool is missing or the machine
    gives no such namespaces."""
    if os.environ.get(_INSIDE):
        return
    # A plain user's PATH on Debian has no sbin, where nft and ip live.
    os.environ["PATH"] = os.pathsep.join(
        [os.environ.get("PATH", "")] + [d for d in ("/usr/sbin", "/sbin")
                                        if d not in os.environ.get("PATH", "").split(os.pathsep)])
    missing = [tool for tool in ("unshare", *tools) if shutil.which(tool) is None]
    if missing:
        skip(who, f"missing {', '.join(missing)} (tools/need.sh "
             + " ".join(sorted({_PACKAGES.get(tool, 'util-linux') for tool in missing})) + ")")
    unshare = ["unshare", "--mount", "--propagation", "private"] + (["--net"] if network else [])
    # Root needs no user namespace, and in a chroot it would get none.
    if os.geteuid() != 0:
        unshare.append("--map-root-user")
    probe = subprocess.run(unshare + ["true"], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
    if probe.returncode != 0:
        skip(who, "this machine gives no private mount" + (" and network" if network else "")
             + " namespace to " + ("root" if os.geteuid() == 0 else "an unprivileged user")
             + ": " + probe.stdout.strip())
    os.environ[_INSIDE] = "1"
    os.execvp("unshare", unshare + [sys.executable, *sys.argv])


def bind_over(scratch, path, text):
    """Mounts a file holding text over path, in this mount namespace only."""
    private = os.path.join(scratch, os.path.basename(path))
    with open(private, "w") as f:
        f.write(text)
    subprocess.run(["mount", "--bind", private, os.path.realpath(path)], check=True)


def private_hosts(scratch, hosts):
    """Makes host lookups here read only a hosts file of hosts
    ({name: address}) and localhost, never a name server."""
    bind_over(scratch, "/etc/hosts", "127.0.0.1 localhost\n"
              + "".join(f"{address} {name}\n" for name, address in hosts.items()))
    bind_over(scratch, "/etc/nsswitch.conf", "hosts: files\n")


def private_resolver(scratch, names):
    """Makes host lookups here ask only a name server of our own on
    127.0.0.1 (the namespace's loopback must be up), which answers each
    name of names with the RCODE given and no address, and a name it does
    not list not at all, so that the resolver times out."""
    bind_over(scratch, "/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
    bind_over(scratch, "/etc/nsswitch.conf", "hosts: dns\n")
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 53))
    threading.Thread(target=_serve_names, args=(sock, names), daemon=True).start()


def _serve_names(sock, names):
    """Answers every query for a name in names with its RCODE."""
    while True:
        query, peer = sock.recvfrom(512)
        labels, i = [], 12
        while i < len(query) and query[i] != 0:
            labels.append(query[i + 1:i + 1 + query[i]].decode("ascii", "replace"))
            i += 1 + query[i]
        rcode = names.get(".".join(labels).lower())
        if rcode is None:
            continue
        flags = 0x8180 | rcode	# response, recursion desired and available
        header = query[:2] + struct.pack(">HHHHH", flags, 1, 0, 0, 0)
        sock.sendto(header + query[12:i + 5], peer)


# --- the server -----------------------------------------------------------------

@dataclasses.dataclass
class Behaviour:
    """What the server does with a connection. By default it reads to the
    end of the stream and closes."""
    greet: bool = False	# sends a line on accepting
    half_close: bool = False	# ends its own direction on accepting, reads on
    flood: int = 0	# sends this many bytes before it reads anything
    echo: bool = False	# sends back every byte it reads
    talk: float = 0	# sends a byte every this many seconds while it reads
    rate: int = 0	# reads at most this many bytes a second
    pause_after: int = -1	# once this many bytes have come, stops reading
    pause: float = 0	# for this long
    never_read: float = 0	# reads nothing this long, takes what is there, resets
    reset_after: int = 0	# resets once this many bytes have come
    reset_at_end: bool = False	# resets as soon as it has read the end
    keep: bool = False	# keeps the connection after the end, until closed


HELLO = b"hello\n"


class Server:
    """A listening socket on port of address that takes connections one at
    a time; with no address given, of one picked at random in 127.0.0.0/8
    that its bind proves its own. A restartable server binds with
    SO_REUSEADDR, as a real server that is started again does. A test
    drives it step by step (accept, read_exactly, read_to_end), or hands it
    a Behaviour for one connection (serve) or for each in turn (start).
    received is what the current connection brought."""

    def __init__(self, address=None, port=PORT, rcvbuf=0, backlog=1, restartable=False):
        for _ in range(1000):
            self.sock = socket.socket()
            if restartable:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if rcvbuf:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            self.address = address or _random_loopback_address()
            try:
                self.sock.bind((self.address, port))
                break
            except OSError:
                self.sock.close()
                if address:
                    raise
        else:
            sys.exit(f"no free address in 127.0.0.0/8 for port {port}")
        self.sock.listen(backlog)
        self.conn = None
        self.received = bytearray()
        self.streams = []	# what each connection brought, once it ended
        self.kept = None
        self.thread = None

    def accept(self, timeout=20):
        self.sock.settimeout(timeout)
        self.conn, _ = self.sock.accept()
        self.conn.settimeout(None)
        self.received = bytearray()

    def read_exactly(self, size, timeout=20):
        """Reads until received holds size bytes or the stream ends."""
        self.conn.settimeout(timeout)
        while len(self.received) < size:
            got = self.conn.recv(CHUNK)
            if not got:
                break
            self.received += got

    def read_to_end(self, timeout=60):
        """Reads until the stream ends, fails or stays silent timeout s."""
        self.conn.settimeout(timeout)
        try:
            while got := self.conn.recv(CHUNK):
                self.received += got
        except OSError:
            pass

    def serve(self, how, out_path=None):
        """Accepts one connection and deals with it as how says; writes what
        arrives to a file out_path too, as it arrives, made once the
        connection is there. Ends at the end of the stream or at a reset; a
        connection kept is left in self.kept until the next one comes."""
        self.accept(timeout=None)
        if self.kept is not None:
            self.kept.close()
            self.kept = None
        if out_path is None:
            self._serve(how, None)
            return
        with open(out_path, "wb", buffering=0) as out:
            self._serve(how, out)

    def _serve(self, how, out):
        conn = self.conn
        if how.half_close:
            conn.shutdown(socket.SHUT_WR)
        if how.greet:
            conn.sendall(HELLO)
        if how.flood:
            conn.sendall(b"f" * how.flood)
        if how.never_read:
            time.sleep(how.never_read)
            self._drain(out)
            reset(conn)
            conn.close()
            return
        if how.talk:
            threading.Thread(target=self._talk, args=(conn, how.talk), daemon=True).start()
        start = time.monotonic()
        paused = False
        while True:
            if not paused and 0 <= how.pause_after <= len(self.received):
                time.sleep(how.pause)
                paused = True
                start += how.pause
            if how.rate:
                # Keep to the rate: wait until it allows the next chunk.
                due = start + len(self.received) / how.rate
                time.sleep(max(0.0, due - time.monotonic()))
            try:
                data = conn.recv(SERVED_CHUNK)
            except OSError as error:
                print(f"server: {error}", file=sys.stderr, flush=True)
                self.streams.append(bytes(self.received) + b"<reset>")
                conn.close()
                return
            if not data:
                break
            self._took(data, out)
            if how.echo:
                conn.sendall(data)
            if how.reset_after and len(self.received) >= how.reset_after:
                reset(conn)
                break
        self.streams.append(bytes(self.received))
        if how.keep:
            self.kept = conn
            return
        if how.reset_at_end:
            reset(conn)
        conn.close()

    def start(self, how):
        """Serves connection after connection in a thread of its own, as
        how says; returns the server."""
        def loop():
            while True:
                try:
                    self.serve(how)
                except OSError:
                    return	# closed under it
        self.thread = threading.Thread(target=loop, daemon=True)
        self.thread.start()
        return self

    def stream(self, number, timeout=2):
        """What connection number (from 0) brought, once it has ended, or
        None after timeout seconds."""
        deadline = time.monotonic() + timeout
        while len(self.streams) <= number:
            if time.monotonic() > deadline:
                return None
            time.sleep(0.001)
        return self.streams[number]

    def close(self):
        # A shutdown wakes an accept that a thread waits in; a close alone
        # would leave the socket listening under it.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        if self.thread:
            self.thread.join()
        self.sock.close()
        if self.kept is not None:
            self.kept.close()

    def _took(self, data, out):
        self.received += data
        if out:
            out.write(data)

    def _drain(self, out):
        """Takes what the host holds for the connection, without waiting."""
        self.conn.setblocking(False)
        try:
            while data := self.conn.recv(CHUNK):
                self._took(data, out)
        except OSError:
            pass

    @staticmethod
    def _talk(conn, gap):
        try:
            while True:
                time.sleep(gap)
                conn.send(b".")
        except OSError:
            pass


def reset(conn):
    """Makes the close of conn a reset."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def serve_command(received_path, how, address=None):
    """The command that runs the server alone (toolkit.py serve) with the
    behaviour how, writing what arrives to received_path."""
    args = [sys.executable, os.path.abspath(__file__), "serve", received_path]
    if address:
        args += ["--address", address]
    for field in dataclasses.fields(Behaviour):
        value, default = getattr(how, field.name), field.default
        if value == default:
            continue
        option = "--" + field.name.replace("_", "-")
        args += [option] if value is True else [option, str(value)]
    return args


def serve_main(argv):
    parser = argparse.ArgumentParser(prog="toolkit.py serve")
    parser.add_argument("out")
    parser.add_argument("--address", default="0.0.0.0")
    for field in dataclasses.fields(Behaviour):
        option = "--" + field.name.replace("_", "-")
        if field.type is bool:
            parser.add_argument(option, action="store_true")
        else:
            parser.add_argument(option, type=field.type, default=field.default)
    args = vars(parser.parse_args(argv))
    out_path = args.pop("out")
    server = Server(args.pop("address"), restartable=True)
    print("listening", flush=True)

    def abort(signum, frame):
        if server.conn is not None:
            reset(server.conn)
            server.conn.close()
        os._exit(0)
    signal.signal(signal.SIGUSR1, abort)
    how = Behaviour(**args)
    server.serve(how, out_path)
    if how.keep:
        time.sleep(3600)


# --- the client -----------------------------------------------------------------

@dataclasses.dataclass
class Outcome:
    status: object	# the exit status (negative: the signal), None when killed at its bound
    err: str	# what it wrote to standard error
    seconds: float	# from its start to its end, on the monotonic clock
    cpu: float	# its user and system time, in seconds
    blocked_in: str = ""	# when killed: the system call it sat in
    received: bytes = None	# what the server got, where run_client was given it


class DiagnosticError(AssertionError):
    """A run whose standard error is not what its status says; outcome is
    the run's Outcome all the same."""

    def __init__(self, problem, outcome):
        super().__init__(problem)
        self.outcome = outcome


def one_diagnostic(status, err):
    """What is wrong with err, the standard error of a run that ended with
    status (negative: the signal): after status 1 it is exactly one line,
    the usage text or a diagnostic that begins "marrowcaster: "; after
    status 0, nothing; after a signal, nothing or that one line (a signal
    may end the run as it ends at its failure); any other status is wrong.
    Empty when nothing is."""
    one_line = err.endswith("\n") and err.count("\n") == 1 and (
        err.startswith("marrowcaster: ") or err == "usage: marrowcaster host\n")
    if status == 0 and err:
        return f"stderr after status 0: {err!r}"
    if status < 0 and err and not one_line:
        return f"stderr after signal {-status}: {err!r}"
    if status not in (0, 1) and status > 0:
        return f"status {status}, stderr {err!r}"
    if status == 1 and not one_line:
        return f"status 1 without exactly one diagnostic: {err!r}"
    return ""


class Client:
    """One run of the client, started at once: command is the client and
    its host (behind whatever enters a namespace), its input a pipe unless
    stdin is a file to read. Its wait holds standard error to the status
    (one_diagnostic), raising DiagnosticError, unless own_stderr says that
    the caller judges it (a wrapper's output, a signal's report)."""

    def __init__(self, command, stdin=None, env=None, own_stderr=False):
        self.own_stderr = own_stderr
        self.start = time.monotonic()
        self.process = subprocess.Popen(command, stdin=stdin or subprocess.PIPE,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        self.pid = self.process.pid
        self.status = None	# set once it has ended

    def write(self, data):
        """Writes data to its input; False when the client ended first."""
        try:
            self.process.stdin.write(data)
            self.process.stdin.flush()
            return True
        except (BrokenPipeError, ValueError):
            return False

    def close_input(self):
        try:
            if self.process.stdin and not self.process.stdin.closed:
                self.process.stdin.close()
        except BrokenPipeError:
            pass

    def feed(self, data):
        """Writes data and ends the input, in a thread; the thread."""
        def feeding():
            self.write(data)
            self.close_input()
        feeder = threading.Thread(target=feeding)
        feeder.start()
        return feeder

    def running(self):
        """False once the client has ended, whether or not it was waited
        for; it is left for wait to reap."""
        if self.status is not None:
            return False
        try:
            return os.waitid(os.P_PID, self.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None
        except ChildProcessError:
            return False

    def wait(self, bound, moving=None, stop=None):
        """Waits for the client and returns its Outcome; kills it once it
        has been waited for bound seconds, or once moving() (the progress it makes, if
        given) has stood still for bound seconds, or once the event stop is
        set."""
        killer = threading.Thread(target=self._kill_when_due, args=(bound, moving, stop),
                                  daemon=True)
        self.blocked_in = ""
        self.killed = False
        self.reaped = threading.Event()
        killer.start()
        # wait4, not Popen.wait: the client's CPU time comes with its status.
        _, status, usage = os.wait4(self.pid, 0)
        seconds = time.monotonic() - self.start
        self.status = os.waitstatus_to_exitcode(status)
        self.reaped.set()
        self.process.returncode = self.status
        killer.join()
        self.close_input()
        err = self.process.stderr.read().decode(errors="replace")
        self.process.stderr.close()
        outcome = Outcome(None if self.killed else self.status, err, seconds,
                          usage.ru_utime + usage.ru_stime, self.blocked_in)
        problem = one_diagnostic(self.status, err)
        if problem and not self.killed and not self.own_stderr:
            raise DiagnosticError(problem, outcome)
        return outcome

    def _kill_when_due(self, bound, moving, stop):
        progress, moved = (moving() if moving else None), time.monotonic()
        since = moved
        while not self.reaped.is_set():
            if stop is not None and stop.is_set():
                break
            now = time.monotonic()
            if moving:
                seen = moving()
                if seen != progress:
                    progress, moved = seen, now
                since = moved
            if now - since >= bound:
                break
            self.reaped.wait(0.05)
        if not self.reaped.is_set():
            self.blocked_in = blocked_in(self.pid)
            self.killed = True
            try:
                # Not Popen.kill: its poll could reap the client before wait4.
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def run_client(command, data, bound, env=None, server=None, own_stderr=False):
    """Runs the client on data as its whole input, bounded; its Outcome,
    with what the started Server server got from it (None when its stream
    has not ended bound seconds after the client)."""
    number = len(server.streams) if server else 0
    client = Client(command, env=env, own_stderr=own_stderr)
    feeder = client.feed(data)
    outcome = client.wait(bound)
    feeder.join()
    if server:
        outcome.received = server.stream(number, timeout=bound)
    return outcome


def blocked_in(pid):
    """The system call the process sits in, by name where it is one the
    client makes, else its number."""
    names = {"0": "read", "44": "sendto", "271": "ppoll", "7": "poll"}	# x86_64
    try:
        with open(f"/proc/{pid}/syscall") as f:
            number = f.read().split()[0]
    except (OSError, IndexError):
        return "?"
    return names.get(number, number)


if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] != "serve":
        sys.exit(__doc__.split("\n\n")[2])
    serve_main(sys.argv[2:])
