#!/usr/bin/env python3
"""Proves that the fault tests test something: for each piece of failure
handling, builds a copy of the program without it and checks that the
tests named for it fail there (and that the unchanged copy passes them).
A mutant of the connection's rules (src/connection_rules.*) must be
caught by the rules' table (ctest -L rules) alone; the tests named for it
end to end, if any, are run too, and whether they catch it is reported.

usage: tests/mutants.py [build-dir]    (default: build-mutants)
       tests/mutants.py --campaign [build-dir] [SEED]
       tests/mutants.py --list [build]       (default: build)
MUTANT_JOBS sets how many run side by side (one for each CPU that the
run may use, as taskset narrows them, and 2 at least: they mostly wait);
MUTANTS_MATCHING, a regular expression, picks the mutants by name. The
longest start first: those whose tests wait out the program's bounds.

--list prints each mutant with the tests that its regular expression picks
in an existing build, and fails when one picks none.

--campaign runs, for each mutant of the end of a run and of the rule for
giving up, the network rig's randomized campaign instead (300 runs from
SEED, 20261221 unless given, stopping at the first broken run), and says
which of them the campaign alone catches. Needs what the campaign needs
(root); takes up to about three minutes a mutant.
"""
import concurrent.futures
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _header_constant(name):
    """The text in src/connection_rules.hpp that sets the constant name,
    and its value."""
    with open(os.path.join(ROOT, "src", "connection_rules.hpp")) as f:
        match = re.search(rf"\b{name} = ([\d']+);", f.read())
    if match is None:
        sys.exit(f"mutants: src/connection_rules.hpp sets no {name}")
    return match.group(0), int(match.group(1).replace("'", ""))


def bound_mutant(what, constant, numerator, denominator, tests):
    """The mutant that sets a bound of the header to numerator/denominator
    of the header's own value, named by what it becomes: what, then the
    new figure in seconds (or milliseconds, under one second)."""
    text, value = _header_constant(constant)
    changed = value * numerator // denominator
    figure = f"{changed / 1e9:g} s" if changed >= 1_000_000_000 else f"{changed / 1e6:g} ms"
    return (f"{what} {figure}", "src/connection_rules.hpp", text,
            f"{constant} = " + f"{changed:_};".replace("_", "'"), tests)


# (name, file, text, replacement, ctest regex of the tests that must fail)
MUTANTS = [
    # The journal feeder: its cursor, its wait between batches, its lines.
    ("the feeder's cursor moved whatever marrowcaster's status", "packaging/journal-feed.in",
     "status = send(client, host, batch[1]) if batch is not None else None",
     "status = send(client, host, batch[1]) * 0 if batch is not None else None",
     "JournalFeed.cursor"),
    ("the feeder's cursor committed before the send", "packaging/journal-feed.in",
     "        status = send(client, host, batch[1]) if batch is not None else None\n",
     "        if batch is not None:\n            commit(state, batch[0])\n"
     "        status = send(client, host, batch[1]) if batch is not None else None\n",
     "JournalFeed.(cursor|kills)"),
    ("the feeder looking for entries every 5 s", "packaging/journal-feed.in",
     "select.select([descriptor], [], [])\n", "select.select([descriptor], [], [], 5)\n",
     "JournalFeed.quiet"),
    ("the feeder's long messages left whole", "packaging/journal-feed.in",
     "room = LINE - 1 - len(start)", "room = 1 << 20",
     "JournalFeed.lines"),
    # Sending, and the connection's other direction while it waits.
    ("no retry of interrupted sends", "src/server_connection.cpp",
     "} else if (errno != EINTR) {", "} else {",
     "ShortSends"),
    ("short sends not completed", "src/server_connection.cpp",
     "\t\t\tbytes += sent;\n\t\t\tlength -= static_cast<std::size_t>(sent);\n\t\t\tif (length == 0)\n\t\t\t\treturn;",
     "\t\t\treturn;",
     "ShortSends"),
    ("failed sends ignored", "src/server_connection.cpp",
     "\t\t\tfail(\"send\", strerror(errno));\n\t\t}\n\t\tsent = send(",
     "\t\t\treturn;\n\t\t}\n\t\tsent = send(",
     "ResetConnection|SigpipeIgnored|NetworkRig"),
    ("broken pipe signal suppressed", "src/server_connection.hpp",
     "send(connection->fd, bytes, length, 0)", "send(connection->fd, bytes, length, MSG_NOSIGNAL)",
     "EndsBySigpipe"),
    ("sends that would block taken for failures", "src/server_connection.cpp",
     "} else if (errno == EAGAIN || errno == EWOULDBLOCK) {", "} else if (false) {",
     "ServerThatDoesNotReadYet|EchoServer"),
    ("bytes counted as what the first send took", "src/server_connection.hpp",
     "\tconnection->handed_over += length;\n\tssize_t sent = send(connection->fd, bytes, length, 0);",
     "\tssize_t sent = send(connection->fd, bytes, length, 0);\n"
     "\tconnection->handed_over += sent > 0 ? static_cast<std::uint64_t>(sent) : 0;",
     "StoppedReader.*AtTheEndTalking"),
    ("the waits watching a closed stream", "src/server_connection.cpp",
     "(room ? POLLOUT : 0) | (connection->closed ? 0 : POLLIN)", "(room ? POLLOUT : 0) | POLLIN",
     "StoppedReader.*HalfClosed|ServerWhileIdle.HalfCloses"),
    ("a zero-timeout poll in the wait for room", "src/server_connection.cpp",
     "wait_round(connection, false, true, next_look_at(*connection, -1, -1))",
     "wait_round(connection, false, true, now_ns())",
     "StoppedReader.*InTheRelay"),
    ("the relay's wait never looking at the connection", "src/server_connection.cpp",
     "wait_round(connection, false, true, next_look_at(*connection, -1, -1))",
     "wait_round(connection, false, true, -1)",
     "NamespaceFaults"),
    ("no reading while a send waits", "src/server_connection.cpp",
     "(room ? POLLOUT : 0) | (connection->closed ? 0 : POLLIN)",
     "room ? POLLOUT : (connection->closed ? 0 : POLLIN)",
     "EchoServer"),
    ("lines held back for more (MSG_MORE)", "src/server_connection.hpp",
     "send(connection->fd, bytes, length, 0)", "send(connection->fd, bytes, length, MSG_MORE)",
     "Framing"),
    # Reading and framing.
    ("a chunk with zero bytes sent with one send", "src/line_relay.cpp",
     "\tconst char *end = chunk + length;\n",
     "\treturn send_to_server(connection, chunk, length + 1);\n\tconst char *end = chunk + length;\n",
     "Framing.*Zero"),
    ("read errors taken for the end", "src/line_relay.cpp",
     "\t\t\tfail(\"read\", strerror(errno));", "\t\t\texit(0);",
     "ReadError"),
    ("a read that finds no data yet taken for an error", "src/line_relay.cpp",
     "if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)", "if (errno != EINTR)",
     "InputCallCutShort.*ReadFindingNothing"),
    ("an interrupted read taken for an error", "src/line_relay.cpp",
     "if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)",
     "if (errno != EAGAIN && errno != EWOULDBLOCK)",
     "InputCallCutShort.*ReadInterrupted"),
    ("the wait for input waits for POLLOUT", "src/server_connection.cpp",
     "{input ? STDIN_FILENO : -1, POLLIN, 0},", "{input ? STDIN_FILENO : -1, POLLOUT, 0},",
     "InputInPieces"),
    ("a read error inside a line taken for the end", "src/line_relay.cpp",
     "\t\t\tfail(\"read\", strerror(errno));", "\t\t\treturn 0;",
     "ReadError|InputInPieces"),
    ("a terminal's hang-up taken for the end", "src/line_relay.cpp",
     "\t\t\tif (!hung_up_terminal())\n\t\t\t\treturn 0;", "\t\t\treturn 0;",
     "ReadErrorInALine|HangUp"),
    ("a text limit of 254 bytes", "src/line_relay.cpp",
     "constexpr std::size_t max_text = line_buffer_size - 1;",
     "constexpr std::size_t max_text = line_buffer_size - 2;",
     "Framing|InputInPieces"),
    ("standard input unbuffered", "src/line_relay.cpp",
     "setvbuf(in, input_buffer, _IOFBF, sizeof input_buffer);", "setvbuf(in, nullptr, _IONBF, 0);",
     "ReadCalls"),
    ("text after a zero byte dropped", "src/line_relay.cpp",
     "const void *terminator = memrchr(line, '\\0', line_buffer_size);",
     "const void *terminator = line + strlen(line);",
     "Framing.*Zero|Property|InputInPieces"),
    ("bytes of earlier chunks taken for the end of a line", "src/line_relay.cpp",
     "memset(line, fill_byte, length + 1);", "",
     "ShortLastLineAfterLongOne|ZeroInLastLineAfterLongOne|Property"),
    ("fill byte not restored after a whole line", "src/line_relay.cpp",
     "\t\t\tline[length] = fill_byte;\n", "",
     "ShortLastLineAfterLongOne|ZeroInLastLineAfterLongOne|Property"),
    ("the input stream's failure left unsaid", "src/line_relay.cpp",
     "\t\tfail(\"fopencookie\", strerror(errno));", "\t\texit(1);",
     "InputStreamThatCannotBeMade"),
    # Options.
    ("--help answered for its prefix", "src/client.cpp",
     "strcmp(option, \"--help\") == 0", "strncmp(option, \"--help\", 6) == 0",
     "Options.*HelpWith"),
    ("--version answered for its prefix", "src/client.cpp",
     "strcmp(option, \"--version\") != 0", "strncmp(option, \"--version\", 9) != 0",
     "Options.*VersionWith"),
    ("an answer's failed write taken for success", "src/client.cpp",
     "if (!written || fflush(stdout) != 0) {", "if (!written) {",
     "Options.*(ClosedOutput|FullDevice)"),
    ("the help's latest give-up a second short", "src/client.cpp",
     "static_cast<long long>(longest_give_up_ns / ns_per_s)",
     "static_cast<long long>(longest_give_up_ns / ns_per_s - 1)",
     "Help.StatesTheFigures"),
    ("the help's port typed by hand", "src/client.cpp",
     "static_cast<unsigned>(server_port), line_buffer_size - 1,", "7702u, line_buffer_size - 1,",
     "Help.StatesTheFigures"),
    # The tool scripts.
    ("receive.sh waiting for a connection that never comes", "tools/receive.sh",
     ': 2>/dev/null <>"/dev/tcp/$host/$port" || true', "true",
     "ToolScripts"),
    ("receive.sh's -a taken without its value", "tools/receive.sh",
     '[ $# -ge 2 ] && [ -n "$2" ] && [ "${2:0:1}" != - ] || bad_use', "",
     "ToolScripts"),
    ("receive.sh running an option as the command", "tools/receive.sh",
     '[ $# -gt 0 ] && [ "${1:0:1}" != - ] || bad_use', "[ $# -gt 0 ] || bad_use",
     "ToolScripts"),
    ("receive.sh's --help on standard error", "tools/receive.sh",
     'echo "$usage"\n\texit 0', 'echo "$usage" >&2\n\texit 0',
     "ToolScripts"),
    ("need.sh trying a sudo that asks for a password", "tools/need.sh",
     "command -v sudo >/dev/null && sudo -n true 2>/dev/null; then", "command -v sudo >/dev/null; then",
     "ToolScripts"),
    ("receive.sh printing before its receiver has printed everything", "tools/receive.sh",
     'wait "$pid" || true\n', "",
     "ToolScripts"),
    ("receive.sh silent on a receiver that exits without listening", "tools/receive.sh",
     "read -r said <&3 || true", "read -r said <&3",
     "ToolScripts"),
    ("need.sh as root leaving out the network rig's packages", "tools/need.sh",
     '[ "$(id -u)" -ne 0 ] || tests+=(vde-switch vde-wirefilter)', "",
     "ToolScripts"),
    ("need.sh's su line without the suite's packages", "tools/need.sh",
     'mapfile -t all < <(missing_of "${wanted[@]}" "${tests[@]}")',
     'mapfile -t all < <(missing_of "${wanted[@]}")',
     "ToolScripts"),
    ("need.sh listing a package twice", "tools/need.sh",
     'case $seen in *" $package "*) continue ;; esac', "",
     "ToolScripts"),
    ("need.sh taking an unknown option for success", "tools/need.sh",
     '\t\techo "$usage" >&2\n\t\texit 2', '\t\techo "$usage" >&2\n\t\texit 0',
     "ToolScripts"),
    ("need.sh never letting sudo ask for a password", "tools/need.sh",
     "has_terminal && sudo true", "sudo -n true",
     "ToolScripts"),
    ("need.sh letting sudo ask with no terminal to ask on", "tools/need.sh",
     "{ : </dev/tty; } 2>/dev/null;", "true;",
     "ToolScripts"),
    ("need.sh's apt-get update asking questions", "tools/need.sh",
     '"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq',
     '"${as_root[@]}" apt-get update -qq',
     "ToolScripts"),
    ("need.sh passing debconf's note on", "tools/need.sh",
     "grep -v '^debconf: delaying package configuration' \"$log\" >&2 || true", 'cat "$log" >&2',
     "ToolScripts"),
    ("the skip reasons without a GoogleTest's", "tools/skip-reasons.sh",
     "/: Skipped$/ { reason = 1; next }\n", "",
     "ToolScripts"),
    ("the skip reasons without a script's", "tools/skip-reasons.sh",
     "reason || /skipped:/ { print", "reason { print",
     "ToolScripts"),
    ("the skip reasons with GoogleTest's blank line", "tools/skip-reasons.sh",
     "/^[[:space:]]*$/ { next }\n", "",
     "ToolScripts"),
    ("a skip without a reason left unsaid", "tools/skip-reasons.sh",
     'if (inside && !said[name]) print "  " name ": (it gave no reason)"; ', "",
     "ToolScripts"),
    ("the skip reasons not saying the user is not root", "tools/skip-reasons.sh",
     'if [ "$(id -u)" -ne 0 ]; then', "if false; then",
     "ToolScripts"),
    # The port stated once: the receiver and the benchmark's C yardstick
    # take it from the header, or the copy with another port fails.
    ("the receiver's port typed by hand", "tools/receiver.cpp",
     "constexpr uint16_t port = server_port;",
     f"constexpr uint16_t port = {_header_constant('server_port')[1]};",
     "OneSource"),
    ("the C yardstick's port typed by hand", "bench/fgets_loop.c",
     "htons(marrowcaster_server_port)", f"htons({_header_constant('server_port')[1]})",
     "OneSource"),
    ("the benchmark's port typed by hand", "bench/common.hpp",
     "constexpr uint16_t bench_port = server_port;",
     f"constexpr uint16_t bench_port = {_header_constant('server_port')[1]};",
     "OneSource"),
    ("systemd's 90 s taken for the silence bound", "tests/bounds.py",
     '    "stop timeout (90 s)",\t# systemd\'s own\n', "",
     "OneSource"),
    ("the comments left out of the prose check", "tests/bounds.py",
     "_check_text(name, _comments(name, text), problems)", "pass",
     "OneSource"),
    # Connecting and resolving.
    ("no close after a failed connect", "src/server_connection.cpp",
     "\t\tclose(fd);\n\t\tfail(\"connect\", ", "\t\tfail(\"connect\", ",
     "NothingListeningLeavesNoDescriptorOpen"),
    ("every address tried", "src/server_connection.cpp",
     "sizeof server) < 0) {\n\t\tint error = errno;",
     "sizeof server) < 0) {\n\t\tfor (char **a = entry->h_addr_list + 1; *a != nullptr; a++) {\n"
     "\t\t\tmemmove(&server.sin_addr, *a, sizeof server.sin_addr);\n"
     "\t\t\tif (connect(fd, reinterpret_cast<struct sockaddr *>(&server), sizeof server) == 0)\n"
     "\t\t\t\treturn fd;\n"
     "\t\t}\n"
     "\t\tint error = errno;",
     "OnlyTheFirstOfSeveralAddresses"),
    ("socket made before the host is resolved", "src/server_connection.cpp",
     "struct hostent *entry = gethostbyname(host);",
     "int early = socket(AF_INET, SOCK_STREAM, 0);\n"
     "\tif (early < 0) {\n\t\tperror(\"marrowcaster: socket\");\n\t\treturn -1;\n\t}\n"
     "\tclose(early);\n"
     "\tstruct hostent *entry = gethostbyname(host);",
     "Failure.OneDiagnostic.*(Host|Label|Percent|Space)|OnlyAnIPv6Address"),
    ("IPv6 entries used", "src/server_connection.cpp",
     "struct hostent *entry = gethostbyname(host);",
     "struct hostent *entry = gethostbyname2(host, AF_INET6);\n"
     "\tif (entry == nullptr) entry = gethostbyname(host);\n"
     "\telse entry->h_length = 4;",
     "OnlyAnIPv6Address"),
    ("every failed lookup an unknown host", "src/server_connection.cpp",
     "if (entry == nullptr && h_errno != HOST_NOT_FOUND", "if (false && h_errno != HOST_NOT_FOUND",
     "NamespaceFaults"),
    ("a missing name reported as a failed lookup", "src/server_connection.cpp",
     "h_errno != HOST_NOT_FOUND && h_errno != NO_DATA &&", "h_errno != NO_DATA &&",
     "NamespaceFaults"),
    # The standard descriptors.
    ("no guard of the standard descriptors", "src/client.cpp",
     "\topen_standard_descriptors();\n", "",
     "ClosedAtStart"),
    ("the guard's /dev/null opened read-write", "src/client.cpp",
     "fd == STDIN_FILENO ? O_WRONLY : O_RDONLY", "O_RDWR",
     "ClosedAtStart.*/Stdin"),
    ("the guard taking descriptor 0 for closed", "src/client.cpp",
     "if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)", "if (fcntl(fd, F_GETFD) > 0 || errno != EBADF)",
     "ClosedAtStart|DescriptorsAtExit"),
    ("the guard's test with && for ||", "src/client.cpp",
     "if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)", "if (fcntl(fd, F_GETFD) >= 0 && errno != EBADF)",
     "ClosedAtStart|DescriptorsAtExit"),
    # The watch on the connection while the input is idle.
    ("no watch while the input is idle", "src/server_connection.cpp",
     "void wait_for_input(Connection *connection)\n{\n",
     "void wait_for_input(Connection *connection)\n{\n\tif (connection != nullptr)\n\t\treturn;\n",
     "GoneWhileIdle|ClosedServerSeenBetweenLines"),
    ("the idle watch ignoring errors", "src/server_connection.cpp",
     "if ((shown & ~POLLOUT) != 0 ||", "if ((shown & POLLIN) != 0 ||",
     "GoneWhileIdle"),
    ("a connection over with bytes unacknowledged let go on", "src/connection_rules.cpp",
     "\tif (connection.dead && !data_acknowledged(connection))\n\t\treturn Verdict::dead;\n", "",
     "GoneWhileIdle"),
    ("the relay ended by the server's end of its stream", "src/server_connection.hpp",
     "\tif (connection->dead) [[unlikely]]", "\tif (connection->dead || connection->closed) [[unlikely]]",
     "ServerWhileIdle.HalfCloses"),
    ("a chunk sent into a connection found over", "src/server_connection.hpp",
     "\tif (connection->dead) [[unlikely]]\n\t\trefuse_send(connection);\n", "",
     "GoneWhileIdle.*Resets"),
    ("no silence rule while the input is idle", "src/server_connection.cpp",
     "std::int64_t look_at = nothing_awaits(*connection) ? -1 : next_look_at(*connection, -1, -1);",
     "std::int64_t look_at = -1;",
     "NamespaceFaults"),
    ("a timed wait for input with everything acknowledged", "src/server_connection.cpp",
     "std::int64_t look_at = nothing_awaits(*connection) ? -1 : next_look_at(*connection, -1, -1);",
     "std::int64_t look_at = next_look_at(*connection, -1, -1);",
     "IdleInput.WaitHasNoTimeout"),
    ("the wait for input's next look not renewed after a look", "src/server_connection.cpp",
     "std::int64_t look_at = nothing_awaits(*connection) ? -1 : next_look_at(*connection, -1, -1);",
     "std::int64_t look_at = nothing_awaits(*connection) ? -1 : "
     "connection->outstanding_since + longest_look_ns;",
     "IdleInput.WhileBytesAwait"),
    ("the socket kept in the waits once over", "src/server_connection.cpp",
     "{connection->dead ? -1 : connection->fd,", "{connection->fd,",
     "GoneWhileIdle.*Resets"),
    ("an interrupted wait taken for an error", "src/server_connection.cpp",
     "\t\tif (errno == EINTR)\n\t\t\treturn Ready{};\n\t\tfail(\"poll\", ",
     "\t\tfail(\"poll\", ",
     "InputCallCutShort.*WaitInterrupted"),
    # A failure ends the run where it is found, its one diagnostic written.
    ("a send path that forgets the failure", "src/server_connection.cpp",
     "\t\t\tfail(\"send\", strerror(errno));\n\t\t}\n\t\tsent = send(",
     "\t\t\tperror(\"marrowcaster: send\");\n\t\t\treturn;\n\t\t}\n\t\tsent = send(",
     "SigpipeIgnored"),
    ("a give-up that the run goes on after", "src/server_connection.cpp",
     "\tif (verdict == Verdict::silent)\n\t\tgive_up(connection);\n",
     "\tif (verdict == Verdict::silent) {\n"
     "\t\tstruct linger abort_on_close = {1, 0};\n"
     "\t\tsetsockopt(connection->fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);\n"
     "\t\tclose(connection->fd);\n"
     "\t\tfprintf(stderr, \"marrowcaster: timed out with %llu bytes unacknowledged\\n\",\n"
     "\t\t        static_cast<unsigned long long>(unacknowledged(*connection)));\n"
     "\t}\n",
     "NamespaceFaults"),
    ("a read function that returns -1 with a stale errno", "src/line_relay.cpp",
     "\t\twait_for_input(connection);\n",
     "\t\twait_for_input(connection);\n\t\tif (connection->dead)\n\t\t\treturn -1;\n",
     "GoneWhileIdle.*Resets"),
    ("a second diagnostic in any path", "src/failure.hpp",
     "\texit(1);\n}",
     "\tfputs(\"marrowcaster: and then\\n\", stderr);\n\texit(1);\n}",
     "Relay.ResetConnection|GoneWhileIdle|HangUp"),
    ("a send after the close", "src/server_connection.cpp",
     "\tclose(connection->fd);\n\tconnection->fd = -1;\n",
     "\tclose(connection->fd);\n\tsend(connection->fd, \"\", 1, 0);\n\tconnection->fd = -1;\n",
     "NamespaceFaults"),
    # The end of a run.
    ("no wait for acknowledgement", "src/client.cpp",
     "\tfinish_connection(&connection);\n", "",
     "EndOfRun|NetworkRig"),
    ("what the server sends left unread at the end", "src/server_connection.cpp",
     "\tif (!connection->closed && !connection->dead)\n\t\treading.error", "\tif (false)\n\t\treading.error",
     "EndOfRun.ServerThatTalks"),
    ("status 0 at the bound with bytes unacknowledged", "src/server_connection.cpp",
     "\tconnection->fd = -1;\n\tchar what[64];",
     "\tconnection->fd = -1;\n\texit(0);\n\tchar what[64];",
     "NamespaceFaults"),
    ("no abort at the bound", "src/server_connection.cpp",
     "\tsetsockopt(connection->fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);\n", "",
     "NamespaceFaults"),
    ("the end of the stream sent before every byte is acknowledged", "src/server_connection.cpp",
     "void finish_connection(Connection *connection)\n{\n",
     "void finish_connection(Connection *connection)\n{\n\tshutdown(connection->fd, SHUT_WR);\n"
     "\tconnection->fin_queued = true;\n",
     "ResetAfterTheEnd"),
    ("the FIN waited for", "src/connection_rules.cpp",
     "\treturn std::max(least_grace_ns, connection.rtt_ns / 4);", "\treturn close_bound_ns;",
     "NamespaceFaults|Grace"),
    ("no floor under the grace", "src/connection_rules.cpp",
     "\treturn std::max(least_grace_ns, connection.rtt_ns / 4);", "\treturn connection.rtt_ns / 4;",
     "Grace"),
    ("a grace of half the round trip", "src/connection_rules.cpp",
     "\treturn std::max(least_grace_ns, connection.rtt_ns / 4);", "\treturn std::max(least_grace_ns, connection.rtt_ns / 2);",
     "Grace"),
    ("the round trip read as nanoseconds", "src/server_connection.cpp",
     "reading->rtt_ns = static_cast<std::int64_t>(info.tcpi_rtt) * 1000;",
     "reading->rtt_ns = static_cast<std::int64_t>(info.tcpi_rtt);",
     "Grace"),
    # The rule for giving up on a silent host.
    ("the silence counted from the repeat counters again", "src/server_connection.cpp",
     "\t\treading->timed = true;\n", "",
     "NamespaceFaults"),
    ("no wait for an attempt past the bound", "src/connection_rules.cpp",
     "\tif (connection.attempt_at >= 0)\n\t\treturn connection.attempt_at + answer_window(connection);",
     "\tif (connection.last_answer >= 0)\n\t\treturn silence_start(connection) + silence_bound_ns;",
     "NamespaceFaults"),
    ("the answer window dropped", "src/connection_rules.cpp",
     "\treturn std::max(least_answer_window_ns, 2 * connection.rtt_ns);", "\treturn 0;",
     ""),
    ("an answer window of one round trip", "src/connection_rules.cpp",
     "\treturn std::max(least_answer_window_ns, 2 * connection.rtt_ns);",
     "\treturn std::max(least_answer_window_ns, connection.rtt_ns);",
     ""),
    ("the count started at the last answer of an idle hour", "src/connection_rules.cpp",
     "\treturn std::max(connection.last_answer, connection.outstanding_since);",
     "\treturn connection.last_answer;",
     "NamespaceFaults"),
    ("the clock not read at a send that starts a silence", "src/server_connection.hpp",
     "\tif (nothing_awaits(*connection)) [[unlikely]]\n\t\tconnection->outstanding_since = now_ns();\n", "",
     "NamespaceFaults"),
    bound_mutant("a silence bound of", "silence_bound_ns", 3, 10, "NamespaceFaults"),
    bound_mutant("a silence bound of", "silence_bound_ns", 1, 2, "NamespaceFaults"),
    ("an answer never ending the silence", "src/connection_rules.cpp",
     "next.last_answer = std::max(connection.last_answer, answered_at);",
     "next.last_answer = connection.last_answer < 0 ? answered_at : connection.last_answer;",
     ""),
    ("retransmissions not taken for attempts", "src/connection_rules.cpp",
     "\tif (data_sent_at >= bound_at)\n\t\treturn data_sent_at;\n", "",
     "NamespaceFaults"),
    ("zero-window probes not taken for attempts", "src/connection_rules.cpp",
     "\tif (reading.probes > before.probes && before.looked_at >= bound_at)\n\t\treturn reading.at;\n", "",
     "NamespaceFaults"),
    ("a probe counted that may precede the bound", "src/connection_rules.cpp",
     "reading.probes > before.probes && before.looked_at >= bound_at",
     "reading.probes > before.probes && reading.at >= bound_at",
     ""),
    ("an attempt counted once answered", "src/connection_rules.cpp",
     "\tif (before.attempt_at >= bound_at)\n\t\treturn before.attempt_at;",
     "\tif (before.attempt_at >= 0)\n\t\treturn before.attempt_at;",
     ""),
    ("the last answer's age read as seconds", "src/connection_rules.cpp",
     "static_cast<std::int64_t>(reading.answer_age_ms) * ns_per_ms", "static_cast<std::int64_t>(reading.answer_age_ms) * 1'000'000'000",
     ""),
    ("the last data's age read as seconds", "src/connection_rules.cpp",
     "static_cast<std::int64_t>(reading.data_sent_age_ms) * ns_per_ms", "static_cast<std::int64_t>(reading.data_sent_age_ms) * 1'000'000'000",
     ""),
    ("the kernel's two times swapped", "src/server_connection.cpp",
     "\t\treading->answer_age_ms = info.tcpi_last_ack_recv;\n\t\treading->data_sent_age_ms = info.tcpi_last_data_sent;",
     "\t\treading->answer_age_ms = info.tcpi_last_data_sent;\n\t\treading->data_sent_age_ms = info.tcpi_last_ack_recv;",
     "NamespaceFaults"),
    # Without the kernel's times: the repeat counters.
    ("an acknowledgement not taken for an answer without the times", "src/connection_rules.cpp",
     "before.unanswered_since < 0 || now.acknowledged > before.acknowledged",
     "before.unanswered_since < 0",
     ""),
    ("retransmissions not taken for silence without the times", "src/server_connection.cpp",
     "reading->repeating = info.tcpi_retransmits != 0 || info.tcpi_probes != 0;",
     "reading->repeating = info.tcpi_probes != 0;",
     "NamespaceFaults"),
    ("soft errors taken for the death of the connection", "src/server_connection.cpp",
     "\t*connection = after_look(*connection, reading);\n",
     "\tint soft = 0;\n\tsocklen_t size = sizeof soft;\n"
     "\tgetsockopt(connection->fd, SOL_SOCKET, SO_ERROR, &soft, &size);\n"
     "\tif (soft != 0)\n\t\treading.error = soft;\n"
     "\t*connection = after_look(*connection, reading);\n",
     "NamespaceFaults"),
    ("a reset after everything was acknowledged taken for failure", "src/connection_rules.cpp",
     "\tif (connection.dead || connection.closed)\n\t\treturn 0;", "\tif (connection.closed)\n\t\treturn 0;",
     "ResetAfterTheEnd"),
    ("a closed server not ending the wait", "src/connection_rules.cpp",
     "\tif (connection.dead || connection.closed)\n\t\treturn 0;", "\tif (connection.dead)\n\t\treturn 0;",
     "NamespaceFaults"),
    ("a refused end of stream taken for failure", "src/server_connection.cpp",
     "\t\tif (errno == ENOTCONN)\n\t\t\treturn;\n", "",
     "ResetBeforeTheEnd"),
    ("a dead connection checked before the acknowledgements", "src/server_connection.cpp",
     "\tlook_and_judge(connection);\n\twhile (!data_acknowledged(*connection))\n",
     "\tlook_and_judge(connection);\n\tif (connection->dead && connection->error == ECONNRESET)\n"
     "\t\trefuse_send(connection);\n"
     "\twhile (!data_acknowledged(*connection))\n",
     "ResetAfterTheEnd|ResetBeforeTheEnd"),
    ("a wrong number for the closed state", "src/server_connection.cpp",
     "tcp_state_closed = 7;", "tcp_state_closed = 8;",
     "StoppedReader.*HalfClosedAtTheEndThenResets"),
    ("the send queue's unsent part read as the unacknowledged", "src/server_connection.cpp",
     "ioctl(connection->fd, SIOCOUTQ, &queued)", "ioctl(connection->fd, SIOCOUTQNSD, &queued)",
     "NamespaceFaults"),
    bound_mutant("a close bound of", "close_bound_ns", 2, 3, "EndOfRun.ServerThatTalksAndNeverCloses"),
    ("a blind back-off", "src/connection_rules.cpp",
     "std::int64_t gap = std::max({waited / 8, connection.rtt_ns / 16, least_look_ns});",
     "static std::int64_t gap = least_look_ns;\n\t\tgap *= 2;",
     "StoppedReader.*AtTheEnd"),
    ("a busy wait of 50 us", "src/connection_rules.cpp",
     "std::int64_t gap = std::max({waited / 8, connection.rtt_ns / 16, least_look_ns});",
     "std::int64_t gap = 50'000;",
     "StoppedReader.*AtTheEnd"),
    ("looks paced at a quarter of the wait", "src/connection_rules.cpp",
     "std::int64_t gap = std::max({waited / 8, connection.rtt_ns / 16, least_look_ns});",
     "std::int64_t gap = std::max({waited / 4, connection.rtt_ns / 16, least_look_ns});",
     "StoppedReader.*AtTheEnd"),
    ("the socket not watched while the server may close", "src/server_connection.cpp",
     "ppoll(watched, input ? 2 : 1,", "ppoll(watched, input ? 2 : (room ? 1 : 0),",
     "EndOfRun.ServerThatTalksAndNeverCloses"),
    ("the server's talk forgotten by a later look", "src/connection_rules.cpp",
     "next.talked = connection.talked || reading.talked;", "next.talked = reading.talked;",
     "EndOfRun.TalkedWhileASendWaited"),
    # Rules that no end-to-end test can pin: boundaries and constants.
    ("a give-up after its due time, not at it", "src/connection_rules.cpp",
     "return due >= 0 && connection.looked_at >= due;", "return due >= 0 && connection.looked_at > due;",
     ""),
    ("an attempt at the bound not counted", "src/connection_rules.cpp",
     "if (data_sent_at >= bound_at)", "if (data_sent_at > bound_at)",
     ""),
    bound_mutant("looks apart at most", "longest_look_ns", 2, 1, ""),
    bound_mutant("a grace floor of", "least_grace_ns", 1, 2, "Grace"),
    ("the looks not brought forward to the give-up", "src/connection_rules.cpp",
     "\tif (due >= 0)\n\t\tat = std::min(at, due);", "",
     ""),
    ("the watch's looks on a beat from the send", "src/connection_rules.cpp",
     "at = std::max(connection.looked_at, connection.outstanding_since) + longest_look_ns;",
     "at = connection.outstanding_since + longest_look_ns * "
     "(1 + (connection.looked_at - connection.outstanding_since) / longest_look_ns);",
     ""),
    ("the watch's next look counted from the last look alone", "src/connection_rules.cpp",
     "at = std::max(connection.looked_at, connection.outstanding_since) + longest_look_ns;",
     "at = connection.looked_at + longest_look_ns;",
     ""),
    ("a talker whose end is acknowledged given only the grace", "src/connection_rules.cpp",
     "\tif (connection.talked)\n\t\treturn close_bound_ns;",
     "\tif (connection.talked && connection.acknowledged < 2 + connection.handed_over)\n"
     "\t\treturn close_bound_ns;",
     ""),
    ("the round trip kept at its largest", "src/connection_rules.cpp",
     "next.rtt_ns = reading.rtt_ns;", "next.rtt_ns = std::max(connection.rtt_ns, reading.rtt_ns);",
     ""),
    ("the SYN not counted", "src/connection_rules.hpp",
     "return connection.acknowledged >= 1 + connection.handed_over;",
     "return connection.acknowledged >= connection.handed_over;",
     "ResetBeforeTheEnd|EndOfRun"),
    ("the send queue's count forgetting the FIN", "src/connection_rules.cpp",
     "(connection.fin_queued ? 1 : 0)", "0",
     "EndOfRun.OlderKernels|Grace.*OlderKernel"),
    ("the end's wait not clamped to the time left", "src/connection_rules.cpp",
     "\tif (deadline >= 0)\n\t\tat = std::min(at, deadline);", "",
     ""),
    ("the first failure overwritten by a later one", "src/connection_rules.cpp",
     "\tif (!connection.dead && reading.error != 0) {", "\tif (reading.error != 0) {",
     ""),
    ("a closed connection's error read over the one the read took", "src/server_connection.cpp",
     "if (info.tcpi_state == tcp_state_closed && !connection->dead && reading->error == 0) {",
     "if (info.tcpi_state == tcp_state_closed && !connection->dead) {",
     "NetworkRig"),
    ("the wait for input not woken by the server's bytes", "src/server_connection.cpp",
     "(room ? POLLOUT : 0) | (connection->closed ? 0 : POLLIN)",
     "(room ? POLLOUT : 0) | (connection->closed || input ? 0 : POLLIN)",
     "ServerWhileIdle.Talks"),
    ("a name without an address reported as a failed lookup", "src/server_connection.cpp",
     "h_errno != HOST_NOT_FOUND && h_errno != NO_DATA &&", "h_errno != HOST_NOT_FOUND &&",
     "NamespaceFaults"),
    ("the server's close forgotten", "src/connection_rules.cpp",
     "next.closed = connection.closed || reading.closed;", "next.closed = reading.closed;",
     "StoppedReader.*HalfClosed"),
    # Rules that only a sequence of looks reaches: the record carried from
    # one look to the next.
    ("an answer dated from the last look's clock", "src/connection_rules.cpp",
     "\t\t    reading.at - static_cast<std::int64_t>(reading.answer_age_ms)",
     "\t\t    connection.looked_at - static_cast<std::int64_t>(reading.answer_age_ms)",
     ""),
    ("a counted attempt not kept", "src/connection_rules.cpp",
     "\tif (before.attempt_at >= bound_at)\n\t\treturn before.attempt_at;\n", "",
     ""),
    ("the probe count not recorded", "src/connection_rules.cpp",
     "\t\tnext.probes = reading.probes;\n", "",
     ""),
    ("the repeats' count not cleared when they stop", "src/connection_rules.cpp",
     "\tif (!reading.repeating)\n\t\treturn -1;",
     "\tif (!reading.repeating)\n\t\treturn before.unanswered_since;",
     "NamespaceFaults"),
    ("a failed read of the socket swallowed", "src/server_connection.cpp",
     "\t\treturn errno == EAGAIN || errno == EWOULDBLOCK ? 0 : errno;", "\t\treturn 0;",
     "NamespaceFaults"),
    ("a chunk counted as handed over once wholly sent", "src/server_connection.hpp",
     "\tconnection->handed_over += length;\n\tssize_t sent = send(connection->fd, bytes, length, 0);\n"
     "\tif (sent != static_cast<ssize_t>(length)) [[unlikely]]\n"
     "\t\tsend_the_rest(connection, bytes, length, sent);\n",
     "\tssize_t sent = send(connection->fd, bytes, length, 0);\n"
     "\tif (sent != static_cast<ssize_t>(length)) [[unlikely]]\n"
     "\t\tsend_the_rest(connection, bytes, length, sent);\n"
     "\tconnection->handed_over += length;\n",
     "NamespaceFaults"),
    ("the clock read from CLOCK_REALTIME", "src/server_connection.cpp",
     "clock_gettime(CLOCK_MONOTONIC, &now);", "clock_gettime(CLOCK_REALTIME, &now);",
     "Grace.*WallClock"),
    ("readings timed by default", "src/connection_rules.hpp",
     "\tbool timed = false;", "\tbool timed = true;",
     "NamespaceFaults"),
    ("the acknowledged count taken back", "src/connection_rules.cpp",
     "next.acknowledged = std::max(connection.acknowledged, reading.acknowledged);",
     "next.acknowledged = reading.acknowledged;",
     ""),
]


# The rows of the namespace faults (tests/network/namespace_faults.py
# --rows) that a mutant naming NamespaceFaults runs: the whole table waits
# for minutes, and the rows that catch each mutant are these.
NAMESPACE_ROWS = {
    "the relay's wait never looking at the connection": "silence-in-the-relay",
    "every failed lookup an unknown host": "lookup-",
    "a missing name reported as a failed lookup": "lookup-missing",
    "no silence rule while the input is idle": "silence-while-the-input-is-idle",
    "status 0 at the bound with bytes unacknowledged": "drop-after-handshake$",
    "a give-up that the run goes on after": "partial-chunk",
    "the repeats' count not cleared when they stop": "heals-then-pauses-first-bytes",
    "readings timed by default": "drop-after-handshake-first-bytes",
    "a send after the close": "partial-chunk",
    "a failed read of the socket swallowed": "kernel-timeout",
    "a chunk counted as handed over once wholly sent": "silence-in-the-relay",
    "no abort at the bound": "drop-after-handshake$",
    "the FIN waited for": "fin-dropped$",
    "the silence counted from the repeat counters again": "blip-of-60-s",
    "no wait for an attempt past the bound": "blip-of-60-s",
    "the count started at the last answer of an idle hour": "silence-after-an-idle-gap",
    "the clock not read at a send that starts a silence": "silence-after-an-idle-gap",
    "a silence bound of 30 s": "blip-of-60-s",
    "a silence bound of 50 s": "drop-after-handshake$",
    "retransmissions not taken for attempts": "drop-after-handshake$",
    "zero-window probes not taken for attempts": "silence-at-the-end-window-closed",
    "retransmissions not taken for silence without the times": "drop-after-handshake-first-bytes",
    "the kernel's two times swapped": "drop-after-handshake$",
    "soft errors taken for the death of the connection": "rejected-after-end",
    "a closed server not ending the wait": "fin-dropped-server-closed",
    "the send queue's unsent part read as the unacknowledged": "drop-after-handshake-(older|first)",
    "a name without an address reported as a failed lookup": "lookup-no-address",
}


# The mutants of the end of a run and of the rule for giving up (the
# relay's wait for room and everything after it), for --campaign.
GIVING_UP = {"a zero-timeout poll in the wait for room",
             "the relay's wait never looking at the connection"}
GIVING_UP |= {m[0] for m in MUTANTS[[m[0] for m in MUTANTS].index("no wait for acknowledgement"):]}
CAMPAIGN_RUNS = 300


def run(args, cwd, env=None):
    return subprocess.run(args, cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, env=env)


def build_tree(tree, build, *options):
    """Configures and builds tree in build (with options for the build);
    ends the run when either fails."""
    for args in (["cmake", "-S", tree, "-B", build, "-DCMAKE_BUILD_TYPE=Release"],
                 ["cmake", "--build", build, "-j", "4", *options]):
        result = run(args, tree)
        if result.returncode != 0:
            sys.exit(f"mutants: {' '.join(args)} failed:\n{result.stdout}")


RULES = ("src/connection_rules.cpp", "src/connection_rules.hpp")


def build_and_test(tree, build, regex, show_failures=False, label=None, rows="", jobs=6):
    """'pass' when every test matching regex (or carrying label) passes in
    tree, 'fail' when one fails, 'skip' when every one of them skipped (the
    machine lacks what they need, such as a mount namespace). rows picks
    the namespace faults' rows, all of them when empty; jobs is ctest's -j."""
    build_tree(tree, build)
    chosen = ["-L", label] if label else ["-R", regex]
    shown = ["--output-on-failure"] if show_failures else []
    result = run(["ctest", "--test-dir", build, "-j", str(jobs), *shown, *chosen], tree,
                 dict(os.environ, NAMESPACE_FAULTS_ROWS=rows))
    if "No tests were found" in result.stdout:
        sys.exit(f"mutants: no test matches {regex}")
    if result.returncode != 0:
        if show_failures:	# the failed tests' output, inline, and the summary
            print("\n".join(line for line in result.stdout.splitlines()
                            if not re.search(r"Test +#\d+: .* Passed |^ +Start +\d+:", line)),
                  flush=True)
        return "fail"
    ran = re.findall(r"Test +#\d+: .*?(Passed|\*\*\*Skipped)", result.stdout)
    return "skip" if ran and all(r == "***Skipped" for r in ran) else "pass"


def prepare(work, index):
    """A copy of the source tree of its own, and its build directory."""
    tree = os.path.join(work, f"tree{index}")
    shutil.copytree(ROOT, tree, ignore=shutil.ignore_patterns(".git", "build*"))
    return tree, os.path.join(work, f"build{index}")


def try_mutant(trees, mutant):
    """Applies mutant in a free tree, runs its tests there, and restores it."""
    name, path, text, replacement, regex = mutant
    tree, build = trees.get()
    try:
        source = os.path.join(tree, path)
        with open(source) as f:
            original = f.read()
        with open(source, "w") as f:
            f.write(original.replace(text, replacement))
        start = time.monotonic()
        try:
            rows = NAMESPACE_ROWS.get(name, "")
            if path in RULES:
                outcome = build_and_test(tree, build, "", label="rules")
                end_to_end = build_and_test(tree, build, regex, rows=rows) if regex else "none"
            else:
                outcome, end_to_end = build_and_test(tree, build, regex, rows=rows), ""
        finally:
            with open(source, "w") as f:
                f.write(original)
        return outcome, end_to_end, time.monotonic() - start
    finally:
        trees.put((tree, build))


def unchanged(trees, every, jobs):
    """Runs every named test and the rules' table in a free tree, as it is:
    'fail' when the unchanged program fails one of them."""
    tree, build = trees.get()
    try:
        start = time.monotonic()
        failed = ((every and build_and_test(tree, build, every, True, jobs=jobs) == "fail") or
                  build_and_test(tree, build, "", True, label="rules") == "fail")
        return ("fail" if failed else "pass"), time.monotonic() - start
    finally:
        trees.put((tree, build))


def longest_first(mutants, build):
    """mutants ordered by the longest wait among the tests they name, as
    the tests' COST and the label timing tell it in build, the rules'
    table taken for a short one; ties keep the table's order."""
    result = run(["ctest", "--test-dir", build, "--show-only=json-v1"], ROOT)
    if result.returncode != 0:
        sys.exit(f"mutants: ctest cannot list the tests of {build}:\n{result.stdout}")
    weights = {}
    for test in json.loads(result.stdout)["tests"]:
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        weight = float(properties.get("COST", 0))
        if "timing" in properties.get("LABELS", []):
            weight = max(weight, 100)
        weights[test["name"]] = max(weight, 1)

    def weight(mutant):
        name, regex = mutant[0], mutant[4]
        quick = NAMESPACE_ROWS.get(name, "").startswith("lookup")	# name servers answer at once
        return max([1 if quick and n == "NamespaceFaults" else w
                    for n, w in weights.items() if regex and re.search(regex, n)], default=0)
    return sorted(mutants, key=weight, reverse=True)


def build_binary(tree, build, target):
    """Builds the program in tree and copies it to target."""
    build_tree(tree, build, "--target", "marrowcaster")
    shutil.copy(os.path.join(build, "marrowcaster"), target)


def campaign(binary, seed):
    """'fail' when the campaign's runs from seed find a broken promise, with
    the line that names the run; 'pass' when all of them keep it."""
    result = run([sys.executable, os.path.join(ROOT, "tests", "network", "campaign.py"),
                  "--binary", binary, "--runs", str(CAMPAIGN_RUNS), "--seed", str(seed),
                  "--stop-at-first"], ROOT)
    if result.returncode == 77:
        sys.exit(f"mutants: the campaign cannot run here: {result.stdout.strip()}")
    verdicts = [line for line in result.stdout.splitlines() if re.match(r"[a-z ]+: seed \d+", line)]
    broken = [line for line in verdicts if not line.startswith(("ok:", "ambiguous:"))]
    if any(line.startswith("rig error:") for line in broken) or (result.returncode != 0
                                                                 and not broken):
        sys.exit(f"mutants: the campaign failed:\n{result.stdout[-3000:]}")
    return ("fail", broken[0]) if broken else ("pass", "")


def main_campaign(work, seed):
    """Each mutant of GIVING_UP against the campaign, one after the other:
    each campaign fills the machine."""
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    tree, build = prepare(work, 0)
    unchanged = os.path.join(work, "marrowcaster")
    build_binary(tree, build, unchanged)
    outcome, line = campaign(unchanged, seed)
    if outcome == "fail":
        sys.exit(f"mutants: the unchanged program breaks the campaign's promise: {line}")
    chosen = [m for m in MUTANTS if m[0] in GIVING_UP
              and re.search(os.environ.get("MUTANTS_MATCHING", ""), m[0])]
    caught = 0
    for name, path, text, replacement, regex in chosen:
        source = os.path.join(tree, path)
        with open(source) as f:
            original = f.read()
        with open(source, "w") as f:
            f.write(original.replace(text, replacement))
        binary = os.path.join(work, "mutant")
        try:
            build_binary(tree, build, binary)
        finally:
            with open(source, "w") as f:
                f.write(original)
        start = time.monotonic()
        outcome, line = campaign(binary, seed)
        caught += outcome == "fail"
        print(f"{'caught  ' if outcome == 'fail' else 'unseen  '} {name} "
              f"({time.monotonic() - start:.0f} s){': ' + line if line else ''}", flush=True)
    print(f"mutants: the campaign alone catches {caught} of {len(chosen)}", flush=True)


def list_mutants(build):
    """Each mutant and the tests of build that it names; False when a
    mutant names tests and none matches."""
    result = run(["ctest", "--test-dir", build, "--show-only=json-v1"], ROOT)
    if result.returncode != 0:
        sys.exit(f"mutants: ctest cannot list the tests of {build}:\n{result.stdout}")
    names = [test["name"] for test in json.loads(result.stdout)["tests"]]
    resolved = True
    for name, path, _, _, regex in MUTANTS:
        picked = [n for n in names if regex and re.search(regex, n)]
        if path in RULES:
            picked = ["the rules' table (ctest -L rules)"] + picked
        elif not picked:
            resolved = False
        print(f"{name}: {', '.join(picked) or 'NO TEST MATCHES ' + regex}")
    return resolved


def main():
    if sys.argv[1:2] in (["-h"], ["--help"]):
        print(__doc__.strip())
        return
    if sys.argv[1:2] == ["--list"]:
        sys.exit(0 if list_mutants(sys.argv[2] if len(sys.argv) > 2 else "build") else 1)
    if sys.argv[1:2] and sys.argv[1].startswith("-") and sys.argv[1] != "--campaign":
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        sys.exit(2)
    if sys.argv[1:2] == ["--campaign"]:
        work = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else "build-mutants")
        main_campaign(work, int(sys.argv[3]) if len(sys.argv) > 3 else 20261221)
        return
    work = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-mutants")
    cpus = len(os.sched_getaffinity(0))
    # Two side by side for each three CPUs given: the third keeps the
    # timing rows of the unchanged program's run, and the steps that run
    # beside this one, from being starved of the CPU they wait on.
    jobs = int(os.environ.get("MUTANT_JOBS", "0")) or max(2, cpus - cpus // 3)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    for name, path, text, _, _ in MUTANTS:
        with open(os.path.join(ROOT, path)) as f:
            if f.read().count(text) != 1:
                sys.exit(f"mutants: '{name}' no longer applies to {path}")

    # Each worker has a tree of its own; the mutants' tests mostly wait
    # (the program's bounds), so several run side by side. The unchanged
    # program's run of every named test is the first of them, and as long
    # as the longest mutant: the others start beside it, and the step
    # fails in the end if it fails.
    trees = queue.Queue()
    every = "|".join(m[4] for m in MUTANTS
                     if m[4] and re.search(os.environ.get("MUTANTS_MATCHING", ""), m[0]))
    # Every tree is built before any test runs, so that no test waits
    # beside the builds; a build takes 4 CPUs, and as many run at once as
    # the CPUs given hold.
    prepared = [prepare(work, index) for index in range(jobs)]
    with concurrent.futures.ThreadPoolExecutor(max(1, cpus // 4)) as builders:
        list(builders.map(lambda pair: build_tree(*pair), prepared))
    first_build = prepared[0][1]
    for pair in prepared:
        trees.put(pair)

    # MUTANTS_MATCHING picks some by name, to try a new one.
    chosen = [m for m in MUTANTS if re.search(os.environ.get("MUTANTS_MATCHING", ""), m[0])]
    chosen = longest_first(chosen, first_build)
    print(f"mutants: {len(chosen)}, {jobs} side by side, on {cpus} CPUs", flush=True)
    start = time.monotonic()
    survivors = 0
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        baseline = pool.submit(unchanged, trees, every, max(6, cpus))
        futures = [(m, pool.submit(try_mutant, trees, m)) for m in chosen]
        for (name, path, _, _, regex), future in futures:
            outcome, end_to_end, seconds = future.result()
            verdict = {"fail": "caught  ", "pass": "SURVIVED",
                       "skip": "untested (its tests skip on this machine)"}[outcome]
            if path in RULES:
                seen = {"fail": "caught", "pass": "missed", "skip": "skipped",
                        "none": "none named"}[end_to_end]
                print(f"{verdict} {name} (the rules' table; end to end: {seen}"
                      f"{' by ' + regex if regex else ''}, {seconds:.0f} s)", flush=True)
            else:
                print(f"{verdict} {name} ({regex}, {seconds:.0f} s)", flush=True)
            survivors += outcome == "pass"
        outcome, seconds = baseline.result()
        print(f"the unchanged program {'passes' if outcome == 'pass' else 'FAILS'} the named "
              f"tests and the rules' table ({seconds:.0f} s)", flush=True)
    print(f"mutants: {len(chosen)} in {time.monotonic() - start:.0f} s", flush=True)
    if outcome == "fail":
        sys.exit("mutants: the unchanged program fails its own tests")
    if survivors:
        sys.exit(f"mutants: {survivors} mutant(s) survived")


if __name__ == "__main__":
    main()
