#!/usr/bin/env python3
"""Cross-builds marrowcaster for other architectures that Debian builds,
with warnings as errors, and runs each build under qemu-user against real
receivers on loopback: the demo's six messages, a 3 MB stream exact, a
server that resets as soon as it has read the end, and one line to a
server that keeps the connection. Under qemu-user, TCP_INFO comes back cut
to its first bytes, so the end is judged by the send queue (SIOCOUTQ), as
on an older kernel.

usage: tests/cross/check.py [ARCH ...]    (default: every one below)
Needs Debian's g++-TRIPLET and qemu-user-static; .ci/run installs them.
"""
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests"))
import bounds  # noqa: E402	the program's bounds, from its one source

PORT = bounds.PORT
PROMPT = 20	# seconds: an end that waited for nothing, slowed by emulation

# Debian's name for the architecture: its compiler triplet and qemu.
ARCHES = {
    "arm64": ("aarch64-linux-gnu", "aarch64", "qemu-aarch64-static"),
    "armhf": ("arm-linux-gnueabihf", "arm", "qemu-arm-static"),
    "riscv64": ("riscv64-linux-gnu", "riscv64", "qemu-riscv64-static"),
    "s390x": ("s390x-linux-gnu", "s390x", "qemu-s390x-static"),
}

# The rig's wire model and inputs.
sys.path.insert(0, os.path.join(ROOT, "tests", "network"))
import rig  # noqa: E402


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


def listener():
    """A socket listening on port 7701 of a free address in 127.0.0.0/8."""
    for _ in range(1000):
        address = "127.%d.%d.%d" % tuple(random.randint(1, 254) for _ in range(3))
        sock = socket.socket()
        try:
            sock.bind((address, PORT))
        except OSError:
            sock.close()
            continue
        sock.listen(1)
        return sock, address
    sys.exit("cross: no free loopback address")


def serve(sock, got, behaviour):
    """Accepts one connection and reads it to the end; then closes it,
    resets it, or keeps it until the client has gone."""
    sock.settimeout(60)
    conn, _ = sock.accept()
    conn.settimeout(60)
    while data := conn.recv(65536):
        got += data
    if behaviour == "resets":
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    elif behaviour == "keeps":
        time.sleep(PROMPT + 5)
    conn.close()


def run(arch, binary, data, behaviour):
    """Problems of one run: the status, the diagnostic, what arrived."""
    triplet, _, qemu = ARCHES[arch]
    sock, address = listener()
    got = bytearray()
    server = threading.Thread(target=serve, args=(sock, got, behaviour), daemon=True)
    server.start()
    start = time.monotonic()
    client = subprocess.run([qemu, "-L", f"/usr/{triplet}", binary, address], input=data,
                            stderr=subprocess.PIPE, timeout=120)
    took = time.monotonic() - start
    if behaviour != "keeps":
        server.join(timeout=60)
    sock.close()
    problems = []
    if client.returncode != 0 or client.stderr:
        problems.append(f"status {client.returncode}, stderr {client.stderr!r}")
    if bytes(got) != rig.expected_wire(data):
        problems.append(f"received {len(got)} of {len(rig.expected_wire(data))} bytes")
    if behaviour == "keeps" and took > PROMPT:
        problems.append(f"ended after {took:.1f} s: it waited for a silent server")
    return problems


DEMO = (b"hello, marrowcaster\nCRLF line\r\n\nlong line: " + b"x" * 300 +
        b"\nno final newline")
CHECKS = [
    ("the demo's six messages", DEMO, "closes", 1),
    ("3 MB exact", rig.lines(3 * 1000 * 1000), "closes", 1),
    ("a server that resets once it has read the end (5 runs)", rig.lines(300 * 1000), "resets", 5),
    ("one line, a server that keeps the connection", b"one line\n", "keeps", 1),
]


def main():
    arches = sys.argv[1:] or list(ARCHES)
    failed = 0
    for arch in arches:
        if arch not in ARCHES:
            sys.exit(f"usage: tests/cross/check.py [{' | '.join(ARCHES)} ...]")
        missing = [tool for tool in (f"{ARCHES[arch][0]}-g++", ARCHES[arch][2])
                   if shutil.which(tool) is None]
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
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
