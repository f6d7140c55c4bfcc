// The input: closed standard descriptors, blocks and pieces, non-blocking
// and interrupted reads, the wait for more, and read errors, which send
// nothing of a line cut short.
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "wire_model.hpp"

namespace {

constexpr int prompt_ms = 10000;	// a run that ends promptly ends well within this

enum class Input { lines, directory };

struct Closed {
	const char *name;
	std::vector<int> closed;	// the standard descriptors closed at start
	Input input;
	bool listening;	// a server accepts, and greets with "ping\n"
	bool open_denied;	// /dev/null cannot be opened write-only
	std::string err;	// what reaches standard error, when it is open
	int status;
};

// Every row's server greets: a client that took its socket for standard
// input would read the greeting. A client that took it for standard error
// would write its diagnostic onto the wire, or die by SIGPIPE writing it to
// an unconnected socket.
const Closed closed_rows[] = {
	{"Stdin", {0}, Input::lines, true, false,
	 "marrowcaster: read: Bad file descriptor\n", 1},
	{"Stdout", {1}, Input::lines, true, false, "", 0},
	{"StderrReadError", {2}, Input::directory, true, false, "", 1},
	{"StderrRefused", {2}, Input::lines, false, false, "", 1},
	{"StderrRelay", {2}, Input::lines, true, false, "", 0},
	{"AllThree", {0, 1, 2}, Input::lines, true, false, "", 1},
	{"StdinAndNoDevNull", {0}, Input::lines, true, true,
	 "marrowcaster: /dev/null: Permission denied\n", 1},
};

const std::string lines = "one\ntwo\n";

// The client never puts its socket in the place of a descriptor closed at
// start.
class ClosedAtStart : public testing::TestWithParam<size_t> {};

TEST_P(ClosedAtStart, NoSocketInTheirPlace)
{
	const Closed &row = closed_rows[GetParam()];
	Receiver receiver(row.listening);
	int in = row.input == Input::lines ? input_file(lines)
	                                   : open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	Options options;
	options.closed = row.closed;
	options.deny_write_only_open = row.open_denied;
	// With standard error closed, its diagnostic goes nowhere: row.err says
	// what arrives.
	options.own_stderr = std::find(row.closed.begin(), row.closed.end(), 2) != row.closed.end();
	Client client({receiver.address()}, in, options);
	close(in);

	std::string received;
	bool connected = false;
	if (row.listening && !row.open_denied) {
		int connection = receiver.accept_connection();
		ASSERT_GE(connection, 0);
		connected = true;
		ASSERT_EQ(send(connection, "ping\n", 5, MSG_NOSIGNAL), 5);
		received = read_to_end(connection);
		close(connection);
	}
	Outcome outcome = client.wait();

	bool relays = row.status == 0;
	EXPECT_EQ(escaped(received), escaped(relays ? expected_wire(lines) : ""));
	EXPECT_EQ(outcome.err, row.err);
	EXPECT_TRUE(exited_with(outcome.status, row.status)) << outcome.status;
	EXPECT_EQ(outcome.out, "");
	if (!connected && row.listening) {
		EXPECT_FALSE(receiver.connection_pending());
	}
}

INSTANTIATE_TEST_SUITE_P(, ClosedAtStart,
                         testing::Range<size_t>(0, std::size(closed_rows)),
                         row_names(closed_rows));

// The descriptors left open at exit: only the socket, whichever standard
// descriptor was closed at start.
struct AtExit {
	const char *name;
	std::vector<int> closed;
};
const AtExit at_exit_rows[] = {
	{"NoneClosed", {}}, {"StdinClosed", {0}}, {"StdoutClosed", {1}}, {"StderrClosed", {2}},
};

class DescriptorsAtExit : public testing::TestWithParam<size_t> {};

TEST_P(DescriptorsAtExit, AreTheSocketAlone)
{
	Receiver receiver;
	TempFile open_at_exit;
	Options options = with_probe({});
	options.closed = at_exit_rows[GetParam()].closed;
	options.environment.push_back("FD_LOG=" + open_at_exit.path());
	run_with_receiver(receiver, lines, options);
	EXPECT_EQ(open_at_exit.content(), "3\n") << "descriptors open at exit";
}

INSTANTIATE_TEST_SUITE_P(, DescriptorsAtExit,
                         testing::Range<size_t>(0, std::size(at_exit_rows)),
                         row_names(at_exit_rows));

// The number that the probe wrote to its READ_LOG, or -1.
long reads_logged(const TempFile &log)
{
	std::istringstream counted(log.content());
	long reads = -1;
	counted >> reads;
	return reads;
}

// The read calls of a whole run on its standard input, as the probe counts
// them, and whether it relayed input exactly and ended with status 0.
long read_calls(const std::string &input, bool *relayed)
{
	Receiver receiver;
	int in = input_file(input);
	TempFile log;
	Options options = with_probe({});
	options.environment.push_back("READ_LOG=" + log.path());
	Client client({receiver.address()}, in, options);
	close(in);
	int connection = receiver.accept_connection();
	EXPECT_GE(connection, 0);
	bool exact = same_stream(read_to_end(connection), expected_wire(input));
	close(connection);
	Outcome outcome = client.wait();
	*relayed = exact && exited_with(outcome.status, 0);
	return reads_logged(log);
}

TEST(ReadCalls, BlockingInputIsReadIn64KiBBlocks)
{
	std::string input;
	while (input.size() < 1024 * 1024)
		input += std::string(99, 'r') + "\n";
	// Empty input takes the one read that finds the end.
	bool relayed = false;
	EXPECT_EQ(read_calls("", &relayed), 1);
	EXPECT_TRUE(relayed);
	long reads = read_calls(input, &relayed);
	EXPECT_TRUE(relayed);
	// One read per 64 KiB, and the one that finds the end.
	EXPECT_GT(reads, 0);
	EXPECT_LE(reads, static_cast<long>((input.size() + 65535) / 65536) + 1);
}

// Input in pieces, the client finding it empty between them where it is
// non-blocking. After each piece, every chunk it completed has gone out,
// before the next piece is written.
struct Pieces {
	const char *name;
	std::vector<std::string> pieces;
	bool reset = false;	// the input's source then resets (a socket)
};

const std::string Z(1, '\0');
std::string a_times(size_t count)
{
	return std::string(count, 'a');
}

std::vector<std::string> line600()
{
	std::vector<std::string> pieces;
	for (int i = 0; i < 12; i++)
		pieces.push_back(std::string(50, static_cast<char>('a' + i)));
	pieces.push_back("\nlast");
	return pieces;
}

const Pieces pieces_rows[] = {
	{"SplitLine", {"hel", "lo\n", "next\n"}},
	{"Line600InSmallPieces", line600()},
	{"ZeroInsideAContinuation", {"ab", "c" + Z + "d\n", "e\n"}},
	{"Text254", {a_times(100), a_times(154), "\nb\n"}},
	{"Text255", {a_times(200), a_times(55), "\nb\n"}},
	{"Text256", {a_times(200), a_times(56) + "\n", "b\n"}},
	{"ZeroAt254", {a_times(254), Z + "b\nc"}},
	{"ZeroAt255", {a_times(255), Z + "x\n"}},
	{"ZeroAfter254InOnePiece", {a_times(254) + Z + "b\n"}},
	{"ReadErrorInAContinuation", {"one\n", "partial"}, true},
};

// The input that the chunks completed so far cover: up to the last
// newline or 255th byte of a chunk.
size_t completed(const std::string &input)
{
	size_t end = 0;
	size_t in_chunk = 0;
	for (size_t i = 0; i < input.size(); i++) {
		in_chunk++;
		if (input[i] == '\n' || in_chunk == 255) {
			end = i + 1;
			in_chunk = 0;
		}
	}
	return end;
}

// A connected pair of TCP sockets on loopback, for an input that resets.
bool socket_input(Receiver &source, int ends[2])
{
	ends[1] = source.connect_here();
	if (ends[1] < 0)
		return false;
	ends[0] = source.accept_connection();
	return ends[0] >= 0;
}

// The row's pieces go out as the chunks of one blocking read would, from a
// blocking or a non-blocking input.
void check_pieces(const Pieces &row, bool non_blocking)
{
	Receiver source;
	int ends[2];
	if (row.reset) {
		ASSERT_TRUE(socket_input(source, ends));
	} else {
		ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
	}
	if (non_blocking) {
		ASSERT_EQ(fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK), 0);
	}
	Receiver receiver;
	TempFile log, read_log;
	Options options = with_probe({});
	options.environment.push_back("SEND_LOG=" + log.path());
	options.environment.push_back("READ_LOG=" + read_log.path());
	Client client({receiver.address()}, ends[0], options);
	int connection = receiver.accept_connection();
	ASSERT_GE(connection, 0);

	std::string input;
	std::string received;
	for (const std::string &piece : row.pieces) {
		ASSERT_EQ(write(ends[1], piece.data(), piece.size()),
		          static_cast<ssize_t>(piece.size()));
		input += piece;
		// What the completed chunks make must arrive now, while the
		// writer holds back the next piece.
		std::string due = expected_wire(input.substr(0, completed(input)));
		received += read_exactly(connection, due.size() - received.size());
		ASSERT_EQ(escaped(received), escaped(due)) << "after piece " << escaped(piece);
		usleep(20000);
	}
	if (row.reset)
		close_with_reset(ends[1]);
	else
		close(ends[1]);

	received += read_to_end(connection);
	std::string wire = row.reset ? expected_wire(input.substr(0, completed(input)))
	                             : expected_wire(input);
	EXPECT_EQ(escaped(received), escaped(wire));
	ASSERT_TRUE(client.ends_within(prompt_ms));
	// It waited for the input, not spun on it: some reads a piece, where a
	// loop that retried the read would make tens of thousands in the pauses.
	Outcome outcome = client.wait();
	long reads = reads_logged(read_log);
	if (row.reset) {
		EXPECT_EQ(outcome.err, "marrowcaster: read: Connection reset by peer\n");
		EXPECT_TRUE(exited_with(outcome.status, 1)) << outcome.status;
	} else {
		EXPECT_EQ(outcome.err, "");
		EXPECT_TRUE(exited_with(outcome.status, 0)) << outcome.status;
	}
	EXPECT_EQ(recorded_sends(log.content()), one_send_per_message(wire));
	EXPECT_GT(reads, 0);
	EXPECT_LT(reads, 1000);
	// The open file description is shared: its flags stay as they were.
	EXPECT_EQ((fcntl(ends[0], F_GETFL) & O_NONBLOCK) != 0, non_blocking);
	close(ends[0]);
	close(connection);
}

class InputInPieces : public testing::TestWithParam<size_t> {};

TEST_P(InputInPieces, Blocking)
{
	check_pieces(pieces_rows[GetParam()], false);
}

TEST_P(InputInPieces, NonBlocking)
{
	check_pieces(pieces_rows[GetParam()], true);
}

INSTANTIATE_TEST_SUITE_P(, InputInPieces, testing::Range<size_t>(0, std::size(pieces_rows)),
                         row_names(pieces_rows));
}

namespace {

// Waits until the process is stopped (state T in /proc/PID/stat).
bool wait_until_stopped(pid_t pid)
{
	for (int i = 0; i < 5000; i++) {
		std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
		std::string pid_field, name, state;
		stat >> pid_field >> name >> state;
		if (state == "T")
			return true;
		usleep(1000);
	}
	return false;
}

TEST(InterruptedInput, ReadInterruptedByAStopIsRetried)
{
	// A socket as standard input with a receive timeout, as a parent may
	// leave one: a stop and a continue then fail the blocked read with
	// EINTR, with no handler anywhere.
	int ends[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
	struct timeval timeout = {10, 0};
	ASSERT_EQ(setsockopt(ends[0], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
	Receiver receiver;
	Client client({receiver.address()}, ends[0]);
	close(ends[0]);
	int connection = receiver.accept_connection();
	ASSERT_GE(connection, 0);

	ASSERT_EQ(write(ends[1], "one\n", 4), 4);
	EXPECT_EQ(escaped(read_exactly(connection, 5)), escaped(msg("one\n")));
	ASSERT_TRUE(wait_until_blocked_reading(client.pid(), 0));
	long before = bytes_read(client.pid());
	ASSERT_EQ(write(ends[1], "partial", 7), 7);
	ASSERT_TRUE(wait_until_blocked_reading(client.pid(), before + 7));
	kill(client.pid(), SIGSTOP);
	ASSERT_TRUE(wait_until_stopped(client.pid()));
	kill(client.pid(), SIGCONT);
	ASSERT_TRUE(wait_until_blocked_reading(client.pid(), before + 7));
	ASSERT_EQ(write(ends[1], " line\n", 6), 6);
	close(ends[1]);

	EXPECT_EQ(escaped(read_to_end(connection)), escaped(msg("partial line\n")));
	Outcome outcome = client.wait();
	EXPECT_TRUE(exited_with(outcome.status, 0)) << outcome.status;
	EXPECT_EQ(outcome.err, "");
	close(connection);
}

}

namespace {

// A signal that interrupts the wait for input or the read after it, or a
// read that finds nothing after all (the probe fails every other such call
// with EINTR or EAGAIN): the wait is made again, and nothing of a chunk cut
// short is lost.
struct CutShortRow {
	const char *name;
	const char *variable;	// the probe's
};
const CutShortRow cut_short_rows[] = {
	{"WaitInterrupted", "POLL_FAULTS=e."},
	{"ReadInterrupted", "READ_FAULTS=e."},
	{"ReadFindingNothing", "READ_FAULTS=a."},
};

class InputCallCutShort : public testing::TestWithParam<size_t> {};

TEST_P(InputCallCutShort, IsMadeAgain)
{
	Options options = with_probe({});
	options.environment.push_back(cut_short_rows[GetParam()].variable);
	PipedClient run(options);
	std::string input;
	for (const char *piece : {"one\n", "tw", "o\n", "three"}) {
		ASSERT_TRUE(run.input.put(piece));
		input += piece;
		usleep(20000);
	}
	run.input.close_write();
	EXPECT_EQ(escaped(read_to_end(run.connection)), escaped(expected_wire(input)));
	Outcome outcome = run.client.wait();
	EXPECT_TRUE(exited_with(outcome.status, 0)) << outcome.status;
	EXPECT_EQ(outcome.err, "");
}

INSTANTIATE_TEST_SUITE_P(, InputCallCutShort,
                         testing::Range<size_t>(0, std::size(cut_short_rows)),
                         row_names(cut_short_rows));

TEST(Reading, SendsEachLineAsSoonAsItIsRead)
{
	PipedClient run;

	EXPECT_TRUE(run.relay("one\n"));
	ASSERT_TRUE(run.input.put("two"));
	run.input.close_write();
	EXPECT_EQ(escaped(read_to_end(run.connection)), escaped(msg("two")));

	Outcome outcome = run.client.wait();
	EXPECT_TRUE(exited_with(outcome.status, 0)) << outcome.status;
	EXPECT_EQ(outcome.err, "");
	EXPECT_EQ(outcome.out, "");
}

TEST(Reading, ReadErrorIsReportedAndNothingIsSent)
{
	Receiver receiver;
	int directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ASSERT_GE(directory, 0);
	Client client({receiver.address()}, directory);
	close(directory);
	int connection = receiver.accept_connection();
	ASSERT_GE(connection, 0);

	EXPECT_EQ(read_to_end(connection), "");
	Outcome outcome = client.wait();
	EXPECT_EQ(outcome.err, "marrowcaster: read: Is a directory\n");
	EXPECT_TRUE(exited_with(outcome.status, 1)) << outcome.status;
	EXPECT_EQ(outcome.out, "");
	close(connection);
}

TEST(Reading, InputStreamThatCannotBeMadeIsAFailure)
{
	Options options;
	options.environment.push_back("FOPENCOOKIE_FAILS=1");
	Relayed run = run_with_receiver("one line\n", options);
	EXPECT_TRUE(run.connected);
	EXPECT_EQ(run.received, "");
	EXPECT_EQ(run.outcome.err, "marrowcaster: fopencookie: Cannot allocate memory\n");
	EXPECT_TRUE(exited_with(run.outcome.status, 1)) << run.outcome.status;
}

// A terminal that hangs up inside a line: the client has taken the partial
// line and waits for the rest, or the hang-up comes on the heels of it,
// wherever the client then is (in its wait, in its read, between them).
// A read asleep at the hang-up fails with EIO; one after it finds nothing,
// and the hung-up terminal tells it apart from the end of the input.
struct HangUpRow {
	const char *name;
	bool client_waits_first;
};
const HangUpRow hang_up_rows[] = {{"WhileTheClientWaits", true}, {"AsThePartialLineArrives", false}};
constexpr int hang_up_runs = 100;

// A raw pseudo-terminal, which hands over bytes without waiting for a
// newline: its master side in *terminal, its line (for the client's
// standard input) in *line. False, failing the test, when it cannot be had.
bool raw_terminal(int *terminal, int *line)
{
	*terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (*terminal < 0 || grantpt(*terminal) != 0 || unlockpt(*terminal) != 0) {
		ADD_FAILURE() << "no pseudo-terminal: " << strerror(errno);
		return false;
	}
	*line = open(ptsname(*terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
	struct termios mode;
	if (*line < 0 || tcgetattr(*line, &mode) != 0) {
		ADD_FAILURE() << "no line for the pseudo-terminal: " << strerror(errno);
		return false;
	}
	cfmakeraw(&mode);
	return tcsetattr(*line, TCSANOW, &mode) == 0;
}

// The read error of a terminal that hangs up inside a line: nothing of
// that line is sent.
class ReadErrorInALine : public testing::TestWithParam<size_t> {};

TEST_P(ReadErrorInALine, HangUp)
{
	const HangUpRow &row = hang_up_rows[GetParam()];
	for (int i = 0; i < hang_up_runs && !HasFailure(); i++) {
		SCOPED_TRACE("run " + std::to_string(i + 1));
		int terminal, line;
		ASSERT_TRUE(raw_terminal(&terminal, &line));

		Receiver receiver;
		Client client({receiver.address()}, line);
		close(line);
		int connection = receiver.accept_connection();
		ASSERT_GE(connection, 0);
		ASSERT_EQ(write(terminal, "one\n", 4), 4);
		EXPECT_EQ(escaped(read_exactly(connection, 5)), escaped(msg("one\n")));
		ASSERT_TRUE(wait_until_blocked_reading(client.pid(), 0));
		long before = bytes_read(client.pid());
		ASSERT_EQ(write(terminal, "partial", 7), 7);
		if (row.client_waits_first) {
			ASSERT_TRUE(wait_until_blocked_reading(client.pid(), before + 7));
		}
		close(terminal);

		EXPECT_EQ(escaped(read_to_end(connection)), "");
		Outcome outcome = client.wait();
		EXPECT_EQ(outcome.err, "marrowcaster: read: Input/output error\n");
		EXPECT_TRUE(exited_with(outcome.status, 1)) << outcome.status;
		EXPECT_EQ(outcome.out, "");
		close(connection);
	}
}

INSTANTIATE_TEST_SUITE_P(, ReadErrorInALine,
                         testing::Range<size_t>(0, std::size(hang_up_rows)),
                         row_names(hang_up_rows));

// The terminal hangs up while a send waits for room (a server that does
// not read yet): once the server reads, the chunks the client holds go
// out whole, and the read that follows fails, once. Nothing of a line cut
// short is sent.
TEST(Reading, ReadErrorWhileASendWaitsIsReportedOnce)
{
	int terminal, line;
	ASSERT_TRUE(raw_terminal(&terminal, &line));
	Receiver receiver;
	receiver.limit_receive_buffer(4096);
	Client client({receiver.address()}, line);
	close(line);
	int connection = receiver.accept_connection();
	ASSERT_GE(connection, 0);

	// Lines into the terminal until the client's send waits for room: its
	// one ppoll on the socket alone.
	const std::string one = std::string(99, 'x') + "\n";
	std::string input;
	while (input.size() < 64 * 1024 * 1024)
		input += one;
	ASSERT_EQ(fcntl(terminal, F_SETFL, O_NONBLOCK), 0);
	size_t written = 0;
	bool send_waits = false;
	for (int i = 0; i < 100000 && !send_waits; i++) {
		ssize_t put = write(terminal, input.data() + written, input.size() - written);
		if (put > 0) {
			written += static_cast<size_t>(put);
			continue;
		}
		ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
		std::vector<long> call = system_call_of(client.pid());
		send_waits = call.size() == 7 && call[0] == SYS_ppoll && call[2] == 1;
		usleep(1000);
	}
	ASSERT_TRUE(send_waits) << "the client's send never waited, " << written << " bytes written";
	close(terminal);

	std::string received = read_to_end(connection);
	close(connection);
	Outcome outcome = client.wait();
	EXPECT_EQ(outcome.err, "marrowcaster: read: Input/output error\n");
	EXPECT_TRUE(exited_with(outcome.status, 1)) << outcome.status;
	size_t whole = received.size() / msg(one).size();
	EXPECT_TRUE(same_stream(received, expected_wire(input.substr(0, whole * one.size()))));
	EXPECT_LE(whole * one.size(), written);
}

// After a send the wait for input looks once, within a second, to see the
// bytes acknowledged; then it waits with no timeout: an idle pipeline costs
// no wake-ups.
TEST(IdleInput, WaitHasNoTimeoutOnceAllIsAcknowledged)
{
	constexpr unsigned idle_for_s = 3;	// past the one timed wait
	TempFile looks;
	Options options = with_probe({});
	options.environment.push_back("LOOK_LOG=" + looks.path());
	PipedClient run(options);
	EXPECT_TRUE(run.relay("one\n"));
	sleep(idle_for_s);

	// ppoll(fds, 2, timeout, mask): the wait for input, with no timeout.
	std::vector<long> call = system_call_of(run.client.pid());
	ASSERT_EQ(call.size(), 7u);
	EXPECT_EQ(call[0], SYS_ppoll);
	EXPECT_EQ(call[2], 2);
	EXPECT_EQ(call[3], 0) << "the wait has a timeout with every byte acknowledged";
	std::istringstream times(looks.content());
	int looked = 0;
	for (long long t; times >> t;)
		looked++;
	EXPECT_LE(looked, 1) << "the idle wait looked again and again";

	run.input.close_write();
	Outcome outcome = run.client.wait();
	EXPECT_TRUE(exited_with(outcome.status, 0)) << outcome.status;
}

// While a byte awaits its acknowledgement and the input is idle, the wait
// looks once a second, not again and again: here the acknowledgement is
// never seen, and the server's host answers all the while.
TEST(IdleInput, WhileBytesAwaitTheWaitLooksOnceASecond)
{
	constexpr unsigned idle_for_s = 3;
	constexpr int most_looks = idle_for_s + 2;	// one a second, and a look's slack
	TempFile looks;
	Options options = with_probe({});
	options.environment.push_back("LOOK_LOG=" + looks.path());
	options.environment.push_back("TCP_INFO_ACKED_CAP=1");	// the SYN alone acknowledged
	PipedClient run(options);
	EXPECT_TRUE(run.relay("one\n"));
	sleep(idle_for_s);
	std::istringstream times(looks.content());
	int looked = 0;
	for (long long t; times >> t;)
		looked++;
	EXPECT_GE(looked, static_cast<int>(idle_for_s) - 1) << "the wait stopped looking";
	EXPECT_LE(looked, most_looks) << "the wait looks again and again";

	close_with_reset(run.connection);
	run.connection = -1;
	Outcome outcome = run.client.wait();
	EXPECT_TRUE(exited_with(outcome.status, 1)) << outcome.status;
}

}
