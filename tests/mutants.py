#!/usr/bin/env python3
"""Proves that the fault tests test something: for each piece of failure
handling, builds a copy of the program without it and checks that the
tests named for it fail there (and that the unchanged copy passes them).

usage: tests/mutants.py [build-dir]    (default: build-mutants)
"""
import os
import re
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# (name, file, text, replacement, ctest regex of the tests that must fail)
MUTANTS = [
    ("no retry of interrupted sends", "src/line_relay.cpp",
     "if (errno == EINTR)\n\t\t\t\tcontinue;\n", "",
     "ShortAndInterruptedSends"),
    ("short sends not completed", "src/line_relay.cpp",
     "message += sent;\n\t\tlength -= static_cast<size_t>(sent);",
     "break;",
     "ShortAndInterruptedSends"),
    ("failed sends ignored", "src/line_relay.cpp",
     "perror(\"marrowcaster: send\");\n\t\t\treturn false;",
     "return true;",
     "ResetConnection|BrokenPipeIgnored|NetworkRig"),
    ("broken pipe signal suppressed", "src/line_relay.cpp",
     "send(fd, message, length, 0)", "send(fd, message, length, MSG_NOSIGNAL)",
     "EndsTheClientByBrokenPipe"),
    ("sends that would block taken for failures", "src/line_relay.cpp",
     "send(fd, message, length, 0)", "send(fd, message, length, MSG_DONTWAIT)",
     "ServerThatDoesNotReadYet"),
    ("lines held back for more (MSG_MORE)", "src/line_relay.cpp",
     "send(fd, message, length, 0)", "send(fd, message, length, MSG_MORE)",
     "Framing"),
    ("a chunk with zero bytes sent with one send", "src/line_relay.cpp",
     "\tconst char *end = chunk + length;\n",
     "\treturn send_message(fd, chunk, length + 1);\n\tconst char *end = chunk + length;\n",
     "Framing.*Zero"),
    ("read errors taken for the end", "src/line_relay.cpp",
     "if (!ferror_unlocked(in))\n\t\t\t\treturn true;", "return true;",
     "ReadError"),
    ("a read that finds no data yet taken for an error", "src/line_relay.cpp",
     "if (errno != EAGAIN && errno != EWOULDBLOCK) {", "if (true) {",
     "NonBlockingInput"),
    ("the piece read before a read found no data sent as a message",
     "src/line_relay.cpp",
     "\twhile (ferror_unlocked(in)) {",
     "\tif (ferror_unlocked(in)) {\n\t\tclearerr_unlocked(in);\n\t\treturn true;\n\t}\n"
     "\twhile (false) {",
     "NonBlockingInput"),
    ("text after a zero byte dropped", "src/line_relay.cpp",
     "const void *terminator = memrchr(line, '\\0', line_buffer_size);",
     "const void *terminator = line + strlen(line);",
     "Framing.*Zero|Property"),
    ("bytes of earlier chunks taken for the end of a line", "src/line_relay.cpp",
     "memset(line, fill_byte, length + 1);", "",
     "ShortLastLineAfterLongOne|ZeroInLastLineAfterLongOne|Property"),
    ("fill byte not restored after a whole line", "src/line_relay.cpp",
     "\t\t\tline[length] = fill_byte;\n", "",
     "ShortLastLineAfterLongOne|ZeroInLastLineAfterLongOne|Property"),
    ("no close after a failed connect", "src/server_connection.cpp",
     "\t\tclose(fd);\n\t\treturn -1;", "\t\treturn -1;",
     "NothingListeningLeavesNoDescriptorOpen"),
    ("every address tried", "src/server_connection.cpp",
     "\t\tperror(\"marrowcaster: connect\");",
     "\t\tfor (char **a = entry->h_addr_list + 1; *a != nullptr; a++) {\n"
     "\t\t\tmemmove(&server.sin_addr, *a, sizeof server.sin_addr);\n"
     "\t\t\tif (connect(fd, reinterpret_cast<struct sockaddr *>(&server), sizeof server) == 0)\n"
     "\t\t\t\treturn fd;\n"
     "\t\t}\n"
     "\t\tperror(\"marrowcaster: connect\");",
     "OnlyTheFirstOfSeveralAddresses"),
    ("socket made before the host is resolved", "src/server_connection.cpp",
     "struct hostent *entry = gethostbyname(host);",
     "int early = socket(AF_INET, SOCK_STREAM, 0);\n"
     "\tif (early < 0) {\n\t\tperror(\"marrowcaster: socket\");\n\t\treturn -1;\n\t}\n"
     "\tclose(early);\n"
     "\tstruct hostent *entry = gethostbyname(host);",
     "Failure.WritesOneDiagnostic.*(Host|Label|Percent|Space)|OnlyAnIPv6Address"),
    ("IPv6 entries used", "src/server_connection.cpp",
     "struct hostent *entry = gethostbyname(host);",
     "struct hostent *entry = gethostbyname2(host, AF_INET6);\n"
     "\tif (entry == nullptr) entry = gethostbyname(host);\n"
     "\telse entry->h_length = 4;",
     "OnlyAnIPv6Address"),
    ("no guard of the standard descriptors", "src/client.cpp",
     "if (!open_standard_descriptors()) {", "if (false) {",
     "ClosedAtStart"),
    ("the guard's /dev/null opened read-write", "src/client.cpp",
     "fd == STDIN_FILENO ? O_WRONLY : O_RDONLY", "O_RDWR",
     "ClosedAtStart.*/Stdin"),
    ("no wait for acknowledgement", "src/client.cpp",
     "\tif (!finish_connection(fd))\n\t\treturn 1;\n", "",
     "EndOfRun|NetworkRig"),
    ("what the server sends left unread at the end", "src/server_connection.cpp",
     "(!seen.closed && !discard_incoming(fd, &seen, &last_progress))", "false",
     "EndOfRun.Greeting"),
    ("status 0 at the bound with bytes unacknowledged", "src/server_connection.cpp",
     "\t\t\tif (unacknowledged == 0)\n\t\t\t\treturn true;", "\t\t\treturn true;",
     "BytesNeverAcknowledged"),
    ("a silent server waited for until it closes", "src/server_connection.cpp",
     "(!seen.bytes || seen.closed)", "seen.closed",
     "SilentServer"),
]


def run(args, cwd):
    return subprocess.run(args, cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)


def build_and_test(tree, build, regex):
    """'pass' when every test matching regex passes in tree, 'fail' when one
    fails, 'skip' when every one of them skipped (the machine lacks what
    they need, such as a mount namespace)."""
    for args in (["cmake", "-S", tree, "-B", build, "-DCMAKE_BUILD_TYPE=Release"],
                 ["cmake", "--build", build, "-j", "4"]):
        result = run(args, tree)
        if result.returncode != 0:
            sys.exit(f"mutants: {' '.join(args)} failed:\n{result.stdout}")
    result = run(["ctest", "--test-dir", build, "-j", "8", "-R", regex], tree)
    if "No tests were found" in result.stdout:
        sys.exit(f"mutants: no test matches {regex}")
    if result.returncode != 0:
        return "fail"
    ran = re.findall(r"Test +#\d+: .*?(Passed|\*\*\*Skipped)", result.stdout)
    return "skip" if ran and all(r == "***Skipped" for r in ran) else "pass"


def main():
    work = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-mutants")
    tree = os.path.join(work, "tree")
    shutil.rmtree(work, ignore_errors=True)
    shutil.copytree(ROOT, tree, ignore=shutil.ignore_patterns(".git", "build*"))
    build = os.path.join(work, "build")

    every = "|".join(m[4] for m in MUTANTS)
    if build_and_test(tree, build, every) == "fail":
        sys.exit("mutants: the unchanged program fails its own tests")

    survivors = 0
    for name, path, text, replacement, regex in MUTANTS:
        source = os.path.join(tree, path)
        with open(source) as f:
            original = f.read()
        if original.count(text) != 1:
            sys.exit(f"mutants: '{name}' no longer applies to {path}")
        with open(source, "w") as f:
            f.write(original.replace(text, replacement))
        start = time.monotonic()
        outcome = build_and_test(tree, build, regex)
        verdict = {"fail": "caught  ", "pass": "SURVIVED",
                   "skip": "untested (its tests skip on this machine)"}[outcome]
        print(f"{verdict} {name} ({regex}, {time.monotonic() - start:.0f} s)", flush=True)
        survivors += outcome == "pass"
        with open(source, "w") as f:
            f.write(original)
    if survivors:
        sys.exit(f"mutants: {survivors} mutant(s) survived")


if __name__ == "__main__":
    main()
