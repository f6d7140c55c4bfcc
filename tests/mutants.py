#!/usr/bin/env python3
"""Proves that the fault tests test something: for each piece of failure
handling, builds a copy of the program without it and checks that the
tests named for it fail there (and that the unchanged copy passes them).
A mutant of the connection's rules (src/connection_rules.*) must be
caught by the rules' table (ctest -L rules) alone; the tests named for it
end to end, if any, are run too, and whether they catch it is reported.

usage: tests/mutants.py [build-dir]    (default: build-mutants)
       tests/mutants.py --campaign [build-dir] [SEED]
MUTANT_JOBS sets how many run side by side (3); MUTANTS_MATCHING, a regular
expression, picks the mutants by name.

--campaign runs, for each mutant of the end of a run and of the rule for
giving up, the network rig's randomized campaign instead (300 runs from
SEED, 20261221 unless given, stopping at the first broken run), and says
which of them the campaign alone catches. Needs what the campaign needs
(root); takes up to about three minutes a mutant.
"""
import concurrent.futures
import os
import queue
import re
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# (name, file, text, replacement, ctest regex of the tests that must fail)
MUTANTS = [
    # Sending, and the connection's other direction while it waits.
    ("no retry of interrupted sends", "src/server_connection.cpp",
     "} else if (errno != EINTR) {", "} else {",
     "ShortAndInterruptedSends"),
    ("short sends not completed", "src/server_connection.cpp",
     "\t\t\tbytes += sent;\n\t\t\tlength -= static_cast<std::size_t>(sent);\n\t\t\tif (length == 0)\n\t\t\t\treturn true;",
     "\t\t\treturn true;",
     "ShortAndInterruptedSends"),
    ("failed sends ignored", "src/server_connection.cpp",
     "\t\t\tperror(\"marrowcaster: send\");\n\t\t\treturn false;\n\t\t}\n\t\tsent = send(",
     "\t\t\treturn true;\n\t\t}\n\t\tsent = send(",
     "ResetConnection|BrokenPipeIgnored|NetworkRig"),
    ("broken pipe signal suppressed", "src/server_connection.hpp",
     "send(fd, bytes, length, 0)", "send(fd, bytes, length, MSG_NOSIGNAL)",
     "EndsTheClientByBrokenPipe"),
    ("sends that would block taken for failures", "src/server_connection.cpp",
     "} else if (errno == EAGAIN || errno == EWOULDBLOCK) {", "} else if (false) {",
     "ServerThatDoesNotReadYet|EchoServer"),
    ("bytes counted as what the first send took", "src/server_connection.hpp",
     "\tconnection.handed_over += length;\n\tssize_t sent = send(fd, bytes, length, 0);",
     "\tssize_t sent = send(fd, bytes, length, 0);\n"
     "\tconnection.handed_over += sent > 0 ? static_cast<std::uint64_t>(sent) : 0;",
     "ServerThatStopsReading.*AtTheEndTalking"),
    ("the relay's wait watching a closed stream", "src/server_connection.cpp",
     "short events = connection.closed ? POLLOUT : POLLOUT | POLLIN;", "short events = POLLOUT | POLLIN;",
     "ServerThatStopsReading.*HalfClosedInTheRelay"),
    ("a zero-timeout poll in the wait for room", "src/server_connection.cpp",
     "poll(&server, 1, static_cast<int>(longest_look_ns / 1'000'000))", "poll(&server, 1, 0)",
     "ServerThatStopsReading.*InTheRelay"),
    ("the relay's wait never looking at the connection", "src/server_connection.cpp",
     "\t\tif (!room_look_due(connection, now_ns()))\n\t\t\tcontinue;", "\t\tcontinue;",
     "NamespaceFaults"),
    ("no reading while a send waits", "src/server_connection.cpp",
     "short events = connection.closed ? POLLOUT : POLLOUT | POLLIN;", "short events = POLLOUT;",
     "EchoServer"),
    ("lines held back for more (MSG_MORE)", "src/server_connection.hpp",
     "send(fd, bytes, length, 0)", "send(fd, bytes, length, MSG_MORE)",
     "Framing"),
    # Reading and framing.
    ("a chunk with zero bytes sent with one send", "src/line_relay.cpp",
     "\tconst char *end = chunk + length;\n",
     "\treturn send_to_server(fd, chunk, length + 1);\n\tconst char *end = chunk + length;\n",
     "Framing.*Zero"),
    ("read errors taken for the end", "src/line_relay.cpp",
     "if (!ferror_unlocked(in))\n\t\t\t\treturn true;", "return true;",
     "ReadError"),
    ("a read that finds no data yet taken for an error", "src/line_relay.cpp",
     "if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)", "if (errno != EINTR)",
     "InputCallCutShort.*ReadFindingNothing"),
    ("an interrupted read taken for an error", "src/line_relay.cpp",
     "if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)",
     "if (errno != EAGAIN && errno != EWOULDBLOCK)",
     "InputCallCutShort.*ReadInterrupted"),
    ("the wait for input waits for POLLOUT", "src/server_connection.cpp",
     "{STDIN_FILENO, POLLIN, 0},", "{STDIN_FILENO, POLLOUT, 0},",
     "InputInPieces"),
    ("a read error inside a line taken for the end", "src/line_relay.cpp",
     "&& errno != EWOULDBLOCK)\n\t\t\treturn -1;", "&& errno != EWOULDBLOCK)\n\t\t\treturn 0;",
     "ReadError|InputInPieces"),
    ("a terminal's hang-up taken for the end", "src/line_relay.cpp",
     "\t\t\tif (!hung_up_terminal())\n\t\t\t\treturn 0;", "\t\t\treturn 0;",
     "ReadErrorInsideALine"),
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
     "\t\tperror(\"marrowcaster: fopencookie\");\n", "",
     "InputStreamThatCannotBeMade"),
    # Options.
    ("--help answered for its prefix", "src/client.cpp",
     "strcmp(option, \"--help\") == 0", "strncmp(option, \"--help\", 6) == 0",
     "Options.*HelpWith"),
    ("--version answered for its prefix", "src/client.cpp",
     "strcmp(option, \"--version\") == 0", "strncmp(option, \"--version\", 9) == 0",
     "Options.*VersionWith"),
    ("an answer's failed write taken for success", "src/client.cpp",
     "if (fputs(answer, stdout) < 0 || fflush(stdout) != 0) {", "if (fputs(answer, stdout) < 0) {",
     "Options.*(ClosedOutput|FullDevice)"),
    # Connecting and resolving.
    ("no close after a failed connect", "src/server_connection.cpp",
     "perror(\"marrowcaster: connect\");\n\t\tclose(fd);", "perror(\"marrowcaster: connect\");",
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
    ("every failed lookup an unknown host", "src/server_connection.cpp",
     "if (entry == nullptr && h_errno != HOST_NOT_FOUND", "if (false && h_errno != HOST_NOT_FOUND",
     "NamespaceFaults"),
    ("a missing name reported as a failed lookup", "src/server_connection.cpp",
     "h_errno != HOST_NOT_FOUND && h_errno != NO_DATA &&", "h_errno != NO_DATA &&",
     "NamespaceFaults"),
    # The standard descriptors.
    ("no guard of the standard descriptors", "src/client.cpp",
     "if (!open_standard_descriptors()) {", "if (false) {",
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
     "bool wait_for_input(int fd)\n{\n", "bool wait_for_input(int fd)\n{\n\treturn fd >= 0;\n",
     "ServerGoneWhileTheInputIsIdle|ClosedServerSeenBetweenLines"),
    ("the idle watch ignoring errors", "src/server_connection.cpp",
     "if (watched[1].revents != 0 ||", "if ((watched[1].revents & POLLIN) != 0 ||",
     "ServerGoneWhileTheInputIsIdle"),
    ("a connection over with bytes unacknowledged let go on", "src/connection_rules.cpp",
     "\tif (connection.dead && !data_acknowledged(connection))\n\t\treturn Verdict::dead;\n", "",
     "ServerGoneWhileTheInputIsIdle"),
    ("the relay ended by the server's end of its stream", "src/server_connection.cpp",
     "connection.over = connection.dead;", "connection.over = connection.dead || connection.closed;",
     "IdleInput.ServerThatHalfCloses"),
    ("a chunk sent into a connection found over", "src/server_connection.hpp",
     "\tif (connection.over) [[unlikely]]\n\t\treturn refuse_send();\n", "",
     "ServerGoneWhileTheInputIsIdle.*Resets"),
    ("no silence rule while the input is idle", "src/server_connection.cpp",
     "bool timed = !data_acknowledged(connection);", "bool timed = false;",
     "NamespaceFaults"),
    ("a timed wait for input with everything acknowledged", "src/server_connection.cpp",
     "bool timed = !data_acknowledged(connection);", "bool timed = true;",
     "IdleInput.OnceEverythingIsAcknowledged"),
    ("the server's input asked for after its end", "src/server_connection.cpp",
     "static_cast<short>(connection.closed ? 0 : POLLIN)", "static_cast<short>(POLLIN)",
     "IdleInput.ServerThatHalfCloses"),
    ("the socket kept in the wait for input once over", "src/server_connection.cpp",
     "{connection.dead ? -1 : fd,", "{fd,",
     "ServerGoneWhileTheInputIsIdle.*Resets"),
    ("an interrupted wait for input taken for an error", "src/server_connection.cpp",
     "\t\t\tif (errno == EINTR)\n\t\t\t\tcontinue;\n\t\t\tperror(\"marrowcaster: poll\");",
     "\t\t\tperror(\"marrowcaster: poll\");",
     "InputCallCutShort.*WaitInterrupted"),
    # The end of a run.
    ("no wait for acknowledgement", "src/client.cpp",
     "\tif (!finish_connection(fd))\n\t\treturn 1;\n", "",
     "EndOfRun|NetworkRig"),
    ("what the server sends left unread at the end", "src/server_connection.cpp",
     "\tif (!connection.closed && !connection.dead)\n\t\treading.error", "\tif (false)\n\t\treading.error",
     "EndOfRun.ServerThatTalks"),
    ("status 0 at the bound with bytes unacknowledged", "src/server_connection.cpp",
     "\tcase Verdict::silent:\n\t\tgive_up(fd);\n\t\treturn false;",
     "\tcase Verdict::silent:\n\t\tgive_up(fd);\n\t\treturn true;",
     "NamespaceFaults"),
    ("no abort at the bound", "src/server_connection.cpp",
     "\tsetsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);\n", "",
     "NamespaceFaults"),
    ("the end of the stream sent before every byte is acknowledged", "src/server_connection.cpp",
     "bool finish_connection(int fd)\n{\n",
     "bool finish_connection(int fd)\n{\n\tshutdown(fd, SHUT_WR);\n\tconnection.fin_queued = true;\n",
     "ResetAfterReadingToTheEnd"),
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
    ("the server's bytes taken for an answer", "src/connection_rules.cpp",
     "\tif (answered(reading))\n\t\tnext.unanswered_since = -1;",
     "\tif (answered(reading) || next.talked)\n\t\tnext.unanswered_since = -1;",
     "NamespaceFaults"),
    ("the silence never ended by an answer", "src/connection_rules.cpp",
     "\tif (answered(reading))\n\t\tnext.unanswered_since = -1;\n\telse if",
     "\tif (answered(reading)) {\n\t} else if",
     "NamespaceFaults"),
    ("an acknowledgement not taken for an answer", "src/connection_rules.cpp",
     "connection.unanswered_since < 0 || next.acknowledged > connection.acknowledged",
     "connection.unanswered_since < 0",
     "NamespaceFaults"),
    ("retransmissions not taken for silence", "src/server_connection.cpp",
     "reading->repeating = info.tcpi_retransmits != 0 || info.tcpi_probes != 0;",
     "reading->repeating = info.tcpi_probes != 0;",
     "NamespaceFaults"),
    ("unanswered probes not taken for silence", "src/server_connection.cpp",
     "reading->repeating = info.tcpi_retransmits != 0 || info.tcpi_probes != 0;",
     "reading->repeating = info.tcpi_retransmits != 0;",
     "NamespaceFaults"),
    ("soft errors taken for the death of the connection", "src/server_connection.cpp",
     "\tconnection = after_look(connection, reading);\n",
     "\tint soft = 0;\n\tsocklen_t size = sizeof soft;\n"
     "\tgetsockopt(fd, SOL_SOCKET, SO_ERROR, &soft, &size);\n"
     "\tif (soft != 0)\n\t\treading.error = soft;\n"
     "\tconnection = after_look(connection, reading);\n",
     "NamespaceFaults"),
    ("a reset after everything was acknowledged taken for failure", "src/connection_rules.cpp",
     "\tif (connection.dead || connection.closed)\n\t\treturn 0;", "\tif (connection.closed)\n\t\treturn 0;",
     "ResetAfterReadingToTheEnd"),
    ("a closed server not ending the wait", "src/connection_rules.cpp",
     "\tif (connection.dead || connection.closed)\n\t\treturn 0;", "\tif (connection.dead)\n\t\treturn 0;",
     "NamespaceFaults"),
    ("a refused end of stream taken for failure", "src/server_connection.cpp",
     "\t\tif (errno == ENOTCONN)\n\t\t\treturn true;\n", "",
     "ResetBeforeTheEnd"),
    ("a dead connection checked before the acknowledgements", "src/server_connection.cpp",
     "\t\tif (data_acknowledged(connection))\n\t\t\treturn true;\n\t\tif (!still_going(fd))",
     "\t\tif (connection.dead && connection.error == ECONNRESET) {\n\t\t\tperror(\"marrowcaster: send\");\n"
     "\t\t\treturn false;\n\t\t}\n\t\tif (data_acknowledged(connection))\n\t\t\treturn true;\n"
     "\t\tif (!still_going(fd))",
     "ResetAfterReadingToTheEnd|ResetBeforeTheEnd"),
    ("a wrong number for the closed state", "src/server_connection.cpp",
     "tcp_state_closed = 7;", "tcp_state_closed = 8;",
     "ServerThatStopsReading.*HalfClosedAtTheEndThenResets"),
    ("the send queue's unsent part read as the unacknowledged", "src/server_connection.cpp",
     "ioctl(fd, SIOCOUTQ, &queued)", "ioctl(fd, SIOCOUTQNSD, &queued)",
     "NamespaceFaults"),
    ("a silence bound of 20 s", "src/connection_rules.hpp",
     "silence_bound_ns = 30'000'000'000;", "silence_bound_ns = 20'000'000'000;",
     "NamespaceFaults"),
    ("a silence bound of 46 s", "src/connection_rules.hpp",
     "silence_bound_ns = 30'000'000'000;", "silence_bound_ns = 46'000'000'000;",
     "NamespaceFaults"),
    ("a close bound of 20 s", "src/connection_rules.hpp",
     "close_bound_ns = 30'000'000'000;", "close_bound_ns = 20'000'000'000;",
     "EndOfRun.ServerThatTalksAndNeverCloses"),
    ("a blind back-off", "src/connection_rules.cpp",
     "std::int64_t gap = std::max({waited_ns / 8, connection.rtt_ns / 16, least_look_ns});",
     "static std::int64_t gap = least_look_ns;\n\tgap *= 2;",
     "ServerThatStopsReading.*AtTheEnd"),
    ("a busy wait of 50 us", "src/connection_rules.cpp",
     "std::int64_t gap = std::max({waited_ns / 8, connection.rtt_ns / 16, least_look_ns});",
     "std::int64_t gap = 50'000;",
     "ServerThatStopsReading.*AtTheEnd"),
    ("looks paced at a quarter of the wait", "src/connection_rules.cpp",
     "std::int64_t gap = std::max({waited_ns / 8, connection.rtt_ns / 16, least_look_ns});",
     "std::int64_t gap = std::max({waited_ns / 4, connection.rtt_ns / 16, least_look_ns});",
     "ServerThatStopsReading.*AtTheEnd"),
    ("the socket watched after the server closed", "src/server_connection.cpp",
     "bool watch = !connection.closed && !connection.dead;", "bool watch = true;",
     "ServerThatStopsReading.*HalfClosedAtTheEnd"),
    ("the socket not watched while the server may close", "src/server_connection.cpp",
     "bool watch = !connection.closed && !connection.dead;", "bool watch = false;",
     "EndOfRun.ServerThatTalksAndNeverCloses"),
    # Rules that no end-to-end test can pin: boundaries and constants.
    ("silence at more than 30 s, not at 30 s", "src/connection_rules.cpp",
     "connection.looked_at - connection.unanswered_since >= silence_bound_ns",
     "connection.looked_at - connection.unanswered_since > silence_bound_ns",
     ""),
    ("looks two seconds apart at most", "src/connection_rules.hpp",
     "longest_look_ns = 1'000'000'000;", "longest_look_ns = 2'000'000'000;",
     ""),
    ("a grace floor of 1 ms", "src/connection_rules.hpp",
     "least_grace_ns = 2'000'000;", "least_grace_ns = 1'000'000;",
     "Grace"),
    ("the wait for room looking a moment late", "src/connection_rules.cpp",
     "return now - connection.looked_at >= longest_look_ns;",
     "return now - connection.looked_at > longest_look_ns;",
     ""),
    ("the wait for acknowledgement not clamped to the silence's bound", "src/connection_rules.cpp",
     "\tif (connection.unanswered_since >= 0)\n\t\tgap = std::min(gap, connection.unanswered_since",
     "\tif (false)\n\t\tgap = std::min(gap, connection.unanswered_since",
     ""),
    ("the wait for input not clamped to the silence's bound", "src/connection_rules.cpp",
     "\tif (connection.unanswered_since >= 0)\n\t\tdue = std::min(due,",
     "\tif (false)\n\t\tdue = std::min(due,",
     "NamespaceFaults"),
    ("the SYN not counted", "src/connection_rules.cpp",
     "return connection.acknowledged >= 1 + connection.handed_over;",
     "return connection.acknowledged >= connection.handed_over;",
     "ResetBeforeTheEnd|EndOfRun"),
    ("the send queue's count forgetting the FIN", "src/connection_rules.cpp",
     "(connection.fin_queued ? 1 : 0)", "0",
     "EndOfRun.OlderKernels|Grace.*OnAnOlderKernel"),
    ("the end's wait not clamped to the time left", "src/connection_rules.cpp",
     "return std::min(look_gap(connection, connection.looked_at - started), left);",
     "return look_gap(connection, connection.looked_at - started);",
     ""),
    ("the first failure overwritten by a later one", "src/connection_rules.cpp",
     "\tif (!connection.dead && reading.error != 0) {", "\tif (reading.error != 0) {",
     ""),
    ("a closed connection's error read over the one the read took", "src/server_connection.cpp",
     "if (info.tcpi_state == tcp_state_closed && !connection.dead && reading->error == 0) {",
     "if (info.tcpi_state == tcp_state_closed && !connection.dead) {",
     "NetworkRig"),
    ("the wait for input not woken by the server's bytes", "src/server_connection.cpp",
     "static_cast<short>(connection.closed ? 0 : POLLIN)", "static_cast<short>(0)",
     "IdleInput.ServerThatTalks"),
    ("a name without an address reported as a failed lookup", "src/server_connection.cpp",
     "h_errno != HOST_NOT_FOUND && h_errno != NO_DATA &&", "h_errno != HOST_NOT_FOUND &&",
     "NamespaceFaults"),
    ("the server's close forgotten", "src/connection_rules.cpp",
     "next.closed = connection.closed || reading.closed;", "next.closed = reading.closed;",
     "ServerThatStopsReading.*HalfClosed"),
    ("the acknowledged count taken back", "src/connection_rules.cpp",
     "next.acknowledged = std::max(connection.acknowledged, reading.acknowledged);",
     "next.acknowledged = reading.acknowledged;",
     ""),
    ("every look a second after the wait for input starts", "src/connection_rules.cpp",
     "if (!data_acknowledged(connection) && connection.look_due < 0)",
     "if (!data_acknowledged(connection))",
     ""),
]


# The mutants of the end of a run and of the rule for giving up (the
# relay's wait for room and everything after it), for --campaign.
GIVING_UP = {"a zero-timeout poll in the wait for room",
             "the relay's wait never looking at the connection"}
GIVING_UP |= {m[0] for m in MUTANTS[[m[0] for m in MUTANTS].index("no wait for acknowledgement"):]}
CAMPAIGN_RUNS = 300


def run(args, cwd):
    return subprocess.run(args, cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)


def build_tree(tree, build, *options):
    """Configures and builds tree in build (with options for the build);
    ends the run when either fails."""
    for args in (["cmake", "-S", tree, "-B", build, "-DCMAKE_BUILD_TYPE=Release"],
                 ["cmake", "--build", build, "-j", "4", *options]):
        result = run(args, tree)
        if result.returncode != 0:
            sys.exit(f"mutants: {' '.join(args)} failed:\n{result.stdout}")


RULES = ("src/connection_rules.cpp", "src/connection_rules.hpp")


def build_and_test(tree, build, regex, show_failures=False, label=None):
    """'pass' when every test matching regex (or carrying label) passes in
    tree, 'fail' when one fails, 'skip' when every one of them skipped (the
    machine lacks what they need, such as a mount namespace)."""
    build_tree(tree, build)
    chosen = ["-L", label] if label else ["-R", regex]
    result = run(["ctest", "--test-dir", build, "-j", "6", *chosen], tree)
    if "No tests were found" in result.stdout:
        sys.exit(f"mutants: no test matches {regex}")
    if result.returncode != 0:
        if show_failures:
            print(result.stdout[-3000:], flush=True)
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
            if path in RULES:
                outcome = build_and_test(tree, build, "", label="rules")
                end_to_end = build_and_test(tree, build, regex) if regex else "none"
            else:
                outcome, end_to_end = build_and_test(tree, build, regex), ""
        finally:
            with open(source, "w") as f:
                f.write(original)
        return outcome, end_to_end, time.monotonic() - start
    finally:
        trees.put((tree, build))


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


def main():
    if sys.argv[1:2] == ["--campaign"]:
        work = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else "build-mutants")
        main_campaign(work, int(sys.argv[3]) if len(sys.argv) > 3 else 20261221)
        return
    work = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-mutants")
    jobs = int(os.environ.get("MUTANT_JOBS", "3"))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    for name, path, text, _, _ in MUTANTS:
        with open(os.path.join(ROOT, path)) as f:
            if f.read().count(text) != 1:
                sys.exit(f"mutants: '{name}' no longer applies to {path}")

    # Each worker has a tree of its own; the mutants' tests mostly wait
    # (bounds of 30 s), so several run side by side.
    trees = queue.Queue()
    every = "|".join(m[4] for m in MUTANTS
                     if m[4] and re.search(os.environ.get("MUTANTS_MATCHING", ""), m[0]))
    for index in range(jobs):
        tree, build = prepare(work, index)
        if index == 0 and ((every and build_and_test(tree, build, every, True) == "fail") or
                           build_and_test(tree, build, "", True, label="rules") == "fail"):
            sys.exit("mutants: the unchanged program fails its own tests")
        trees.put((tree, build))

    # MUTANTS_MATCHING picks some by name, to try a new one.
    chosen = [m for m in MUTANTS if re.search(os.environ.get("MUTANTS_MATCHING", ""), m[0])]
    survivors = 0
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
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
    if survivors:
        sys.exit(f"mutants: {survivors} mutant(s) survived")


if __name__ == "__main__":
    main()
