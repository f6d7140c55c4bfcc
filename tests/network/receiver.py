#!/usr/bin/env python3
"""The network rig's server: listens on port 7701 of every address of its
host, takes one connection and writes what arrives to OUT, reading at most
RATE bytes a second when --rate is given. With --reset-after it resets the
connection once that many bytes have come. --greet sends a line on
accepting, --echo sends back every byte it reads, --keep keeps the
connection open after the end of the stream until it is killed, and
--reset-at-end resets it as soon as it has read the end. --pause-after
BYTES --pause SECONDS stops reading for that long once that many bytes
have come; --never-read SECONDS reads nothing for that long, then takes
what its host holds for it without waiting, and resets. SIGUSR1 makes
it reset the connection at once and end, as a server that aborts. Prints
"listening" once it listens, and ends at the end of the stream, or at a
reset.

usage: receiver.py OUT [--rate BYTES] [--reset-after BYTES] [--greet] [--echo] [--keep]
                      [--reset-at-end] [--pause-after BYTES --pause SECONDS]
                      [--never-read SECONDS]
"""
import argparse
import os
import signal
import socket
import struct
import sys
import time

CHUNK = 16384


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--rate", type=int, default=0)
    parser.add_argument("--reset-after", type=int, default=0)
    parser.add_argument("--greet", action="store_true")
    parser.add_argument("--echo", action="store_true")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--reset-at-end", action="store_true")
    parser.add_argument("--pause-after", type=int, default=-1)
    parser.add_argument("--pause", type=float, default=0)
    parser.add_argument("--never-read", type=float, default=0)
    args = parser.parse_args()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # The host is the rig's own; the last run's connection may linger.
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("0.0.0.0", 7701))
    listener.listen(1)
    print("listening", flush=True)
    connection, _ = listener.accept()

    def abort(signum, frame):
        reset(connection)
        connection.close()
        os._exit(0)
    signal.signal(signal.SIGUSR1, abort)
    if args.greet:
        connection.sendall(b"hello\n")
    got = 0
    start = time.monotonic()
    with open(args.out, "wb", buffering=0) as out:
        if args.never_read:
            time.sleep(args.never_read)
            drain(connection, out)
            reset(connection)
            connection.close()
            return
        paused = False
        while True:
            if not paused and 0 <= args.pause_after <= got:
                time.sleep(args.pause)
                paused = True
                start += args.pause
            if args.rate:
                # Keep to the rate: wait until it allows the next chunk.
                due = start + got / args.rate
                time.sleep(max(0.0, due - time.monotonic()))
            try:
                data = connection.recv(CHUNK)
            except OSError as error:
                print(f"receiver: {error}", file=sys.stderr)
                return
            if not data:
                break
            out.write(data)
            got += len(data)
            if args.echo:
                connection.sendall(data)
            if args.reset_after and got >= args.reset_after:
                reset(connection)
                break
    if args.keep:
        time.sleep(3600)
    if args.reset_at_end:
        reset(connection)
    connection.close()


def drain(connection, out):
    """Writes to out what the host holds for connection, without waiting."""
    connection.setblocking(False)
    try:
        while data := connection.recv(CHUNK):
            out.write(data)
    except (BlockingIOError, OSError):
        pass


def reset(connection):
    """Makes the close of connection a reset."""
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


if __name__ == "__main__":
    main()
