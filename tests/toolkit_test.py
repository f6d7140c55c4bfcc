#!/usr/bin/env python3
"""Holds the Python tests' toolkit to what the tests take from it: its wire
model agrees with the C++ one (tests/wire_model.hpp) on a table of edges
and on every input of the fuzz corpus, and its server, in each behaviour
that the tests use and ends by itself, takes the real client's whole
stream with status 0, in-process and as `toolkit.py serve`.

usage: toolkit_test.py --binary MARROWCASTER --wire-model WIRE_MODEL_TOOL
"""
import argparse
import os
import random
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import toolkit  # noqa: E402

CORPUS = os.path.join(HERE, "fuzz", "corpus")
RUN_BOUND = 30	# seconds: each run here ends in well under one

# Inputs at the edges of a chunk and of a message.
EDGES = {
    "nothing": b"",
    "one byte": b"a",
    "a newline alone": b"\n",
    "a zero byte alone": b"\0",
    "a zero byte ending a line": b"line\0\n",
    "a zero byte, then the newline's own message": b"a\0b\n",
    "254 bytes and a newline": b"x" * 254 + b"\n",
    "255 bytes and a newline": b"x" * 255 + b"\n",
    "255 bytes, the last a zero byte": b"x" * 254 + b"\0",
    "256 bytes, no newline": b"x" * 256,
    "510 bytes, no newline": b"y" * 510,
    "CRLF lines": b"one\r\ntwo\r\n",
    "the test input, no final newline": toolkit.lines(20000, last_newline=False),
    "random lines with zero bytes": b"".join(
        toolkit.random_line(random.Random(7701), True) for _ in range(50)),
}

B = toolkit.Behaviour
BEHAVIOURS = {
    "closes": B(),
    "keeps": B(keep=True),
    "greets": B(greet=True),
    "echoes": B(echo=True),
    "half-closes at once": B(half_close=True),
    "floods a megabyte first": B(flood=1000 * 1000),
    "talks all the while": B(talk=0.1, rate=100 * 1000),
    "reads slowly": B(rate=200 * 1000),
    "pauses": B(pause_after=1000, pause=0.5),
    "resets at the end": B(reset_at_end=True),
}


def wire_models_agree(tool):
    problems = []
    inputs = list(EDGES.items())
    for name in sorted(os.listdir(CORPUS)):
        with open(os.path.join(CORPUS, name), "rb") as f:
            inputs.append((f"corpus {name}", f.read()))
    for name, data in inputs:
        cxx = subprocess.run([tool], input=data, stdout=subprocess.PIPE, check=True).stdout
        if toolkit.expected_wire(data) != cxx:
            problems.append(f"the wire models differ on {name}")
    print(f"wire models compared on {len(inputs)} inputs", flush=True)
    return problems


def served(binary, name, how, data):
    """Problems of one run against the in-process server."""
    server = toolkit.Server().start(how)
    outcome = toolkit.run_client([binary, server.address], data, RUN_BOUND, server=server)
    server.close()
    return judged(name, outcome, outcome.received, data)


def served_alone(binary, how, data, scratch):
    """Problems of one run against `toolkit.py serve`."""
    address = toolkit.free_loopback_address()
    received = os.path.join(scratch, "received")
    server = subprocess.Popen(toolkit.serve_command(received, how, address),
                              stdout=subprocess.PIPE, text=True)
    if server.stdout.readline().strip() != "listening":
        return ["toolkit.py serve did not start"]
    outcome = toolkit.run_client([binary, address], data, RUN_BOUND)
    server.wait(timeout=RUN_BOUND)
    with open(received, "rb") as f:
        return judged("toolkit.py serve " + " ".join(toolkit.serve_command("", how)[4:]),
                      outcome, f.read(), data)


def judged(name, outcome, stream, data):
    if outcome.status != 0 or outcome.err:
        return [f"{name}: status {outcome.status}, stderr {outcome.err!r}"]
    if stream != toolkit.expected_wire(data):
        return [f"{name}: the server got {len(stream or b'')} of "
                f"{len(toolkit.expected_wire(data))} bytes"]
    return []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--wire-model", required=True)
    args = parser.parse_args()
    problems = wire_models_agree(args.wire_model)
    data = toolkit.lines(200 * 1000)
    results = {}
    threads = [threading.Thread(target=lambda n=n, h=h: results.__setitem__(
        n, served(args.binary, n, h, data))) for n, h in BEHAVIOURS.items()]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for name in BEHAVIOURS:
        problems += results[name]
    with tempfile.TemporaryDirectory() as scratch:
        problems += served_alone(args.binary, B(greet=True, echo=True), data, scratch)
    for problem in problems:
        print(f"FAIL {problem}", flush=True)
    print(f"{len(BEHAVIOURS) + 1} server runs", flush=True)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
