#!/usr/bin/env python3
"""The tool scripts as a user meets them. tools/receive.sh: each bad use,
--help, commands that never connect (they must end within a few seconds,
not wait for a connection for ever), and commands that connect and end
well or badly (what arrived is printed all the same). tools/need.sh as a
plain user, for a package that is surely not installed: with no sudo, and
with a sudo that refuses, it prints the same su command and installs
nothing; with a sudo that works, it installs through it.

usage: tests/tools_test.py --receiver PATH --binary PATH
Exits 77 when the machine cannot run need.sh as a plain user (root with
no setpriv).
"""
import argparse
import os
import pwd
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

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
         ["bash", "-c", r'printf "x\0y" >"/dev/tcp/$0/7701"; exit 5', "{}"], b"", 5,
         "x\ny\n", "receiver: the connection ended inside a message\n"),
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
            problems.append(f"{name}: status {got_status}, stdout {got_out!r}, stderr {got_err!r};"
                            f" wanted {status}, {out!r}, {err!r}")
    return problems


FAKE_SUDO = {
    # Asked whether it may run without a password, it says no, as sudo
    # does for a user who needs one or who is not in sudoers.
    "refuses": 'echo "$*" >>"$LOG"\necho "sudo: a password is required" >&2\nexit 1\n',
    "works": 'echo "$*" >>"$LOG"\nexit 0\n',
}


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


def need_run(scratch, prefix, sudo):
    """need.sh's (status, stdout, stderr, what sudo and apt-get were asked)
    for the missing package, with only the tools that it uses on PATH and a
    fake sudo as given ("missing" for none)."""
    tools = os.path.join(scratch, f"bin-{sudo}")
    os.mkdir(tools)
    for tool in ("bash", "dpkg-query", "grep", "id"):
        os.symlink(shutil.which(tool), os.path.join(tools, tool))
    log = os.path.join(scratch, f"log-{sudo}")
    open(log, "w").close()
    os.chmod(log, 0o666)
    fakes = {"apt-get": 'echo "apt-get $*" >>"$LOG"\nexit 0\n'}
    if sudo in FAKE_SUDO:
        fakes["sudo"] = FAKE_SUDO[sudo]
    for name, body in fakes.items():
        path = os.path.join(tools, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
    need = os.path.join(scratch, "need.sh")
    result = run([*prefix, need, MISSING], {"PATH": tools, "LOG": log})
    if result is None:
        return None
    with open(log) as f:
        asked = f.read().splitlines()
    return (*result, asked)


def check_need():
    """The problems of need.sh's rows, or a reason to skip them."""
    if shutil.which("dpkg-query") is None:
        return [], "no dpkg-query: need.sh checks nothing here"
    prefix = plain_user_prefix()
    if prefix is None:
        return [], "running as root with no setpriv to become a plain user"
    problems = []
    with tempfile.TemporaryDirectory() as scratch:
        # Readable by the plain user, wherever the source tree is.
        os.chmod(scratch, 0o755)
        shutil.copy(NEED, os.path.join(scratch, "need.sh"))
        os.chmod(os.path.join(scratch, "need.sh"), stat.S_IRWXU | 0o055)
        runs = {sudo: need_run(scratch, prefix, sudo) for sudo in ("missing", "refuses", "works")}
    for sudo, result in runs.items():
        if result is None:
            problems.append(f"need.sh, sudo {sudo}: still running after {BOUND} s")
    if problems:
        return problems, None
    su_line = f"  su -c 'apt-get update && apt-get install -y --no-install-recommends {MISSING}"
    status, out, err, asked = runs["missing"]
    if status != 1 or out or su_line not in err or asked:
        problems.append(f"need.sh, no sudo: status {status}, stdout {out!r}, stderr {err!r},"
                        f" asked {asked}")
    refused = runs["refuses"]
    if refused[:3] != (status, out, err) or refused[3] != ["-n true"]:
        problems.append(f"need.sh, a sudo that refuses: status {refused[0]}, stdout {refused[1]!r},"
                        f" stderr {refused[2]!r}, asked {refused[3]}; wanted what no sudo gives,"
                        f" {err!r}, having asked only 'sudo -n true'")
    works = runs["works"]
    wanted = ["-n true", "-n apt-get update -qq",
              "-n env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq"
              f" --no-install-recommends {MISSING}"]
    if works[0] != 0 or works[2] != f"need: installing {MISSING}\n" or works[3] != wanted:
        problems.append(f"need.sh, a sudo that works: status {works[0]}, stderr {works[2]!r},"
                        f" asked {works[3]}; wanted 0 and {wanted}")
    return problems, None


def main():
    parser = argparse.ArgumentParser(description="Tests tools/receive.sh and tools/need.sh.")
    parser.add_argument("--receiver", required=True)
    parser.add_argument("--binary", required=True)
    args = parser.parse_args()
    problems = check_receive(args.receiver, args.binary)
    need_problems, skipped = check_need()
    problems += need_problems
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
