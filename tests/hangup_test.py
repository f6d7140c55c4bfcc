#!/usr/bin/env python3
"""A controlling terminal's hang-up, made real: marrowcaster idle on a
pseudo-terminal, connected and waiting for input, from each place it is
run from, and then the terminal's master side is closed, as when a
terminal window, tmux or an ssh connection goes away (or the shell is
sent SIGHUP, or exits). Each row says how the run may end: killed by
SIGHUP, failed reading its input (status 1 and the read diagnostic), or
not ended at all (it relays a line that comes after, and ends at the end
of its input with status 0). The program changes no signal disposition:
these are the terminal's, the shell's and nohup's doings.

A job that reads the terminal races: the hang-up wakes its read, which
fails, and a moment later the shell, or the kernel once the shell has
ended, sends its process group SIGHUP. The read nearly always wins; on a
busy machine the signal does, now and then. So does bash itself, on
other input: the hang-up wakes bash's read of the terminal too, and now
and then bash ends at its failed read before it passes SIGHUP on. Those
rows take either, and say how often each came.

usage: tests/hangup_test.py --binary PATH [--runs N] [--row NAME]
       tests/hangup_test.py record OUT COMMAND...
(record runs COMMAND, its standard error to OUT.err, and writes its pid to
OUT.pid and then how it ended to OUT, itself deaf to SIGHUP: the shell's
stand-in for a status that the shell, ended by the hang-up, cannot tell.)
Exits 77 where the machine gives no pseudo-terminal or no bash.
"""
import argparse
import errno
import fcntl
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import toolkit  # noqa: E402	the server and the system call a process sits in

BOUND = 20	# seconds: a step that has not happened by then has failed
SIGHUP = "killed by SIGHUP"
EIO = "marrowcaster: read: Input/output error, status 1"
EBADF = "marrowcaster: read: Bad file descriptor, status 1"
RUNS_ON = "runs on, then ends with its input, status 0"
RACE = (EIO, SIGHUP)


def record_main(argv):
    out, command = argv[0], argv[1:]
    try:
        with open(out + ".err", "wb") as err:
            process = subprocess.Popen(command, stderr=err)
        # Deaf, once the command runs, to what the hang-up sends: SIGHUP,
        # and the SIGTTIN of a background read of the terminal that would
        # stop the whole job (the command stops all the same, and the shell
        # or the kernel then ends it, as it would without this stand-in).
        for number in (signal.SIGHUP, signal.SIGTTIN, signal.SIGTTOU, signal.SIGTSTP):
            signal.signal(number, signal.SIG_IGN)
        write_atomically(out + ".pid", str(process.pid))
        status = process.wait()
        write_atomically(out, f"signal {-status}" if status < 0 else f"exit {status}")
    except Exception as error:
        write_atomically(out, f"recorder failed: {error!r}")


def write_atomically(path, text):
    with open(path + ".new", "w") as f:
        f.write(text)
    os.rename(path + ".new", path)


# (name, how marrowcaster is started, its input, what ends the terminal,
# the outcomes it may have). How: "leader" is marrowcaster itself as the terminal's
# session leader, as a terminal window, tmux or sshd runs a command;
# "sh -c" a non-interactive shell that runs it and then more; "bash" an
# interactive bash's job; "login bash" one of a login shell with huponexit
# set. The {} in it is the command that runs marrowcaster. The end:
# "hang-up" closes the master side; "SIGHUP to the shell" sends it that
# and hangs up once it has ended; "exit" types exit, then hangs up.
ROWS = [
    # The kernel signals the session leader as it hangs the terminal up
    # (__tty_hangup: the files' operations swapped for the hung-up ones,
    # then tty_signal_session_leader's SIGHUP, then tty_ldisc_hangup's
    # wake-up of readers), but the master's close (pty_close) has already
    # marked the other side closed and woken its readers and pollers before
    # it calls that. A closer held up between the two (waiting for
    # devpts_mutex, which every pseudo-terminal's opening and closing takes,
    # or preempted) lets the woken wait return and the read fail with EIO,
    # and the run end at its diagnostic, before the signal is sent. The
    # signal nearly always wins.
    ("session leader", "leader", "terminal", "hang-up", RACE),
    ("sh -c, then more", "sh -c", "terminal", "hang-up", RACE),
    ("bash, foreground", "bash", "terminal", "hang-up", RACE),
    ("bash, background", "bash &", "terminal", "hang-up", RACE),
    # bash passes the SIGHUP on, unless its own read of the terminal, which
    # the hang-up wakes first, ends it first.
    ("bash, background, input a pipe", "bash &", "pipe", "hang-up", (SIGHUP, RUNS_ON)),
    ("bash sent SIGHUP, foreground", "bash", "terminal", "SIGHUP to the shell", (SIGHUP,)),
    ("bash exits, background, input a pipe", "bash &", "pipe", "exit", (RUNS_ON,)),
    ("huponexit, bash exits, background, input a pipe", "login bash &", "pipe", "exit",
     (SIGHUP,)),
    # nohup gives a terminal's reader an unreadable input in its place.
    ("nohup, foreground", "bash nohup", "terminal", "hang-up", (EBADF,)),
    ("nohup, background, input a pipe", "bash nohup &", "pipe", "hang-up", (RUNS_ON,)),
]


class Terminal:
    """A pseudo-terminal and the session on it: its master side, the
    session leader's pid, and the output read so far."""

    def __init__(self, command, err_path, cwd):
        self.master, slave = os.openpty()
        self.output = bytearray()
        self.leader = os.fork()
        if self.leader == 0:
            try:
                os.setsid()
                fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
                for fd in (0, 1):
                    os.dup2(slave, fd)
                err = os.open(err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC) if err_path else slave
                os.dup2(err, 2)
                os.closerange(3, 1024)
                os.chdir(cwd)
                # Python ignores SIGPIPE; the programs it starts must not.
                signal.signal(signal.SIGPIPE, signal.SIG_DFL)
                os.execvpe(command[0], command,
                           {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": cwd,
                            "PS1": "$ ", "TERM": "dumb"})
            finally:
                os._exit(127)
        os.close(slave)
        self.status = None

    def type(self, text):
        os.write(self.master, text.encode())

    def pump(self, seconds):
        """Reads what the session writes for up to seconds."""
        deadline = time.monotonic() + seconds
        while self.master is not None:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            ready, _, _ = select.select([self.master], [], [], left)
            if not ready:
                return
            try:
                got = os.read(self.master, 4096)
            except OSError as error:
                if error.errno != errno.EIO:
                    raise
                got = b""
            if not got:
                return
            self.output += got

    def hang_up(self):
        os.close(self.master)
        self.master = None

    def leader_ended(self):
        if self.status is None:
            pid, status = os.waitpid(self.leader, os.WNOHANG)
            if pid:
                self.status = status
        return self.status is not None

    def wait_leader(self, seconds):
        deadline = time.monotonic() + seconds
        while not self.leader_ended() and time.monotonic() < deadline:
            self.pump(0.01) if self.master is not None else time.sleep(0.01)
        return self.status is not None

    def close(self):
        if not self.leader_ended():
            os.kill(self.leader, signal.SIGKILL)
            os.waitpid(self.leader, 0)
        if self.master is not None:
            os.close(self.master)


def until(condition, terminal, seconds=BOUND):
    """Waits for condition(), reading the terminal meanwhile; its result."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        if terminal.master is not None:
            terminal.pump(0.005)
        else:
            time.sleep(0.005)
    return condition()


def read_file(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:	# not there, or a process's file as it ends
        return None


def describe(status_text, err, nohup=False):
    """The outcome, in the rows' words, of a status ("signal N" or "exit N")
    and what the program wrote to standard error (behind nohup, what nohup
    says of itself aside), or a problem when that is not what the status
    says (toolkit.one_diagnostic)."""
    if status_text.startswith("recorder failed"):
        return "problem: " + status_text
    kind, number = status_text.split()
    if nohup:
        err = "".join(line for line in err.splitlines(True) if not line.startswith("nohup: "))
    problem = toolkit.one_diagnostic(-int(number) if kind == "signal" else int(number), err)
    if problem:
        return "problem: " + problem
    if kind == "signal":
        return f"killed by {signal.Signals(int(number)).name}"
    return ", ".join(err.splitlines() + [f"status {number}"])


def run_row(row, binary, scratch):
    """The outcome of one run of the row, or a problem (starting with
    "problem:")."""
    name, how, source, end, _ = row
    server = toolkit.Server().start(toolkit.Behaviour())
    out = os.path.join(scratch, "run")
    for suffix in ("", ".pid", ".err"):
        if os.path.exists(out + suffix):
            os.remove(out + suffix)
    fifo = os.path.join(scratch, "input")
    if os.path.exists(fifo):
        os.remove(fifo)
    os.mkfifo(fifo)
    writer = os.open(fifo, os.O_RDWR) if source == "pipe" else None
    program = [binary, server.address]
    terminal = None
    recorder = None
    try:
        if how == "leader":
            terminal = Terminal(program, out + ".err", scratch)
            pid = terminal.leader
        elif how == "sh -c":
            terminal = Terminal(["sh", "-c", '"$0" "$@"; echo ended', *recorded(out, program)],
                                None, scratch)
        else:
            shell = ["bash", "--login", "--noprofile", "-i"] if "login" in how else \
                ["bash", "--norc", "--noprofile", "-i"]
            terminal = Terminal(shell, None, scratch)
            if "login" in how:
                terminal.type("shopt -s huponexit\n")
            command = " ".join(recorded(out, (["nohup"] if "nohup" in how else []) + program))
            if source == "pipe":
                command += f" <{fifo}"
            terminal.type(command + (" &\n" if how.endswith("&") else "\n"))
        if how != "leader":
            if not until(lambda: read_file(out + ".pid") is not None, terminal):
                return f"problem: not started: {terminal.output.decode(errors='replace')!r}"
            pid = int(read_file(out + ".pid"))
            stat = read_file(f"/proc/{pid}/stat")
            recorder = int(stat.rsplit(")", 1)[1].split()[1]) if stat else None
        # nohup's input fails at once; the others wait for input,
        # connected.
        if "nohup" in how and source == "terminal":
            until(lambda: read_file(out) is not None, terminal)
        elif not until(lambda: toolkit.blocked_in(pid) == "ppoll", terminal):
            return f"problem: not waiting for input: in {toolkit.blocked_in(pid)}"
        if end == "SIGHUP to the shell":
            os.kill(terminal.leader, signal.SIGHUP)
            terminal.wait_leader(BOUND)
        elif end == "exit":
            terminal.type("exit\n")
            if not terminal.wait_leader(BOUND):
                return "problem: the shell did not exit"
        terminal.hang_up()
        if how == "leader":
            _, status = os.waitpid(pid, 0)
            terminal.status = status
            code = os.waitstatus_to_exitcode(status)
            write_atomically(out, f"signal {-code}" if code < 0 else f"exit {code}")
        else:
            terminal.wait_leader(BOUND)
        if source == "pipe":
            # Still running once the shell has ended: then it relays a line
            # more and ends with its input.
            if read_file(out) is None:
                os.write(writer, b"after\n")
                os.close(writer)
                writer = None
        if not until(lambda: read_file(out) is not None, terminal):
            return (f"problem: still running, in state {process_state(pid)}, its recorder"
                    f" in {process_state(recorder)}")
        outcome = describe(read_file(out), read_file(out + ".err") or "", "nohup" in how)
        if outcome == "status 0":
            got = server.stream(0, timeout=BOUND)
            return RUNS_ON if got == b"after\n\0" else f"problem: status 0, the server got {got!r}"
        return outcome
    finally:
        if writer is not None:
            os.close(writer)
        if terminal is not None:
            terminal.close()
        server.close()


def process_state(pid):
    """The state letter of process pid (S asleep, T stopped, Z ended)."""
    stat = read_file(f"/proc/{pid}/stat")
    return stat.rsplit(")", 1)[1].split()[0] if stat else "gone"


def recorded(out, command):
    return [sys.executable, os.path.abspath(__file__), "record", out, *command]


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "record":
        record_main(sys.argv[2:])
        return
    parser = argparse.ArgumentParser(description="Tests a terminal's hang-up.")
    parser.add_argument("--binary", required=True)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--row")
    args = parser.parse_args()
    if shutil.which("bash") is None:
        toolkit.skip("hangup_test", "no bash to run the shells' rows")
    try:
        os.close(os.openpty()[0])
    except OSError as error:
        toolkit.skip("hangup_test", f"no pseudo-terminal: {error}")
    binary = os.path.abspath(args.binary)
    failed = False
    with tempfile.TemporaryDirectory() as scratch:
        for row in ROWS:
            if args.row and args.row != row[0]:
                continue
            seen = {}
            for _ in range(args.runs):
                outcome = run_row(row, binary, scratch)
                seen[outcome] = seen.get(outcome, 0) + 1
            good = set(seen) <= set(row[4])
            failed |= not good
            print(f"{'ok  ' if good else 'FAIL'} {row[0]}: " +
                  "; ".join(f"{outcome} ({count})" for outcome, count in seen.items())
                  + ("" if good else f"; wanted {' or '.join(row[4])}"), flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
