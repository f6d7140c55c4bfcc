#!/usr/bin/env python3
"""The tool scripts as a user meets them. tools/receive.sh: each bad use,
--help, commands that never connect (they must end within a few seconds,
not wait for a connection for ever), commands that connect and end well or
badly (what arrived is printed all the same), a stream faster than the
receiver prints (every message printed before it exits), and a receiver
that cannot listen or exits without listening (its message, status 1).
tools/need.sh as a plain user with fakes of sudo, apt-get, dpkg-query and
id: each option, each way to root (root itself, sudo without a password,
sudo asking on a terminal) with the packages it installs, and the su line,
listing every missing package once, where there is none.
tools/skip-reasons.sh on a ctest run of a small project whose tests skip
as the suite's do: each reason, a skip that gives none, and no word when
nothing skipped.

usage: tests/tools_test.py --receiver PATH --binary PATH
Exits 77 when the machine cannot run need.sh as a plain user (root with
no setpriv).
"""
import argparse
import fcntl
import os
import pwd
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import termios

import bounds

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RECEIVE = os.path.join(ROOT, "tools", "receive.sh")
NEED = os.path.join(ROOT, "tools", "need.sh")
BOUND = 5	# seconds: a run of either script that takes longer has hung
SKIP = 77
USAGE = "usage: tools/receive.sh [-a ADDRESS] COMMAND [ARGUMENT ...]\n"
MISSING = "marrowcaster-surely-no-such-package"


def run(command, env=None, stdin=b""):
    """(status, stdout, stderr) of command, or None when it did not end
    within BOUND; then its whole process group is killed."""
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env, start_new_session=True)
    try:
        out, err = process.communicate(stdin, timeout=BOUND)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        return None
    return process.returncode, out.decode(errors="replace"), err.decode(errors="replace")


# (what the row shows, arguments, standard input, status, stdout, stderr);
# a {} in stdout stands for the address the receiver picked, and a
# stderr of None is not checked.
def receive_rows(binary):
    bad = [[], ["-a"], ["-a", "127.0.0.9"], ["-a", "", "true"], ["-a", "--help", "true"],
           ["-a", "-1", "true"], ["-1", "true"], ["--help", "true"], ["--bogus"], ["-"]]
    rows = [(f"bad use {' '.join(args) or '(nothing)'!r}", args, b"", 2, "", USAGE)
            for args in bad]
    return rows + [
        ("--help", ["--help"], b"", 0, USAGE, ""),
        ("a command that never connects", ["true"], b"", 0, "", ""),
        ("a command that never connects, told the address", ["echo", "{}"], b"", 0,
         "{}\n", ""),
        ("a command that fails without connecting", ["false"], b"", 1, "", ""),
        ("a command's own status", ["sh", "-c", "exit 3"], b"", 3, "", ""),
        ("marrowcaster itself", [binary, "{}"], b"one\ntwo", 0, "one\\n\ntwo\n", ""),
        # What arrived is printed when the command fails too, and what the
        # receiver said after it listened is passed on.
        ("a command that sends, then fails",
         ["bash", "-c", rf'printf "x\0y" >"/dev/tcp/$0/{bounds.PORT}"; exit 5', "{}"], b"", 5,
         "x\ny\n", "receiver: the connection ended inside a message\n"),
    ]


# Receivers that never listen: (what the row shows, the receiver's script,
# what receive.sh must say).
NOT_LISTENING = [
    ("a receiver that exits without a word", "exit 0\n", "receiver: exited without listening\n"),
    ("a receiver that fails", 'echo "receiver: socket: Too many open files" >&2\nexit 1\n',
     "receiver: socket: Too many open files\n"),
]


def check_receive(receiver, binary):
    """The problems of receive.sh's rows."""
    env = dict(os.environ, RECEIVER=receiver)
    problems = []
    for name, args, stdin, status, out, err in receive_rows(binary):
        result = run([RECEIVE, *args], env, stdin)
        if result is None:
            problems.append(f"{name}: still running after {BOUND} s")
            continue
        got_status, got_out, got_err = result
        if "{}" in out:
            address = got_out.strip()
            if not address.startswith("127.") or address.count(".") != 3:
                problems.append(f"{name}: printed {got_out!r}, not a loopback address")
            out = out.replace("{}", address)
        if (got_status, got_out) != (status, out) or (err is not None and got_err != err):
            if len(got_out) + len(out) > 400:
                got_out = f"{got_out.count(chr(10))} lines"
                out = f"{out.count(chr(10))} lines"
            problems.append(f"{name}: status {got_status}, stdout {got_out!r}, stderr {got_err!r};"
                            f" wanted {status}, {out!r}, {err!r}")
    with tempfile.TemporaryDirectory() as scratch:
        rows = NOT_LISTENING[:]
        for index, (name, body, said) in enumerate(rows):
            fake = os.path.join(scratch, f"receiver-{index}")
            with open(fake, "w") as f:
                f.write("#!/bin/sh\n" + body)
            os.chmod(fake, 0o755)
            result = run([RECEIVE, "true"], dict(os.environ, RECEIVER=fake))
            if result != (1, "", said):
                problems.append(f"{name}: {result}; wanted status 1 and {said!r}")
        # A receiver that prints what it got a while after the stream
        # ended: all of it is printed all the same.
        slow = os.path.join(scratch, "slow-receiver")
        with open(slow, "w") as f:
            f.write(f'#!/bin/sh\n"{receiver}" "$@" | {{ sleep 0.5; cat; }}\n')
        os.chmod(slow, 0o755)
        lines = "".join(f"line {i}\n" for i in range(1000))
        result = run([RECEIVE, binary, "{}"], dict(os.environ, RECEIVER=slow), lines.encode())
        printed = lines.replace("\n", "\\n\n")
        if result is None or result[:2] != (0, printed):
            problems.append("a receiver slower than the stream: "
                            + ("still running" if result is None else
                               f"status {result[0]}, {result[1].count(chr(10))} lines of 1000"))
        # The real receiver, on an address whose port this test holds.
        with socket_on_free_address() as (held, address):
            result = run([RECEIVE, "-a", address, "true"], env)
            said = "receiver: bind: Address already in use\n"
            if result != (1, "", said):
                problems.append(f"a receiver on an address taken: {result}; wanted status 1 and"
                                f" {said!r}")
    return problems


class socket_on_free_address:
    """A socket bound to the port on a free address in 127.0.0.0/8, and
    that address."""

    def __enter__(self):
        import random
        import socket
        for _ in range(1000):
            address = f"127.{random.randint(0, 255)}.{random.randint(0, 255)}.{random.randint(1, 254)}"
            held = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                held.bind((address, bounds.PORT))
                held.listen(1)
            except OSError:
                held.close()
                continue
            self.held = held
            return held, address
        sys.exit(f"no free address in 127.0.0.0/8 for port {bounds.PORT}")

    def __exit__(self, *exception):
        self.held.close()


# Fakes of the commands need.sh runs, each logging how it was called to
# $LOG. sudo in four kinds: one that works without a password, one that
# asks for a password (given on the terminal, where there is one), one
# that refuses (a user not in sudoers), and none at all.
FAKE_SUDO = {
    "works": 'echo "sudo $*" >>"$LOG"\nexit 0\n',
    "asks": 'echo "sudo $*" >>"$LOG"\n'
            '[ "$1" != -n ] || { echo "sudo: a password is required" >&2; exit 1; }\n'
            'exec </dev/tty || exit 1\nexit 0\n',
    "refuses": 'echo "sudo $*" >>"$LOG"\necho "sudo: a password is required" >&2\nexit 1\n',
}
FAKES = {
    "apt-get": 'echo "DEBIAN_FRONTEND=$DEBIAN_FRONTEND apt-get $*" >>"$LOG"\n'
               'case $* in install*) echo "debconf: delaying package configuration, since'
               ' apt-utils is not installed" >&2 ;; esac\nexit 0\n',
    # Everything is missing but make.
    "dpkg-query": '[ "$4" = make ] && printf "install ok installed"\n[ "$4" = make ]\n',
    # id -u as root, or as the plain user that runs it.
    "id": '[ -n "$FAKE_ROOT" ] && echo 0 || exec "$REAL_ID" "$@"\n',
}
NEED_USAGE = "usage: tools/need.sh [--tests] PACKAGE...\n"
SUITE = "g++ cmake libgtest-dev python3 valgrind iproute2 nftables util-linux strace"
RIG = "vde-switch vde-wirefilter"
INSTALL = "apt-get install -y -qq --no-install-recommends"
UPDATE = "env DEBIAN_FRONTEND=noninteractive apt-get update -qq"
NONINTERACTIVE = "env DEBIAN_FRONTEND=noninteractive"


def su_line(packages):
    return (f"  su -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive {INSTALL}"
            f" {packages}'\n")


def need_rows():
    """(what the row shows, arguments, sudo, a terminal, root, status,
    stdout, stderr, what was asked of sudo and apt-get)."""
    wanted = f"{MISSING} {SUITE}"
    said = f"need: missing {MISSING}; install what both README commands use with:\n"
    as_user = [f"sudo -n {UPDATE}", f"sudo -n {NONINTERACTIVE} {INSTALL} {wanted}"]
    return [
        ("--help", ["--help"], "missing", False, False, 0, NEED_USAGE, "", []),
        ("an unknown option", ["--bogus", MISSING], "works", False, False, 2, "", NEED_USAGE, []),
        ("an option after a package", [MISSING, "-y"], "works", False, True, 2, "", NEED_USAGE, []),
        ("nothing missing", ["make"], "works", False, False, 0, "", "", []),
        # Root installs the rig's packages too, each once, make not at all.
        ("root, --tests", [MISSING, "--tests", MISSING, "make", "g++"], "missing", False, True, 0,
         "", f"need: installing {wanted} {RIG}\n",
         ["DEBIAN_FRONTEND=noninteractive apt-get update -qq",
          f"DEBIAN_FRONTEND=noninteractive {INSTALL} {wanted} {RIG}"]),
        ("sudo without a password", [MISSING, "--tests"], "works", False, False, 0, "",
         f"need: installing {wanted}\n", ["sudo -n true", *as_user]),
        ("sudo asking on a terminal", [MISSING, "--tests"], "asks", True, False, 0, "",
         f"need: installing {wanted}\n",
         ["sudo -n true", "sudo true", f"sudo {UPDATE}",
          f"sudo {NONINTERACTIVE} {INSTALL} {wanted}"]),
        # Without a terminal sudo cannot ask: the su line, with every
        # package that both README commands need and that is missing.
        ("sudo that would ask, no terminal", [MISSING], "asks", False, False, 1, "",
         said + su_line(wanted), ["sudo -n true"]),
        ("sudo that refuses, on a terminal", [MISSING], "refuses", True, False, 1, "",
         "sudo: a password is required\n" + said + su_line(wanted), ["sudo -n true", "sudo true"]),
        ("no sudo", [MISSING, MISSING], "missing", False, False, 1, "", said + su_line(wanted), []),
    ]


def plain_user_prefix():
    """The command prefix that runs need.sh as a plain user: nothing when
    this is one, setpriv to nobody when this is root; None when root has
    no setpriv."""
    if os.getuid() != 0:
        return []
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        return None
    nobody = pwd.getpwnam("nobody")
    return [setpriv, f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups"]


def with_terminal():
    """(the child's set-up, the master side) for a run with a controlling
    terminal of its own."""
    master, slave = os.openpty()

    def setup():
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

    return setup, master, slave


def need_run(scratch, prefix, row):
    """need.sh's (status, stdout, stderr, what sudo and apt-get were asked)
    for a row, with only the tools that it uses on PATH, or None when it
    did not end within BOUND."""
    name, args, sudo, terminal, root = row[:5]
    tools = os.path.join(scratch, f"bin-{len(os.listdir(scratch))}")
    os.mkdir(tools)
    for tool in ("bash", "cat", "grep", "env", "mktemp", "rm"):
        os.symlink(shutil.which(tool), os.path.join(tools, tool))
    log = os.path.join(tools, "log")
    open(log, "w").close()
    os.chmod(log, 0o666)
    fakes = dict(FAKES)
    if sudo in FAKE_SUDO:
        fakes["sudo"] = FAKE_SUDO[sudo]
    for fake, body in fakes.items():
        path = os.path.join(tools, fake)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
    env = {"PATH": tools, "LOG": log, "REAL_ID": shutil.which("id"), "FAKE_ROOT": "1" if root else ""}
    command = [*prefix, os.path.join(scratch, "need.sh"), *args]
    setup, master, slave = with_terminal() if terminal else (None, None, None)
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env, preexec_fn=setup,
                               start_new_session=not terminal)
    try:
        out, err = process.communicate(timeout=BOUND)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        return None
    finally:
        if terminal:
            os.close(slave)
            os.close(master)
    with open(log) as f:
        asked = f.read().splitlines()
    return process.returncode, out.decode(errors="replace"), err.decode(errors="replace"), asked


def check_need():
    """The problems of need.sh's rows, or a reason to skip them."""
    prefix = plain_user_prefix()
    if prefix is None:
        return [], "running as root with no setpriv to become a plain user"
    problems = []
    with tempfile.TemporaryDirectory() as scratch:
        # Readable by the plain user, wherever the source tree is.
        os.chmod(scratch, 0o755)
        shutil.copy(NEED, os.path.join(scratch, "need.sh"))
        os.chmod(os.path.join(scratch, "need.sh"), stat.S_IRWXU | 0o055)
        for row in need_rows():
            result = need_run(scratch, prefix, row)
            wanted = tuple(row[5:])
            if result is None:
                problems.append(f"need.sh, {row[0]}: still running after {BOUND} s")
            elif result != wanted:
                problems.append(f"need.sh, {row[0]}: status {result[0]}, stdout {result[1]!r},"
                                f" stderr {result[2]!r}, asked {result[3]};"
                                f" wanted {wanted[0]}, {wanted[1]!r}, {wanted[2]!r}, {wanted[3]}")
    return problems, None


# A project of four tests for ctest: three that skip, in the ways the
# suite's tests do (a script's status 77, a GoogleTest's skip, one that
# says nothing), and one that passes.
SKIPPING_PROJECT = r"""cmake_minimum_required(VERSION 3.20)
project(skips NONE)
enable_testing()
add_test(NAME Script COMMAND sh -c "echo starting; echo 'script: skipped: needs root'; exit 77")
add_test(NAME Suite.Case COMMAND sh -c "echo 'x.cpp:4: Skipped'; echo 'no private mount'; echo; echo '[  SKIPPED ] Suite.Case (0 ms)'")
add_test(NAME Silent COMMAND sh -c "exit 77")
add_test(NAME Passes COMMAND true)
set_tests_properties(Script Silent PROPERTIES SKIP_RETURN_CODE 77)
set_tests_properties(Suite.Case PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
"""
SKIP_REASONS = ("\nWhy they skipped:\n  Script: script: skipped: needs root\n"
                "  Suite.Case: no private mount\n  Silent: (it gave no reason)\n"
                "This user is not root: the network rig and the private hosts file need root"
                " (run tools/test.sh as root).\n")


def check_skip_reasons(prefix):
    """The problems of tools/skip-reasons.sh on a ctest run of the skipping
    project, and on one with no skip, run as a plain user."""
    problems = []
    with tempfile.TemporaryDirectory() as scratch:
        os.chmod(scratch, 0o755)
        with open(os.path.join(scratch, "CMakeLists.txt"), "w") as f:
            f.write(SKIPPING_PROJECT)
        # Readable by the plain user, wherever the source tree is.
        script = os.path.join(scratch, "skip-reasons.sh")
        shutil.copy(os.path.join(ROOT, "tools", "skip-reasons.sh"), script)
        os.chmod(script, 0o755)
        build = os.path.join(scratch, "build")
        subprocess.run(["cmake", "-S", scratch, "-B", build], stdout=subprocess.DEVNULL, check=True,
                       timeout=60)
        log = os.path.join(build, "Testing", "Temporary", "LastTest.log")
        for name, selected, wanted in (("three skips", [], SKIP_REASONS),
                                       ("no skip", ["-R", "Passes"], "")):
            output = os.path.join(scratch, f"ctest-{len(selected)}.txt")
            with open(output, "w") as f:
                subprocess.run(["ctest", "--test-dir", build, *selected], stdout=f, timeout=60)
            os.chmod(output, 0o644)
            os.chmod(log, 0o644)
            result = run([*prefix, script, output, log])
            said = result[1] if result else None
            # What follows is about the machine: user namespaces refused.
            if result is None or result[0] != 0 or not said.startswith(wanted) or (
                    not wanted and said):
                problems.append(f"skip-reasons.sh, {name}: {result}; wanted status 0 and"
                                f" {wanted!r} first")
    return problems


def main():
    parser = argparse.ArgumentParser(description="Tests tools/receive.sh and tools/need.sh.")
    parser.add_argument("--receiver", required=True)
    parser.add_argument("--binary", required=True)
    args = parser.parse_args()
    problems = check_receive(args.receiver, args.binary)
    need_problems, skipped = check_need()
    problems += need_problems
    if not skipped:
        problems += check_skip_reasons(plain_user_prefix())
    for problem in problems:
        print(f"FAIL {problem}", flush=True)
    if problems:
        sys.exit(1)
    if skipped:
        print(f"skipped: need.sh: {skipped}")
        sys.exit(SKIP)
    print("ok: receive.sh's rows and need.sh's")


if __name__ == "__main__":
    main()
