#!/usr/bin/env python3
"""The marrowcaster benchmark.

Builds the programs (Release), generates the workloads deterministically and
runs marrowcaster, the floor (the same messages precomputed, one send each)
and two batching peers (nc -N, socat: not the same job, shown for context)
against a checking sink on a free loopback address picked at random,
interleaved round by round. Then the
deterministic figures: system calls per message (strace), user-space
instructions per message and at start-up (callgrind), and peak resident
memory (wait4) for 20 MB and 200 MB fed through a pipe; the instructions
also for a build without hardening (-DMARROWCASTER_HARDEN=OFF), and what
the end of a run (the wait for acknowledgement) adds to a one-line run;
then one line against three kinds of server (reads to the end and closes,
reads to the end and keeps the connection, greets, reads and closes), and
a stream through an echo server, side by side with nc -N and socat -u.

What it uses (strace, valgrind, nc, socat) is installed through
tools/need.sh where it is missing.

usage: bench/run.py [--quick] [--rounds N] [--out FILE]

It fails only when a stream does not match what the wire format says or a
program fails; never on a time.
"""
import argparse
import atexit
import hashlib
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
import bounds  # noqa: E402	the program's bounds, from its one source
import toolkit  # noqa: E402	the server, the address picker, the runner

PORT = bounds.PORT
MiB = 1024 * 1024
NEEDED = ["python3", "strace", "valgrind", "netcat-openbsd", "socat"]


ADDRESS = toolkit.free_loopback_address()
SERVERS_ADDRESS = toolkit.free_loopback_address()
running = []	# processes that must not outlive the benchmark


@atexit.register
def stop_running():
    for process in running:
        if process.poll() is None:
            process.kill()
            process.wait()


def fail(message):
    sys.exit(f"bench: {message}")


def build(build_dir, harden=True):
    for args in (["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                  "-DMARROWCASTER_TESTS=OFF", f"-DMARROWCASTER_HARDEN={'ON' if harden else 'OFF'}"],
                 ["cmake", "--build", build_dir, "-j", "4"]):
        if subprocess.run(args, stdout=subprocess.DEVNULL).returncode != 0:
            fail(f"{' '.join(args)} failed")
    return {name: os.path.join(build_dir, path) for name, path in
            (("marrowcaster", "marrowcaster"), ("sink", "bench/sink"),
             ("floor", "bench/floor"), ("fgets_loop", "bench/fgets_loop"),
             ("peak_rss", "bench/peak_rss"), ("no_end", "bench/libno_end.so"))}


# --- workloads ---------------------------------------------------------------

def random_text(rng, size):
    alphabet = "abcdefghijklmnopqrstuvwxyz      ABCDEFGHIJ0123456789.,;:-"
    return "".join(rng.choices(alphabet, k=size)).encode()


def lines_of(rng, text, count, low, high):
    out = bytearray()
    for _ in range(count):
        length = rng.randint(low, high)
        start = rng.randrange(0, len(text) - length)
        out += text[start:start + length] + b"\n"
    return bytes(out)


def make_workloads(directory, quick):
    rng = random.Random(7701)
    text = random_text(rng, MiB)
    scale = 50 if quick else 1
    single = text * 20
    workloads = [
        ("W1", "short lines (~40 bytes)", lines_of(rng, text, 1000000 // scale, 30, 50)),
        ("W2", "lines of ~200 bytes", lines_of(rng, text, 200000 // scale, 150, 250)),
        ("W3", "one 20 MB line, no newline", single[:20 * MiB // scale]),
        ("W4", "mixed lines of 0-300 bytes", lines_of(rng, text, 200000 // scale, 0, 300)),
    ]
    paths = []
    for name, title, data in workloads:
        path = os.path.join(directory, name)
        with open(path, "wb") as f:
            f.write(data)
        paths.append((name, title, path))
    return paths, single


def wire_of(programs, path):
    result = subprocess.run([programs["floor"], "--wire", path], stdout=subprocess.PIPE)
    if result.returncode != 0:
        fail(f"floor --wire {path} failed")
    return result.stdout


# --- running against the sink ------------------------------------------------

class Sink:
    """The checking receiver, for one input, over many connections."""

    def __init__(self, programs, input_path):
        self.process = subprocess.Popen([programs["sink"], ADDRESS, input_path],
                                        stdout=subprocess.PIPE, text=True)
        running.append(self.process)
        if self.process.stdout.readline().strip() != "ready":
            fail("the sink did not start")

    def verdict(self, what):
        line = self.process.stdout.readline().split()
        if not line or line[0] != "ok":
            fail(f"{what}: the stream does not match: {' '.join(line) or 'no verdict'}")
        return float(line[2])

    def close(self):
        self.process.kill()
        self.process.wait()


RUN_BOUND = 600	# seconds: a run of a workload that takes longer is stuck


def run_once(sink, what, args, stdin_path):
    """Runs one client; returns the seconds from accept to the stream's end."""
    with open(stdin_path, "rb") as stdin:
        outcome = toolkit.Client(args, stdin=stdin).wait(RUN_BOUND)
    if outcome.status != 0:
        fail(f"{what} failed ({outcome.status}): {outcome.err}")
    return sink.verdict(what)


def install_needed():
    """What the benchmark runs, installed the way the README's commands do."""
    need = subprocess.run([os.path.join(ROOT, "tools", "need.sh")] + NEEDED)
    if need.returncode != 0:
        fail("cannot install what the benchmark needs: " + " ".join(NEEDED))


def timed_rounds(programs, workloads, rounds, scratch):
    """({workload: {program: [seconds per round]}}, {workload: messages}),
    the programs interleaved round by round."""
    times, messages = {}, {}
    for name, _, path in workloads:
        wire = wire_of(programs, path)
        messages[name] = wire.count(b"\0")
        wire_path = os.path.join(scratch, name + ".wire")
        with open(wire_path, "wb") as f:
            f.write(wire)
        clients = [("marrowcaster", [programs["marrowcaster"], ADDRESS], path),
                   ("floor", [programs["floor"], ADDRESS, path], os.devnull),
                   ("nc -N", ["nc", "-N", ADDRESS, str(PORT)], wire_path),
                   ("socat", ["socat", "-u", "FILE:" + wire_path,
                              f"TCP:{ADDRESS}:{PORT}"], os.devnull)]
        sink = Sink(programs, path)
        times[name] = {client: [] for client, _, _ in clients}
        for _ in range(rounds):
            for client, args, stdin_path in clients:
                times[name][client].append(
                    run_once(sink, f"{client} on {name}", args, stdin_path))
        sink.close()
    return times, messages


# --- deterministic figures ---------------------------------------------------

def syscalls(programs, path, messages, scratch):
    """(sends per message, all calls per message) under strace -c."""
    sink = Sink(programs, path)
    out = os.path.join(scratch, "strace.txt")
    run_once(sink, "marrowcaster under strace",
             ["strace", "-f", "-c", "-o", out, programs["marrowcaster"], ADDRESS], path)
    sink.close()
    calls = strace_counts(out)
    return calls.get("sendto", 0) / messages, calls["total"] / messages


def strace_counts(path):
    """{system call: count, "total": all of them} from strace -c's report."""
    calls = {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[3].isdigit():
                calls[fields[-1]] = int(fields[3])
    return calls


def instructions(programs, program, path):
    """User-space instructions of one run under callgrind."""
    sink = Sink(programs, path)
    with open(path, "rb") as stdin:
        result = subprocess.run(
            ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
             programs[program], ADDRESS], stdin=stdin, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, text=True)
    if program in ("marrowcaster", "unhardened"):
        sink.verdict(f"{program} under callgrind")
    sink.close()
    found = re.search(r"Collected : (\d+)", result.stderr)
    if result.returncode != 0 or not found:
        fail(f"callgrind run of {program} failed: {result.stderr[-500:]}")
    return int(found.group(1))


def peak_memory(programs, program, path):
    """Peak resident KiB of program fed the file at path through a pipe."""
    sink = Sink(programs, path)
    feeder = subprocess.Popen(["cat", path], stdout=subprocess.PIPE)
    client = subprocess.run([programs["peak_rss"], programs[program], ADDRESS],
                            stdin=feeder.stdout, stderr=subprocess.PIPE, text=True)
    feeder.stdout.close()
    feeder.wait()
    found = re.search(r"^peak_rss: (\d+)$", client.stderr, re.M)
    if client.returncode != 0 or not found:
        fail(f"{program} failed in the memory run: {client.stderr}")
    if program == "marrowcaster":
        sink.verdict("marrowcaster memory run")
    else:
        sink.process.stdout.readline()	# the yardstick's stream is not checked
    sink.close()
    return int(found.group(1))


def peak_memory_runs(programs, sizes, single, scratch, runs=3):
    """{(program, MB): sorted peaks of runs runs}, for one line of MB MB.
    The peak varies by some tens of KiB from run to run, whatever the input
    (shared pages of the C library, mapped or not), hence several runs."""
    peaks = {}
    path = os.path.join(scratch, "memory-input")
    for mb in sizes:
        with open(path, "wb") as f:
            for _ in range(mb // 20):
                f.write(single[:20 * MiB])
        for program in ("marrowcaster", "fgets_loop"):
            peaks[(program, mb)] = sorted(
                peak_memory(programs, program, path) for _ in range(runs))
    os.unlink(path)
    return peaks


def end_cost(programs, scratch, runs):
    """Median wall microseconds of a one-line run with its end (the
    shutdown and the wait for acknowledgement) and without it (bench/no_end
    exits at the shutdown), runs of each, interleaved; and the median of
    the per-pair differences."""
    path = os.path.join(scratch, "one-line")
    with open(path, "wb") as f:
        f.write(b"one line of about forty bytes, and a newline\n")
    sink = Sink(programs, path)
    variants = (("with the end", {}),
                ("without it", {"LD_PRELOAD": programs["no_end"]}))
    times = {name: [] for name, _ in variants}
    for _ in range(runs):
        for name, extra in variants:
            with open(path, "rb") as stdin:
                start = time.perf_counter()
                result = subprocess.run([programs["marrowcaster"], ADDRESS], stdin=stdin,
                                        env=dict(os.environ, **extra))
                times[name].append((time.perf_counter() - start) * 1e6)
            if result.returncode != 0:
                fail(f"one-line run {name} failed ({result.returncode})")
            sink.verdict(f"one-line run {name}")
    sink.close()
    added = statistics.median(a - b for a, b in zip(*times.values()))
    return {name: statistics.median(t) for name, t in times.items()}, added


# --- the other direction: servers that keep, greet or echo ---------------------

def timed_run(args, stdin_path, patience):
    """(exit status, or None when killed at patience seconds; seconds from
    start to exit) of one client run."""
    with open(stdin_path, "rb") as stdin:
        outcome = toolkit.Client(args, stdin=stdin).wait(patience)
    return outcome.status, outcome.seconds


def line_server(kind):
    """The toolkit's server on SERVERS_ADDRESS, taking one connection at a
    time as one kind of server: "closes" reads to the end and closes,
    "keeps" reads to the end and keeps the connection until the next one,
    "greets" greets, reads to the end and closes."""
    how = toolkit.Behaviour(keep=kind == "keeps", greet=kind == "greets")
    return toolkit.Server(SERVERS_ADDRESS, backlog=16, restartable=True).start(how)


def one_line_runs(programs, scratch, runs, patience=2.0):
    """{server kind: {client: (median ms, note)}}: one line of input, each
    client run runs times against each kind of server, interleaved; a run
    is timed from start to exit and killed after patience seconds."""
    line = b"one line of about forty bytes, and a newline\n"
    line_path = os.path.join(scratch, "line")
    wire_path = os.path.join(scratch, "line.wire")
    with open(line_path, "wb") as f:
        f.write(line)
    with open(wire_path, "wb") as f:
        f.write(line + b"\0")
    clients = [("marrowcaster", [programs["marrowcaster"], SERVERS_ADDRESS], line_path),
               ("nc -N", ["nc", "-N", SERVERS_ADDRESS, str(PORT)], wire_path),
               ("socat -u", ["socat", "-u", "FILE:" + wire_path,
                             f"TCP:{SERVERS_ADDRESS}:{PORT}"], os.devnull)]
    table = {}
    for kind in ("closes", "keeps", "greets"):
        server = line_server(kind)
        times = {name: [] for name, _, _ in clients}
        notes = {name: set() for name, _, _ in clients}
        connections = 0
        for _ in range(runs):
            for name, args, stdin_path in clients:
                status, seconds = timed_run(args, stdin_path, patience)
                times[name].append(seconds * 1000)
                if status is None:
                    notes[name].add(f"waits for the server (killed at {patience:.0f} s)")
                    if kind == "keeps" and server.kept is not None:
                        server.kept.close()	# so that the next run starts afresh
                        server.kept = None
                elif status != 0:
                    notes[name].add(f"status {status}")
                stream = server.stream(connections)
                connections += 1
                if stream != line + b"\0":
                    notes[name].add("loses data" + (" (reset)" if stream and
                                                    stream.endswith(b"<reset>") else "")
                                    + (", status 0" if status == 0 else ""))
        server.close()
        table[kind] = {name: (statistics.median(times[name]), "; ".join(sorted(notes[name])))
                       for name, _, _ in clients}
    return table


PACED_GAP = 0.05	# seconds between the lines of a pipe fed line by line
PACED_FEW, PACED_MANY = 10, 50	# lines of the two runs whose calls are compared


def paced_calls(programs, scratch):
    """{client: system calls per line}: a pipe fed a line every PACED_GAP
    seconds, each client under strace -c against a server that reads to
    the end; the calls of a run of PACED_FEW lines are taken from those of
    one of PACED_MANY, so that start-up and the end cancel out. nc -N and
    socat -u are fed the framed lines, so that the streams are the same."""
    line = b"one line of about forty bytes, and a newline\n"
    clients = {"marrowcaster": ([programs["marrowcaster"], SERVERS_ADDRESS], line),
               "nc -N": (["nc", "-N", SERVERS_ADDRESS, str(PORT)], line + b"\0"),
               "socat -u": (["socat", "-u", "-", f"TCP:{SERVERS_ADDRESS}:{PORT}"], line + b"\0")}
    server = line_server("closes")
    out = os.path.join(scratch, "paced-strace.txt")
    per_line = {}
    connections = 0
    for name, (args, piece) in clients.items():
        totals = []
        for count in (PACED_FEW, PACED_MANY):
            client = toolkit.Client(["strace", "-f", "-c", "-o", out, *args])
            running.append(client.process)
            for _ in range(count):
                client.write(piece)
                time.sleep(PACED_GAP)
            client.close_input()
            status = client.wait(60).status
            if status != 0:
                fail(f"{name} fed line by line ended with status {status}")
            stream = server.stream(connections)
            connections += 1
            if stream != (line + b"\0") * count:
                fail(f"{name} fed line by line did not deliver the stream exactly")
            totals.append(strace_counts(out)["total"])
        per_line[name] = (totals[1] - totals[0]) / (PACED_MANY - PACED_FEW)
    server.close()
    return per_line


def echo_runs(programs, scratch, mb, runs):
    """{client: (median s, note)}: mb MB of lines through a server that
    sends every byte back, marrowcaster and nc -N; the echo is checked."""
    rng = random.Random(7702)
    text = random_text(rng, MiB)
    data = lines_of(rng, text, mb * MiB // 116, 30, 200)
    wire = b"".join(line + b"\n\0" for line in data.split(b"\n")[:-1])
    digest = hashlib.sha256(wire).hexdigest()
    input_path = os.path.join(scratch, "echo-input")
    wire_path = os.path.join(scratch, "echo-wire")
    with open(input_path, "wb") as f:
        f.write(data)
    with open(wire_path, "wb") as f:
        f.write(wire)

    server = toolkit.Server(SERVERS_ADDRESS, backlog=4, restartable=True).start(
        toolkit.Behaviour(echo=True))
    clients = [("marrowcaster", [programs["marrowcaster"], SERVERS_ADDRESS], input_path),
               ("nc -N", ["nc", "-N", SERVERS_ADDRESS, str(PORT)], wire_path)]
    result = {}
    times = {name: [] for name, _, _ in clients}
    notes = {name: set() for name, _, _ in clients}
    connections = 0
    for _ in range(runs):
        for name, args, stdin_path in clients:
            limit = 120	# seconds: a run that takes longer has hung
            status, seconds = timed_run(args, stdin_path, limit)
            times[name].append(seconds)
            stream = server.stream(connections, timeout=5)
            connections += 1
            if status != 0:
                notes[name].add(f"killed at {limit} s" if status is None else f"status {status}")
            if stream is None or hashlib.sha256(stream).hexdigest() != digest:
                notes[name].add("stream not exact")
            server.streams[connections - 1] = None	# not kept: it is large
    server.close()
    if notes["marrowcaster"]:
        fail(f"marrowcaster through the echo server: {', '.join(notes['marrowcaster'])}")
    for name, _, _ in clients:
        result[name] = (statistics.median(times[name]), "; ".join(sorted(notes[name])) or "exact")
    return result


# --- report ------------------------------------------------------------------

def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    libc = subprocess.run(["ldd", "--version"], stdout=subprocess.PIPE,
                          text=True).stdout.splitlines()[0]
    return f"{model}, {os.cpu_count()} CPUs, Linux {os.uname().release}, {libc}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="small workloads and one round: a smoke test")
    parser.add_argument("--rounds", type=int, default=None)
    parser.add_argument("--out", default=None, help="also write the report here")
    args = parser.parse_args()
    rounds = args.rounds or (1 if args.quick else 7)

    install_needed()
    programs = build(os.path.join(ROOT, "build-bench"))
    programs["unhardened"] = build(os.path.join(ROOT, "build-bench-unhardened"),
                                   harden=False)["marrowcaster"]
    scratch = tempfile.mkdtemp(prefix="marrowcaster-bench-")
    try:
        report = measure(programs, scratch, args.quick, rounds)
    finally:
        shutil.rmtree(scratch)
    print(report)
    if args.out:
        with open(args.out, "w") as f:
            f.write(report + "\n")


def measure(programs, scratch, quick, rounds):
    workloads, single = make_workloads(scratch, quick)
    times, messages = timed_rounds(programs, workloads, rounds, scratch)

    lines = ["| workload | program | median s | messages/s | MB/s | ratio to floor |",
             "|---|---|---:|---:|---:|---:|"]
    for name, title, path in workloads:
        size = os.path.getsize(path)
        floor = times[name]["floor"]
        for client, seconds in times[name].items():
            median = statistics.median(seconds)
            ratio = statistics.median(s / f for s, f in zip(seconds, floor))
            label = client if client in ("marrowcaster", "floor") else client + " (batching)"
            lines.append(f"| {name}: {title} | {label} | {median:.4f} | "
                         f"{messages[name] / median:,.0f} | {size / median / 1e6:.1f} | "
                         f"{ratio:.3f} |")

    w1 = workloads[0][2]
    part = os.path.join(scratch, "W1-part")
    with open(w1, "rb") as f, open(part, "wb") as out:
        out.write(b"".join(f.readlines()[:100000]))
    part_messages = wire_of(programs, part).count(b"\0")
    sends, calls = syscalls(programs, part, part_messages, scratch)

    empty = os.devnull
    startup = instructions(programs, "marrowcaster", empty)
    per_message = (instructions(programs, "marrowcaster", w1) - startup) / messages["W1"]
    plain_startup = instructions(programs, "unhardened", empty)
    plain = (instructions(programs, "unhardened", w1) - plain_startup) / messages["W1"]
    yardstick_startup = instructions(programs, "fgets_loop", empty)
    yardstick = (instructions(programs, "fgets_loop", w1) - yardstick_startup) / messages["W1"]

    end_runs = 20 if quick else 500
    ends, end_added = end_cost(programs, scratch, end_runs)

    line_runs = 5 if quick else 15
    one_line = one_line_runs(programs, scratch, line_runs)
    echo_mb, echo_rounds = (20, 1) if quick else (200, 3)
    echoed = echo_runs(programs, scratch, echo_mb, echo_rounds)
    paced = paced_calls(programs, scratch)

    small, large = (20, 40) if quick else (20, 200)
    memory = peak_memory_runs(programs, (small, large), single, scratch)

    def peaks(program, mb):
        low, median, high = (memory[(program, mb)][i] for i in (0, 1, -1))
        return f"{median:,} KiB ({low:,}-{high:,})"

    lines += [
        "",
        "| figure | marrowcaster | plain fgets loop | marrowcaster, not hardened |",
        "|---|---:|---:|---:|",
        f"| sends per message (W1, first {part_messages:,} lines, strace) | {sends:.4f} | | |",
        f"| system calls per message (same run) | {calls:.4f} | | |",
        f"| user-space instructions per message (W1, callgrind) | {per_message:.1f} | "
        f"{yardstick:.1f} | {plain:.1f} |",
        f"| instructions at start-up (empty input) | {startup:,} | {yardstick_startup:,} | "
        f"{plain_startup:,} |",
        f"| peak resident memory, {small} MB line through a pipe, median (range) of 3 | "
        f"{peaks('marrowcaster', small)} | {peaks('fgets_loop', small)} | |",
        f"| peak resident memory, {large} MB line through a pipe, median (range) of 3 | "
        f"{peaks('marrowcaster', large)} | {peaks('fgets_loop', large)} | |",
        "",
        f"The end of a run, one line against the sink, {end_runs} runs of each, "
        f"interleaved: {ends['with the end']:.0f} µs with it, "
        f"{ends['without it']:.0f} µs without it (median wall time of a whole run, "
        f"start to exit); the end adds {end_added:.0f} µs (median of the "
        "per-pair differences).",
        "",
        f"One line against three servers on loopback, median of {line_runs} runs "
        "(start to exit, ms):",
        "",
        "| server | marrowcaster | nc -N | socat -u |",
        "|---|---:|---:|---:|",
    ]
    titles = {"closes": "reads to the end, closes",
              "keeps": "reads to the end, keeps the connection",
              "greets": "greets, reads, closes"}
    for kind, row in one_line.items():
        cells = [f"{ms:.1f}" + (f" ({note})" if note else "") for ms, note in row.values()]
        lines.append(f"| {titles[kind]} | " + " | ".join(cells) + " |")
    lines += [
        "",
        f"{echo_mb} MB of lines through an echo server, median of {echo_rounds}: "
        + ", ".join(f"{name} {seconds:.2f} s ({note})" for name, (seconds, note) in echoed.items())
        + ".",
        "",
        f"A pipe fed a line every {PACED_GAP * 1000:.0f} ms, system calls per line (strace -c, "
        f"a run of {PACED_FEW} lines taken from one of {PACED_MANY}): "
        + ", ".join(f"{name} {calls:.2f}" for name, calls in paced.items()) + ".",
        "",
        f"Machine: {machine()}. {rounds} interleaved round(s); times are from the "
        "sink's accept to the end of the stream; ratios are medians of per-round ratios.",
    ]
    return "\n".join(lines)


if __name__ == "__main__":
    main()
