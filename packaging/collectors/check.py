#!/usr/bin/env python3
"""The collector examples against the real daemons: each example, as
installed, runs in Debian's own daemon in the foreground, in a network and
mount namespace of its own (unshare, no root needed), listening on the
port that marrowcaster connects to; marrowcaster sends it a corpus on a random loopback address,
and what the daemon stored must be what docs/installing.md says it
stores. Then each example broken on purpose (octet-counted framing back
on, no zero-byte delimiter, ...) must fail the same check, and the
examples in docs/installing.md must be the installed files' text.

usage: packaging/collectors/check.py --binary MARROWCASTER --examples DIR
           [--syslog-ng ROOT] [--docs docs/installing.md]
DIR is where the examples were installed (share/doc/marrowcaster/examples);
ROOT is a syslog-ng-core package unpacked with dpkg-deb -x where syslog-ng
is not installed; rsyslogd is the installed one. Exits 77, saying why,
where the machine gives no user namespace.
"""
import argparse
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests"))
import bounds  # noqa: E402	the program's bounds, from its one source

PORT = bounds.PORT
# The most that marrowcaster puts in one message, its zero byte aside.
CHUNK = 255
LOG = "/var/log/marrowcaster.log"


def corpus_plain():
    """The plain lines: every case, one after another, each with its
    label so that a difference is easy to place."""
    utf8 = b"u" * 254 + "é".encode() + b" after the cut"
    lines = [
        b"", b"an empty line before and two after", b"", b"",
        b"a" * 254, b"b" * 255, b"c" * 256, b"d" * 300, b"e" * 1000,
        b"9 leading digits 9", b"42", b"2027-01-03 10:00:00 a line that begins with a date",
        b"Jan  3 10:00:00 another date", b"zebra: a line that begins with z", b"z",
        b"<13>a line that begins with a priority",
        b"tabs\tbetween\twords", b"a CR before the newline\r", b"a CR\rinside",
        "UTF-8: größer, 日本".encode(), utf8,
        b"an embedded zero\0byte",
    ]
    return b"\n".join(lines) + b"\n" + b"the last line has no newline"


def corpus_service():
    """Lines as marrowcaster@.service sends them from the journal:
    <PRI>RFC3339-time host prog[pid]: message."""
    lines = []
    for number, message in enumerate([
            "started", "9 leading digits", "tabs\tinside", "z at the start of the message",
            "x" * 180, "<13> a priority inside the message"]):
        lines.append(f"<{13 + number % 3}>2027-01-03T10:00:0{number}+00:00 host-{number} "
                     f"prog{number}[{100 + number}]: {message}".encode())
    return b"\n".join(lines) + b"\n"


def messages(data):
    """marrowcaster's messages for the input, as its manual page says:
    a line with its newline, or 255 bytes of a longer one; a zero byte
    ends a message and is not sent; the last piece is sent whatever it
    ends with."""
    out = []
    for piece in re.split(rb"(?<=\n)|\0", data):
        while piece:
            out.append(piece[:CHUNK])
            piece = piece[CHUNK:]
    return out


def escaped(record):
    """rsyslog's escaping of control characters: #ooo, in octal."""
    return re.sub(rb"[\x00-\x1f\x7f]", lambda m: b"#%03o" % m.group()[0], record)


def stored(data, kind, escape=False):
    """What docs/installing.md says the examples store: each message one
    record, less its newline (syslog-ng's, less a CR before it too); an
    empty message (an empty line, or the newline of a line of 255 bytes)
    none."""
    records = []
    for message in messages(data):
        record = message[:-1] if message.endswith(b"\n") else message
        if kind == "syslog-ng" and message.endswith(b"\r\n"):
            record = record[:-1]
        if record:
            records.append(escaped(record) if escape else record)
    return b"".join(record + b"\n" for record in records)


def daemon_command(kind, config, work, syslog_ng_root):
    if kind == "rsyslog":
        return {}, ["rsyslogd", "-n", "-f", config, "-i", f"{work}/pid"]
    main = f"{work}/syslog-ng.conf"
    with open(main, "w") as file:
        file.write(f'@version: 3.38\n@include "{config}"\n')
    prefix = syslog_ng_root or ""
    env = {"LD_LIBRARY_PATH": f"{prefix}/usr/lib/syslog-ng"} if syslog_ng_root else {}
    modules = [f"--module-path={d}" for d in
               [os.path.join(f"{prefix}/usr/lib/syslog-ng", name)
                for name in sorted(os.listdir(f"{prefix}/usr/lib/syslog-ng"))
                if re.fullmatch(r"[0-9.]+", name)]]
    return env, [f"{prefix}/usr/sbin/syslog-ng", "-F", "--no-caps", *modules, "-f", main,
                 "-p", f"{work}/pid", "-R", f"{work}/persist", "-c", f"{work}/ctl"]


def listening(address):
    out = subprocess.run(["ss", "-Hltn", f"sport = :{PORT}"], capture_output=True, text=True)
    return out.returncode == 0 and out.stdout.strip() != ""


def inside(args):
    """One run, in the namespace: the daemon on the example, marrowcaster
    with the corpus; prints nothing on success, the difference else."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    os.makedirs(f"{args.work}/log")
    subprocess.run(["mount", "--bind", f"{args.work}/log", "/var/log"], check=True)
    env, command = daemon_command(args.kind, args.config, args.work, args.syslog_ng)
    with open(f"{args.work}/daemon.err", "w") as err:
        daemon = subprocess.Popen(command, env={**os.environ, "TZ": "UTC", **env},
                                  stdin=subprocess.DEVNULL, stdout=err, stderr=err)
    try:
        deadline = time.monotonic() + 10
        while not listening(args.address):
            if daemon.poll() is not None or time.monotonic() > deadline:
                sys.exit(f"{args.kind} did not listen on port {PORT} in 10 s "
                         f"(status {daemon.poll()}): {open(f'{args.work}/daemon.err').read()}")
            time.sleep(0.05)
        with open(args.input, "rb") as data:
            sent = subprocess.run([args.binary, args.address], stdin=data, timeout=20,
                                  capture_output=True)
        if sent.returncode != 0:
            sys.exit(f"marrowcaster: status {sent.returncode}: {sent.stderr.decode()}")
        # The daemon writes once it has read; what it stored is complete
        # once it has the size expected, or after 10 s.
        size = os.path.getsize(args.expected)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if os.path.exists(f"{args.work}/log/marrowcaster.log") and \
                    os.path.getsize(f"{args.work}/log/marrowcaster.log") >= size:
                break
            time.sleep(0.05)
        time.sleep(0.3)
    finally:
        daemon.send_signal(signal.SIGTERM)
        try:
            daemon.wait(10)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()


def run(args, kind, config, data, expected, label, check_z=False):
    """Runs one example on one corpus in a namespace of its own; returns
    None where the daemon stored what was expected, the difference else."""
    work = tempfile.mkdtemp(prefix="collector-", dir=args.work)
    with open(f"{work}/input", "wb") as file:
        file.write(data)
    with open(f"{work}/expected", "wb") as file:
        file.write(expected)
    address = f"127.{random.randint(1, 254)}.{random.randint(0, 255)}.{random.randint(1, 254)}"
    result = subprocess.run(
        ["unshare", "--user", "--map-root-user", "--net", "--mount", "--", sys.executable,
         os.path.abspath(__file__), "--inside", "--kind", kind, "--config", config,
         "--work", work, "--input", f"{work}/input", "--expected", f"{work}/expected",
         "--address", address, "--binary", args.binary, "--syslog-ng", args.syslog_ng or ""],
        capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        return f"{label}: the run failed: {result.stdout}{result.stderr}"
    try:
        with open(f"{work}/log/marrowcaster.log", "rb") as file:
            got = file.read()
    except FileNotFoundError:
        got = b""
    if got == expected:
        if kind == "rsyslog" and b"\nz" in data and check_z and \
                "Uncompression of a message failed" not in open(f"{work}/daemon.err").read():
            return f"{label}: rsyslog did not say \"Uncompression of a message failed\" of the lines with z"
        return None
    want, have = expected.split(b"\n"), got.split(b"\n")
    for index in range(max(len(want), len(have))):
        a = want[index] if index < len(want) else None
        b = have[index] if index < len(have) else None
        if a != b:
            return (f"{label}: record {index + 1} differs: docs/installing.md says {a!r}, "
                    f"the daemon stored {b!r} ({len(have) - 1} records, not {len(want) - 1})")
    return f"{label}: differs"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--examples")
    parser.add_argument("--syslog-ng", default="")
    parser.add_argument("--docs", default=os.path.join(ROOT, "docs", "installing.md"))
    parser.add_argument("--inside", action="store_true")
    for name in ("kind", "config", "work", "input", "expected", "address"):
        parser.add_argument(f"--{name}")
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    if args.inside:
        return inside(args)
    if subprocess.run(["unshare", "--user", "--map-root-user", "--net", "--mount", "true"],
                      capture_output=True).returncode != 0:
        print("collectors: skipped: this machine gives no user namespace (unshare --user --net --mount)",
              file=sys.stderr)
        return 77
    examples = os.path.abspath(args.examples)
    args.work = tempfile.mkdtemp(prefix="marrowcaster-collectors-")
    os.chmod(args.work, 0o755)
    plain, service = corpus_plain(), corpus_service()
    # (example, daemon, the corpora it is for)
    cases = [("rsyslog-imptcp.conf", "rsyslog", (plain, service)),
             ("rsyslog-imtcp.conf", "rsyslog", (plain, service)),
             ("syslog-ng-plain.conf", "syslog-ng", (plain, service)),
             ("syslog-ng-service.conf", "syslog-ng", (service,))]
    failures = []

    # The examples in docs/installing.md are the installed files.
    with open(args.docs) as file:
        docs = file.read()
    for name, _, _ in cases:
        with open(os.path.join(examples, name)) as file:
            text = "".join(f"    {line}".rstrip() + "\n" for line in file.read().splitlines())
        if text not in docs:
            failures.append(f"docs/installing.md does not hold {name} as installed")

    for name, kind, corpora in cases:
        for data in corpora:
            which = "plain lines" if data is plain else "the service's lines"
            failure = run(args, kind, os.path.join(examples, name), data, stored(data, kind),
                          f"{name}, {which}", check_z=True)
            print(f"{name}, {which}: {'stored as docs/installing.md says' if not failure else 'FAILED'}")
            if failure:
                failures.append(failure)

    # Without the global setting, rsyslog escapes the control characters.
    with open(os.path.join(examples, "rsyslog-imptcp.conf")) as file:
        text = file.read()
    setting = 'global(parser.escapeControlCharactersOnReceive="off")\n'
    unescaped = os.path.join(args.work, "escaping.conf")
    with open(unescaped, "w") as file:
        file.write(text.replace(setting, ""))
    failure = run(args, "rsyslog", unescaped, plain, stored(plain, "rsyslog", escape=True),
                  "rsyslog-imptcp.conf without the global setting")
    print(f"rsyslog-imptcp.conf without the global setting: "
          f"{'escaped as docs/installing.md says' if not failure else 'FAILED'}")
    if failure:
        failures.append(failure)

    # Each example broken on purpose fails the check.
    mutants = [
        ("rsyslog-imptcp.conf", "rsyslog", ' SupportOctetCountedFraming="off"', ""),
        ("rsyslog-imptcp.conf", "rsyslog", 'AddtlFrameDelimiter="0" ', ""),
        ("rsyslog-imptcp.conf", "rsyslog", setting, ""),
        ("rsyslog-imptcp.conf", "rsyslog", "%rawmsg%", "%msg%"),
        ("rsyslog-imtcp.conf", "rsyslog", ' SupportOctetCountedFraming="off"', ""),
        ("rsyslog-imtcp.conf", "rsyslog", 'AddtlFrameDelimiter="0" ', ""),
        ("syslog-ng-plain.conf", "syslog-ng", " flags(no-parse)", ""),
        ("syslog-ng-plain.conf", "syslog-ng", " flags(no-parse)", " flags(no-parse, empty-lines)"),
    ]
    for number, (name, kind, text, replacement) in enumerate(mutants):
        with open(os.path.join(examples, name)) as file:
            original = file.read()
        if text not in original:
            failures.append(f"mutant of {name}: no {text!r} in it")
            continue
        mutant = os.path.join(args.work, f"mutant-{number}.conf")
        with open(mutant, "w") as file:
            file.write(original.replace(text, replacement))
        caught = run(args, kind, mutant, plain, stored(plain, kind), "mutant")
        print(f"{name} with {text.strip()!r} made {replacement.strip()!r}: "
              f"{'caught' if caught else 'NOT CAUGHT'}")
        if not caught:
            failures.append(f"{name} with {text.strip()!r} made {replacement.strip()!r}: "
                            "the check passes on it")

    for failure in failures:
        print(f"collectors: {failure}", file=sys.stderr)
    if failures:
        print(f"collectors: {len(failures)} failures; the runs are in {args.work}", file=sys.stderr)
        return 1
    subprocess.run(["rm", "-rf", args.work], check=False)
    print("collectors: every example stored what docs/installing.md says, and each broken one was caught")
    return 0


if __name__ == "__main__":
    sys.exit(main())
