#!/usr/bin/env python3
"""A journalctl for the feeder's tests, put on PATH as journalctl: the
journal is the file that FAKE_JOURNAL names, one JSON entry a line as
journalctl --output=json writes them, each with its __CURSOR. It reads
the few options the feeder may use and fails on any other; each run's
arguments are appended to FAKE_JOURNAL.calls.

    --quiet --no-pager --output=json --all --output-fields=F   taken, nothing to do
    --lines=N           with a cursor, the first N after it; else the last N
    --after-cursor=C    the entries after the one whose __CURSOR is C
    --follow            each entry added from now on (with --lines=0 only);
                        it ends once its parent has gone
"""
import json
import os
import sys
import time

TAKEN = ("--quiet", "--no-pager", "--output=json", "--all")


def entries(path):
    """The journal's entries, in order, as the lines of its file."""
    try:
        with open(path, encoding="utf-8") as file:
            return [line for line in file if line.endswith("\n")]
    except FileNotFoundError:
        return []


def main(argv):
    path = os.environ["FAKE_JOURNAL"]
    with open(path + ".calls", "a", encoding="utf-8") as calls:
        calls.write(json.dumps(argv) + "\n")
    lines, after, follow = None, None, False
    for word in argv:
        if word in TAKEN or word.startswith("--output-fields="):
            continue
        if word.startswith("--lines=") and word[len("--lines="):].isdigit():
            lines = int(word[len("--lines="):])
        elif word.startswith("--after-cursor="):
            after = word[len("--after-cursor="):]
        elif word == "--follow":
            follow = True
        else:
            print(f"fake journalctl: unknown argument {word}", file=sys.stderr)
            return 1
    journal = entries(path)
    if follow:
        if lines != 0 or after is not None:
            print("fake journalctl: --follow is used with --lines=0 alone", file=sys.stderr)
            return 1
        parent, seen = os.getppid(), len(journal)
        while os.getppid() == parent:
            journal = entries(path)
            for line in journal[seen:]:
                sys.stdout.write(line)
            sys.stdout.flush()
            seen = len(journal)
            time.sleep(0.02)
        return 0
    if after is not None:
        cursors = [json.loads(line)["__CURSOR"] for line in journal]
        if after not in cursors:
            print(f"fake journalctl: no entry has the cursor {after}", file=sys.stderr)
            return 1
        journal = journal[cursors.index(after) + 1:]
        if lines is not None:
            journal = journal[:lines]
    elif lines is not None:
        journal = journal[len(journal) - lines:] if lines else []
    try:
        sys.stdout.writelines(journal)
        sys.stdout.flush()
    except BrokenPipeError:
        return 0
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
