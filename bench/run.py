#!/usr/bin/env python3
"""The marrowcaster benchmark.

Builds the programs (Release), generates the workloads deterministically and
runs marrowcaster, the floor (the same messages precomputed, one send each)
and two batching peers (nc -N, socat: not the same job, shown for context)
against a checking sink on 127.0.9.1, interleaved round by round. Then the
deterministic figures: system calls per message (strace), user-space
instructions per message and at start-up (callgrind), and peak resident
memory (wait4) for 20 MB and 200 MB fed through a pipe; the instructions
also for a build without hardening (-DMARROWCASTER_HARDEN=OFF), and what
the end of a run (the wait for acknowledgement) adds to a one-line run.

usage: bench/run.py [--quick] [--rounds N] [--out FILE]

It fails only when a stream does not match what the wire format says or a
program fails; never on a time.
"""
import argparse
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
ADDRESS = "127.0.9.1"
MiB = 1024 * 1024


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


def run_once(sink, what, args, stdin_path):
    """Runs one client; returns the seconds from accept to the stream's end."""
    with open(stdin_path, "rb") as stdin:
        result = subprocess.run(args, stdin=stdin, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
    if result.returncode != 0:
        fail(f"{what} failed ({result.returncode}): {result.stderr.decode(errors='replace')}")
    return sink.verdict(what)


def peers_available():
    """nc (OpenBSD's, for -N) and socat; installs them when root and missing."""
    def present():
        nc = shutil.which("nc")
        openbsd = nc and "-N" in subprocess.run(
            [nc, "-h"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
        return bool(openbsd) and shutil.which("socat") is not None
    if present():
        return True
    if os.geteuid() == 0 and shutil.which("apt-get"):
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        subprocess.run(["apt-get", "update"], **quiet)
        subprocess.run(["apt-get", "install", "-y", "netcat-openbsd", "socat"],
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"), **quiet)
    if present():
        return True
    print("bench: nc (netcat-openbsd) or socat missing: peers left out", file=sys.stderr)
    return False


def timed_rounds(programs, workloads, rounds, peers, scratch):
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
                   ("floor", [programs["floor"], ADDRESS, path], os.devnull)]
        if peers:
            clients += [("nc -N", ["nc", "-N", ADDRESS, "7701"], wire_path),
                        ("socat", ["socat", "-u", "FILE:" + wire_path,
                                   f"TCP:{ADDRESS}:7701"], os.devnull)]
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
    calls = {}
    with open(out) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[3].isdigit():
                calls[fields[-1]] = int(fields[3])
    return calls.get("sendto", 0) / messages, calls["total"] / messages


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
    peers = peers_available()
    times, messages = timed_rounds(programs, workloads, rounds, peers, scratch)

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
        f"Machine: {machine()}. {rounds} interleaved round(s); times are from the "
        "sink's accept to the end of the stream; ratios are medians of per-round ratios.",
    ]
    return "\n".join(lines)


if __name__ == "__main__":
    main()
