#!/usr/bin/env python3
"""The collector examples against the real daemons: each example, as
installed, runs in Debian's own daemon in the foreground, in a network and
mount namespace of its own (unshare, no root needed), listening on the
port that marrowcaster connects to; marrowcaster sends it a corpus on a random loopback address,
and what the daemon stored must be what docs/installing.md says it
stores. Then each example broken on purpose (octet-counted framing back
on, no zero-byte delimiter, ...) must fail the same check, and the
examples in docs/installing.md must be the installed files' text.
Last, the fields that each daemon takes from the service's lines: journal
entries through the feeder that marrowcaster@.service runs (journal-feed,
with the tests' fake journalctl), its lines sent by marrowcaster to
rsyslog-imptcp.conf and syslog-ng-service.conf, each with a template of
its fields for the exact one; each field of each line must be what the
tables below say, docs/installing.md must show the same records, and the
feeder or the example broken on purpose must fail that check.

usage: packaging/collectors/check.py --binary MARROWCASTER --examples DIR
           [--syslog-ng ROOT] [--feeder JOURNAL-FEED] [--docs docs/installing.md]
DIR is where the examples were installed (share/doc/marrowcaster/examples);
ROOT is a syslog-ng-core package unpacked with dpkg-deb -x where syslog-ng
is not installed; rsyslogd is the installed one. JOURNAL-FEED is the
configured feeder (packaging/journal-feed.in by default), run with python3.
Exits 77, saying why, where the machine gives no user namespace.
"""
import argparse
import json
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
        lines.append(f"<{13 + number % 3}>2027-01-03T10:00:0{number}{('+00:00', '+05:30')[number % 2]} host-{number} "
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


# --- the service's fields ---------------------------------------------------

FAKE_JOURNALCTL = os.path.join(ROOT, "tests", "fake_journalctl.py")
ZONE = "XST-05:30"      # the feeder's time zone, +05:30, so that the offset counts
START = 1800000000      # 2027-01-15T08:00:00Z
LONG = " ".join(f"{n}:café✓" for n in range(1, 51))
# The journal's entries, as journalctl --output=json gives them.
ENTRIES = [
    {"PRIORITY": "6", "SYSLOG_FACILITY": "10", "_HOSTNAME": "web-1", "SYSLOG_IDENTIFIER": "sshd",
     "_PID": "812", "MESSAGE": "Accepted publickey for ann:  two spaces, a [bracket]"},
    {"_HOSTNAME": "db-2", "SYSLOG_IDENTIFIER": "nightly-backup", "_PID": "4242",
     "MESSAGE": " no priority or facility, a space first"},
    {"PRIORITY": "4", "SYSLOG_FACILITY": "0", "_HOSTNAME": "web-1", "SYSLOG_IDENTIFIER": "kernel",
     "MESSAGE": "usb 1-1: new high-speed USB device number 2 using xhci_hcd"},
    {"PRIORITY": "3", "SYSLOG_FACILITY": "16", "_HOSTNAME": "web-1", "SYSLOG_IDENTIFIER": "app",
     "_PID": "77", "MESSAGE": LONG},
]
for _number, _entry in enumerate(ENTRIES):
    _entry["__REALTIME_TIMESTAMP"] = str((START + 60 * _number) * 1_000_000 + 999_999)


def cut(header, text):
    """text in the pieces that the feeder's lines carry: each the most
    characters that fit with the header and a newline in 255 bytes."""
    out = [""]
    for character in text:
        if len(f"{header}{out[-1]}{character}\n".encode()) > CHUNK:
            out.append("")
        out[-1] += character
    return out


PIECES = cut("<131>2027-01-15T13:33:00+05:30 web-1 app[77]: ", LONG)
# Per daemon: its kind, its example, the template there that the fields'
# template stands for, the fields (a label and what the template writes),
# and each line's fields as the daemon gives them. rsyslog's %timestamp%
# drops the year and the offset, which its date-rfc3339 form shows.
RSYSLOG = ("rsyslog", "rsyslog-imptcp.conf", "%rawmsg%\\n",
           [("timestamp", "%timestamp%"), ("rfc3339", "%timestamp:::date-rfc3339%"),
            *[(name, f"%{name}%") for name in ("hostname", "programname", "procid",
                                               "syslogseverity", "syslogfacility", "msg")]], [
               ("Jan 15 13:30:00", "2027-01-15T13:30:00+05:30", "web-1", "sshd", "812", "6", "10",
                " Accepted publickey for ann:  two spaces, a [bracket]"),
               ("Jan 15 13:31:00", "2027-01-15T13:31:00+05:30", "db-2", "nightly-backup", "4242",
                "6", "1", "  no priority or facility, a space first"),
               ("Jan 15 13:32:00", "2027-01-15T13:32:00+05:30", "web-1", "kernel", "-", "4", "0",
                " usb 1-1: new high-speed USB device number 2 using xhci_hcd"),
               *[("Jan 15 13:33:00", "2027-01-15T13:33:00+05:30", "web-1", "app", "77", "3", "16",
                  f" {piece}") for piece in PIECES]])
SYSLOG_NG = ("syslog-ng", "syslog-ng-service.conf", "<${PRI}>${S_ISODATE} ${HOST} ${MSGHDR}${MSG}\\n",
             [(name, f"${{{name}}}") for name in ("ISODATE", "HOST", "PROGRAM", "PID", "PRIORITY",
                                                  "FACILITY", "MSG")], [
                 ("2027-01-15T13:30:00+05:30", "web-1", "sshd", "812", "info", "authpriv",
                  "Accepted publickey for ann:  two spaces, a [bracket]"),
                 ("2027-01-15T13:31:00+05:30", "db-2", "nightly-backup", "4242", "info", "user",
                  " no priority or facility, a space first"),
                 ("2027-01-15T13:32:00+05:30", "web-1", "kernel", "", "warning", "kern",
                  "usb 1-1: new high-speed USB device number 2 using xhci_hcd"),
                 *[("2027-01-15T13:33:00+05:30", "web-1", "app", "77", "err", "local0", piece)
                   for piece in PIECES]])


def template(daemon):
    """The template of the daemon's fields, as its example writes one."""
    return " ".join(f"{label}=[{field}]" for label, field in daemon[3]) + "\\n"


def records(fields, rows):
    """What the template of fields stores for rows."""
    return "".join(" ".join(f"{label}=[{value}]" for (label, _), value in zip(fields, row)) + "\n"
                   for row in rows).encode()


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as file:
        return file.read()


def feeder_lines(args, feeder):
    """(the lines, None) that the feeder (the file feeder, run with
    python3) gives marrowcaster for ENTRIES, or (None, the failure): run as
    the unit runs it, its journal those entries after its cursor (the
    tests' fake journalctl), its client a script that keeps what it is
    given."""
    work = tempfile.mkdtemp(prefix="feeder-", dir=args.work)
    os.mkdir(f"{work}/state")
    os.mkdir(f"{work}/bin")
    entries = [{"MESSAGE": "before the cursor"}, *ENTRIES]
    with open(f"{work}/journal.json", "w") as file:
        for number, entry in enumerate(entries):
            file.write(json.dumps({"__CURSOR": f"s=fields;i={number}", **entry}) + "\n")
    with open(f"{work}/state/cursor", "w") as file:
        file.write("s=fields;i=0\n")
    last = f"s=fields;i={len(entries) - 1}"
    with open(f"{work}/bin/journalctl", "w") as file:
        file.write(f'#!/bin/sh\nexec {sys.executable} {FAKE_JOURNALCTL} "$@"\n')
    with open(f"{work}/bin/client", "w") as file:
        file.write(f'#!/bin/sh\ncat >>{work}/lines\n')
    for name in ("journalctl", "client"):
        os.chmod(f"{work}/bin/{name}", 0o755)
    env = {**os.environ, "PATH": f"{work}/bin:{os.environ['PATH']}", "TZ": ZONE,
           "FAKE_JOURNAL": f"{work}/journal.json"}
    env.pop("JOURNAL_FEED_FORMAT", None)
    with open(f"{work}/feeder.err", "wb") as err:
        process = subprocess.Popen([sys.executable, feeder, "--client", f"{work}/bin/client",
                                    "--state", f"{work}/state", "collector"], env=env,
                                   stdin=subprocess.DEVNULL, stderr=err, start_new_session=True)
    try:
        deadline = time.monotonic() + 10
        while read_text(f"{work}/state/cursor").strip() != last:
            if process.poll() is not None or time.monotonic() > deadline:
                return None, (f"the feeder did not send its entries in 10 s (status {process.poll()}): "
                              f"{read_text(f'{work}/feeder.err')}")
            time.sleep(0.05)
    finally:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()
    with open(f"{work}/lines", "rb") as file:
        return file.read(), None


def indented(text):
    """text as docs/installing.md shows it: each line indented 4 spaces."""
    return "".join(f"    {line}\n" for line in text.decode().splitlines())


def fields_check(args, examples, lines, label, daemons=(RSYSLOG, SYSLOG_NG), show=False):
    """The feeder's lines through each daemon of daemons, its example with
    the template of its fields: the failures, none where every record is
    the table's."""
    failures = []
    for daemon in daemons:
        kind, name, exact, fields, rows = daemon
        with open(os.path.join(examples, name)) as file:
            original = file.read()
        if exact not in original:
            failures.append(f"{name}: no {exact!r} in it for the fields' template")
            continue
        config = os.path.join(tempfile.mkdtemp(prefix="fields-", dir=args.work), name)
        with open(config, "w") as file:
            file.write(original.replace(exact, template(daemon)))
        expected = records(fields, rows)
        failure = run(args, kind, config, lines, expected, f"{label}, {name}")
        if failure:
            failures.append(failure)
        elif show:
            print(f"{name}, its template {template(daemon)[:-2]}:\n{indented(expected)}", end="")
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--examples")
    parser.add_argument("--syslog-ng", default="")
    parser.add_argument("--feeder", default=os.path.join(ROOT, "packaging", "journal-feed.in"))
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

    # The fields of the service's lines, each daemon's as the tables say
    # and as docs/installing.md shows them.
    lines, failure = feeder_lines(args, args.feeder)
    failed = [f"the service's fields: {failure}"] if failure else []
    if lines is not None:
        print(f"the feeder's lines, TZ=+05:30:\n{indented(lines)}", end="")
        failed = fields_check(args, examples, lines, "the service's fields", show=True)
        if indented(lines) not in docs:
            failed.append("docs/installing.md does not show the feeder's lines")
    print(f"the service's fields: {'as the tables say' if not failed else 'FAILED'}")
    failures += failed
    for daemon in (RSYSLOG, SYSLOG_NG):
        if indented(records(daemon[3], daemon[4])) not in docs:
            failures.append(f"docs/installing.md does not show {daemon[1]}'s records of the fields")
    # The feeder, or syslog-ng's example, broken on purpose fails it.
    broken = [
        ("journal-feed", 'isoformat(timespec="seconds")', 'strftime("%Y-%m-%dT%H:%M:%S%z")',
         (RSYSLOG, SYSLOG_NG)),
        ("journal-feed", "room = LINE - 1 - len(start)", "room = LINE - 1", (RSYSLOG, SYSLOG_NG)),
        ("syslog-ng-service.conf", "keep-hostname(yes)", "keep-hostname(yes) flags(no-parse)",
         (SYSLOG_NG,)),
    ]
    for number, (what, text, replacement, daemons) in enumerate(broken if lines else []):
        with open(args.feeder if what == "journal-feed" else os.path.join(examples, what)) as file:
            source = file.read()
        if text not in source:
            failures.append(f"{what}: no {text!r} in it")
            continue
        directory = tempfile.mkdtemp(prefix=f"broken-{number}-", dir=args.work)
        with open(os.path.join(directory, what), "w") as file:
            file.write(source.replace(text, replacement))
        given, where = lines, directory
        if what == "journal-feed":
            (given, failure), where = feeder_lines(args, os.path.join(directory, what)), examples
            if failure:
                failures.append(f"{what} with {text!r} made {replacement!r}: {failure}")
                continue
        for daemon in daemons:
            # Caught by a record that differs, not by a run that failed.
            caught = [failure for failure in fields_check(args, where, given, "broken", (daemon,))
                      if " differs" in failure]
            print(f"the fields in {daemon[1]}, {what} with {text!r} made {replacement!r}: "
                  f"{'caught' if caught else 'NOT CAUGHT'}")
            if not caught:
                failures.append(f"{what} with {text!r} made {replacement!r}: the fields' check "
                                f"passes on it in {daemon[1]}")

    for failure in failures:
        print(f"collectors: {failure}", file=sys.stderr)
    if failures:
        print(f"collectors: {len(failures)} failures; the runs are in {args.work}", file=sys.stderr)
        return 1
    subprocess.run(["rm", "-rf", args.work], check=False)
    print("collectors: every example stored what docs/installing.md says, each daemon took the fields "
          "of the feeder's lines that it shows, and each broken one was caught")
    return 0


if __name__ == "__main__":
    sys.exit(main())
