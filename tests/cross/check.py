#!/usr/bin/env python3
"""Cross-builds marrowcaster for other architectures that Debian builds,
with warnings as errors, and runs each build against real receivers on
loopback: the demo's six messages, a 3 MB stream exact, a server that
resets as soon as it has read the end, and one line to a server that
keeps the connection. i386 runs natively, through the kernel's 32-bit
layer and the cross compiler's own C library, and must see the whole
TCP_INFO (strace shows the length that getsockopt returns); the others
run under qemu-user, where TCP_INFO comes back cut to its first bytes, so
the end is judged by the send queue (SIOCOUTQ), as on an older kernel.

usage: tests/cross/check.py [ARCH ...]    (default: every one below)
Needs Debian's g++-TRIPLET, qemu-user-static and strace; .ci/run installs
them.
"""
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests"))
import toolkit  # noqa: E402	the server, the wire model, the inputs, the runner

PROMPT = 20	# seconds: an end that waited for nothing, slowed by emulation

# Debian's name for the architecture: its compiler triplet, its processor
# for CMake, and its qemu (None: it runs natively).
ARCHES = {
    "arm64": ("aarch64-linux-gnu", "aarch64", "qemu-aarch64-static"),
    "armhf": ("arm-linux-gnueabihf", "arm", "qemu-arm-static"),
    "riscv64": ("riscv64-linux-gnu", "riscv64", "qemu-riscv64-static"),
    "s390x": ("s390x-linux-gnu", "s390x", "qemu-s390x-static"),
    # Run natively, through the kernel's 32-bit layer: the 32-bit ABI on a
    # real kernel, with the whole TCP_INFO.
    "i386": ("i686-linux-gnu", "i686", None),
}

# The rig's wire model and inputs.
sys.path.insert(0, os.path.join(ROOT, "tests", "network"))

# Where tcpi_bytes_acked ends in struct tcp_info: a shorter TCP_INFO has
# none, and the program falls back on the send queue.
BYTES_ACKED_END = 128


def runner(arch):
    """The command that runs a binary of arch: qemu with the cross
    compiler's C library, or, natively, that library's own loader."""
    triplet, _, qemu = ARCHES[arch]
    if qemu:
        return [qemu, "-L", f"/usr/{triplet}"]
    return [f"/usr/{triplet}/lib/ld-linux.so.2", "--library-path", f"/usr/{triplet}/lib"]


def build(arch):
    """The cross-built binary's path; exits on a failed build."""
    triplet, processor, _ = ARCHES[arch]
    tree = os.path.join(ROOT, f"build-{arch}")
    for args in (["cmake", "-S", ROOT, "-B", tree, "-DCMAKE_BUILD_TYPE=Release",
                  "-DCMAKE_SYSTEM_NAME=Linux", f"-DCMAKE_SYSTEM_PROCESSOR={processor}",
                  f"-DCMAKE_C_COMPILER={triplet}-gcc", f"-DCMAKE_CXX_COMPILER={triplet}-g++",
                  "-DMARROWCASTER_WERROR=ON", "-DMARROWCASTER_TESTS=OFF",
                  "-DMARROWCASTER_BENCH=OFF"],
                 ["cmake", "--build", tree, "-j", "4", "--target", "marrowcaster"]):
        result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if result.returncode != 0:
            sys.exit(f"cross: {' '.join(args)} failed:\n{result.stdout}")
    return os.path.join(tree, "marrowcaster")


SERVERS = {"closes": toolkit.Behaviour(), "resets": toolkit.Behaviour(reset_at_end=True),
           "keeps": toolkit.Behaviour(keep=True)}
RUN_BOUND = 120	# seconds: a run under emulation that has not ended by then is stuck


def run(arch, binary, data, behaviour):
    """Problems of one run: the status, the diagnostic, what arrived."""
    server = toolkit.Server().start(SERVERS[behaviour])
    try:
        outcome = toolkit.run_client([*runner(arch), binary, server.address], data,
                                     RUN_BOUND, server=server)
    except toolkit.DiagnosticError as error:	# not the one diagnostic its status says
        server.close()
        return [str(error)]
    got = outcome.received
    server.close()
    wire = toolkit.expected_wire(data)
    problems = []
    if outcome.status != 0 or outcome.err:
        problems.append(f"status {outcome.status}, stderr {outcome.err!r}")
    if got != wire:
        problems.append(f"received {len(got or b'')} of {len(wire)} bytes")
    if behaviour == "keeps" and outcome.seconds > PROMPT:
        problems.append(f"ended after {outcome.seconds:.1f} s: it waited for a silent server")
    return problems


def tcp_info_problems(arch, binary):
    """Problems of the TCP_INFO that a run of arch's binary gets: each
    getsockopt's returned length must hold tcpi_bytes_acked."""
    server = toolkit.Server().start(SERVERS["closes"])
    trace = os.path.join(ROOT, f"build-{arch}", "getsockopt.trace")
    try:
        outcome = toolkit.run_client(["strace", "-f", "-qq", "-e", "trace=getsockopt", "-o", trace,
                                      *runner(arch), binary, server.address],
                                     b"one line\n", RUN_BOUND, server=server)
    except toolkit.DiagnosticError as error:
        server.close()
        return [str(error)]
    server.close()
    with open(trace) as f:
        lengths = [int(n) for n in re.findall(r"TCP_INFO, .*\[(?:\d+ => )?(\d+)\]", f.read())]
    if outcome.status != 0 or not lengths:
        return [f"status {outcome.status}, {len(lengths)} TCP_INFO reads, stderr {outcome.err!r}"]
    if min(lengths) < BYTES_ACKED_END:
        return [f"TCP_INFO of {min(lengths)} bytes, without tcpi_bytes_acked"]
    return []


DEMO = (b"hello, marrowcaster\nCRLF line\r\n\nlong line: " + b"x" * 300 +
        b"\nno final newline")
CHECKS = [
    ("the demo's six messages", DEMO, "closes", 1),
    ("3 MB exact", toolkit.lines(3 * 1000 * 1000), "closes", 1),
    ("a server that resets once it has read the end (5 runs)", toolkit.lines(300 * 1000), "resets", 5),
    ("one line, a server that keeps the connection", b"one line\n", "keeps", 1),
]


def main():
    arches = sys.argv[1:] or list(ARCHES)
    failed = 0
    for arch in arches:
        if arch not in ARCHES:
            sys.exit(f"usage: tests/cross/check.py [{' | '.join(ARCHES)} ...]")
        missing = [tool for tool in (f"{ARCHES[arch][0]}-g++", runner(arch)[0],
                                     "strace" if ARCHES[arch][2] is None else None)
                   if tool and shutil.which(tool) is None]
        if missing:
            sys.exit(f"cross: missing {', '.join(missing)}")
        binary = build(arch)
        for name, data, behaviour, runs in CHECKS:
            problems = []
            for _ in range(runs):
                problems += run(arch, binary, data, behaviour)
            print(f"{'ok  ' if not problems else 'FAIL'} {arch}: {name}"
                  + "".join(f"\n     {p}" for p in problems), flush=True)
            failed += bool(problems)
        if ARCHES[arch][2] is None:
            problems = tcp_info_problems(arch, binary)
            print(f"{'ok  ' if not problems else 'FAIL'} {arch}: the whole TCP_INFO"
                  + "".join(f"\n     {p}" for p in problems), flush=True)
            failed += bool(problems)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
