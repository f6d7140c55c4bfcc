#!/usr/bin/env python3
"""The port and the bounds are stated once, in src/connection_rules.hpp:
a copy of the tree with the port and the silence bound changed there alone
builds, its demo and tools/receive.sh work (the receiver, the benchmark's C
yardstick and --help on the new port), and its prose check fails, listing
every figure that still says the old port or the old bound, with its file
and line, and none of the figures it lets pass as no bound.

usage: tests/one_source_test.py
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

import bounds

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HEADER = os.path.join("src", "connection_rules.hpp")
PORT = bounds.PORT + 1
SILENCE = int(bounds.SILENCE) - 10	# seconds


def run(command, cwd, stdin=b"", timeout=600):
    """(status, stdout, stderr) of command in cwd."""
    result = subprocess.run(command, cwd=cwd, input=stdin, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, timeout=timeout)
    return result.returncode, result.stdout.decode(errors="replace"), result.stderr.decode(
        errors="replace")


def changed_copy(scratch):
    """A copy of the source tree, without its builds, with the header's port
    and silence bound changed."""
    copy = os.path.join(scratch, "tree")
    shutil.copytree(ROOT, copy, symlinks=True,
                    ignore=lambda _, names: [n for n in names if n == ".git" or n.startswith("build")])
    path = os.path.join(copy, HEADER)
    with open(path) as f:
        text = f.read()
    for name, value in (("server_port", str(PORT)), ("silence_bound_ns", f"{SILENCE}'000'000'000")):
        text, count = re.subn(rf"\b{name} = [\d']+;", f"{name} = {value};", text)
        if count != 1:
            sys.exit(f"one_source_test: {HEADER} sets {name} {count} times")
    with open(path, "w") as f:
        f.write(text)
    return copy


# Where the figures are searched for, apart from the prose check's own
# lists: these wholly, and the comments of every other source file.
WHOLE = ["README.md", "docs", "tests/README.md", "tests/network/README.md", "tools", "bench",
         "packaging", "debian"]
SOURCES = ["CMakeLists.txt", "cmake", "src", "tests"]
# Records of their day, and the prose check's own table.
RECORDS = ["docs/measurements.md", "debian/changelog", "tests/bounds.py"]
# systemd's stop timeout, which is no bound of the program's.
SYSTEMD = re.compile(r"\(90 s\)|restart 90 s")


def files_under(copy, tops):
    """Every file at or under the paths tops of the copy, relative to it."""
    found = []
    for top in tops:
        path = os.path.join(copy, top)
        if os.path.isfile(path):
            found.append(top)
        for directory, _, names in os.walk(path):
            found += [os.path.relpath(os.path.join(directory, n), copy) for n in names]
    return sorted(f for f in found if f not in RECORDS and "__pycache__" not in f
                  and not (f.startswith("tests") and f.endswith(".md") and tops == SOURCES))


def figure_lines(copy):
    """(file, line) of each figure in the copy's prose and comments that says
    the old port or the old silence bound, as a plain search finds them,
    and of each figure that the prose check lets pass as no bound."""
    old = [re.compile(rf"(?<!\d){bounds.PORT}(?!\d)"),
           re.compile(rf"(?<![\w.]){bounds.SILENCE:g}[ -]?(s|seconds?)\b")]
    let_pass = [bounds._pattern(phrase) for phrase in bounds.NOT_BOUNDS]
    stale, passed = set(), set()
    for names, comments_only in ((files_under(copy, WHOLE), False),
                                 (files_under(copy, SOURCES), True)):
        for name in names:
            with open(os.path.join(copy, name), "rb") as f:
                raw = f.read()
            if b"\0" in raw:
                continue	# not text
            text = raw.decode(errors="replace")
            text = bounds._comments(name, text) if comments_only else bounds._record_cut(name, text)
            spans = [m.span() for p in let_pass for m in p.finditer(text)]
            passed |= {(name, text.count("\n", 0, s) + 1) for s, _ in spans}
            for figure in old:
                for match in figure.finditer(text):
                    if not any(s <= match.start() < e for s, e in spans):
                        stale.add((name, text.count("\n", 0, match.start()) + 1))
    return stale, passed


def check_prose(copy, manual):
    """(the problems of the copy's prose check, the count of stale figures
    it had to list): it must fail, and list each stale line (a phrase may
    begin a line or two before its figure)."""
    status, out, err = run([sys.executable, "tests/bounds.py", "--check", manual], copy, timeout=60)
    listed = set()
    for line in out.splitlines():
        match = re.match(r"bounds: ([^:]+):(\d+): ", line)
        if match:
            listed.add((os.path.relpath(match.group(1), copy) if os.path.isabs(match.group(1))
                        else match.group(1), int(match.group(2))))
    problems = []
    if status != 1:
        problems.append(f"the prose check of the changed copy: status {status}, not 1\n{out}{err}")
    stale, passed = figure_lines(copy)
    if len(stale) < 10:
        problems.append(f"the changed copy has only {len(stale)} stale figures to find: {stale}")
    for name, number in sorted(stale):
        if not any((name, n) in listed for n in (number, number - 1, number - 2)):
            problems.append(f"the prose check does not list {name}:{number}")
    # systemd's own 90 s above all, which the changed bound now equals.
    for name, number in sorted(passed & listed):
        problems.append(f"the prose check lists {name}:{number}, whose figure it lets pass")
    for name, number in sorted(listed):
        path = os.path.join(copy, name)
        if os.path.isfile(path):
            with open(path, errors="replace") as f:
                lines = f.read().split("\n")
            if number <= len(lines) and SYSTEMD.search(lines[number - 1]):
                problems.append(f"the prose check lists systemd's own figure at {name}:{number}")
    return problems, len(stale)


def check_build(copy):
    """The problems of the changed copy's demo and tools."""
    build = os.path.join(copy, "build")
    # The demo's build, without the tests, whose own checks are of the
    # figures of the day.
    status, out, err = run(["cmake", "-S", ".", "-B", "build", "-DCMAKE_BUILD_TYPE=Release",
                            "-DMARROWCASTER_TESTS=OFF"], copy)
    if status != 0:
        return [f"cmake on the changed copy: status {status}\n{out}{err}"]
    problems = []
    status, out, err = run(["tools/demo.sh"], copy)
    if status != 0 or "the receiver got these messages" not in out:
        problems.append(f"the changed copy's demo: status {status}\n{out}{err}")
    receive = [os.path.join(copy, "tools", "receive.sh")]
    lines = os.path.join(copy, "build", "lines")
    with open(lines, "w") as f:
        f.write("one\ntwo\n")
    # The benchmark's programs: its C yardstick, and its floor (whose
    # port is the one that the sink shares).
    for program in (["marrowcaster", "{}"], [os.path.join("bench", "fgets_loop"), "{}"],
                    [os.path.join("bench", "floor"), "{}", lines]):
        status, out, err = run(receive + [os.path.join(build, program[0]), *program[1:]], copy,
                               b"one\ntwo\n")
        if (status, out) != (0, "one\\n\ntwo\\n\n"):
            problems.append(f"receive.sh and the changed copy's {program[0]}: status {status},"
                            f" {out!r}, {err!r}")
    for program, said in (("marrowcaster", f"port {PORT} of host"),
                          ("receiver", f"port {PORT} of ADDRESS")):
        status, out, err = run([os.path.join(build, program), "--help"], copy)
        if status != 0 or said not in " ".join(out.split()):
            problems.append(f"the changed copy's {program} --help does not say {said!r}: {out!r}")
    return problems


def main():
    with tempfile.TemporaryDirectory() as scratch:
        copy = changed_copy(scratch)
        problems = check_build(copy)
        prose_problems, stale = check_prose(copy, os.path.join(copy, "build", "marrowcaster.1"))
        problems += prose_problems
    for problem in problems:
        print(f"FAIL {problem}", flush=True)
    if problems:
        sys.exit(1)
    print(f"ok: the port {PORT} and a silence bound of {SILENCE} s, changed in {HEADER} alone,"
          f" are taken up everywhere but in the prose, whose {stale} stale figures the check lists")


if __name__ == "__main__":
    main()
