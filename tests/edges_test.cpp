// The edges of the process: closed standard descriptors, non-blocking
// input, and the end of a run, which claims success only for bytes that
// the server's host has acknowledged.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "wire_model.hpp"

namespace {

constexpr int end_bound_ms = 30000;	// the client's bound on the end of a run
constexpr int prompt_ms = 10000;	// well inside it: an end that did not wait for it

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

class ClosedAtStart : public testing::TestWithParam<size_t> {};

TEST_P(ClosedAtStart, NeverPutsTheSocketInTheirPlace)
{
	const Closed &row = closed_rows[GetParam()];
	Receiver receiver(row.listening);
	int in = row.input == Input::lines ? input_file(lines)
	                                   : open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	Options options;
	options.closed = row.closed;
	options.deny_write_only_open = row.open_denied;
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

INSTANTIATE_TEST_SUITE_P(Descriptors, ClosedAtStart,
                         testing::Range<size_t>(0, std::size(closed_rows)),
                         row_names(closed_rows));

TEST(NonBlockingInput, PiecesWithPausesMakeTheMessagesOfABlockingRead)
{
	int ends[2];
	ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
	ASSERT_EQ(fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK), 0);
	Receiver receiver;
	TempFile log;
	Options options = with_probe({});
	options.environment.push_back("SEND_LOG=" + log.path());
	Client client({receiver.address()}, ends[0], options);
	int connection = receiver.accept_connection();
	ASSERT_GE(connection, 0);

	// A line split across writes, a 600-byte line in small pieces, and a
	// last line without a newline; the client finds the pipe empty
	// between the pieces.
	std::vector<std::string> pieces = {"hel", "lo\n"};
	for (int i = 0; i < 12; i++)
		pieces.push_back(std::string(50, static_cast<char>('a' + i)));
	pieces.push_back("\nlast");
	std::string input;
	for (const std::string &piece : pieces) {
		ASSERT_EQ(write(ends[1], piece.data(), piece.size()),
		          static_cast<ssize_t>(piece.size()));
		input += piece;
		usleep(20000);
	}
	close(ends[1]);

	EXPECT_EQ(escaped(read_to_end(connection)), escaped(expected_wire(input)));
	ASSERT_TRUE(client.ends_within(prompt_ms));
	// It waited for the input, not spun on it: some reads a piece (and the
	// start-up's own, more of them under a sanitizer), where a loop that
	// retried the read would make tens of thousands in the pauses.
	long reads = proc_number(client.pid(), "io", "syscr:");
	Outcome outcome = client.wait();
	EXPECT_TRUE(exited_with(outcome.status, 0)) << outcome.status;
	EXPECT_EQ(outcome.err, "");
	EXPECT_EQ(recorded_sends(log.content()), one_send_per_message(expected_wire(input)));
	EXPECT_LT(reads, 1000);
	// The open file description is shared: its flags stay as they were.
	EXPECT_TRUE(fcntl(ends[0], F_GETFL) & O_NONBLOCK);
	close(ends[0]);
	close(connection);
}

// A server for the end of a run: it greets on accepting, or not, reads
// after a delay, and closes once the stream has ended, or keeps the
// connection open.
struct Server {
	const char *greeting;	// nullptr: a silent server
	int read_after_ms;
	bool closes;
};

// Runs the client with input against server, and returns what arrived
// and how the client ended.
struct Ended {
	std::string received;
	Outcome outcome;
	bool prompt = false;	// ended well before the client's bound
};
Ended run_against(const Server &server, const std::string &input)
{
	Ended run;
	Receiver receiver;
	receiver.limit_receive_buffer(4096);
	int in = input_file(input);
	Client client({receiver.address()}, in);
	close(in);
	int connection = receiver.accept_connection();
	EXPECT_GE(connection, 0);
	if (server.greeting != nullptr) {
		EXPECT_GT(send(connection, server.greeting, strlen(server.greeting),
		               MSG_NOSIGNAL), 0);
	}
	usleep(static_cast<useconds_t>(server.read_after_ms) * 1000);
	run.received = read_to_end(connection);
	if (server.closes)
		close(connection);
	run.prompt = client.ends_within(prompt_ms);
	run.outcome = client.wait();
	if (!server.closes)
		close(connection);
	return run;
}

// More than the socket buffers hold on both sides.
std::string large_input()
{
	std::string input;
	for (int i = 0; input.size() < 2 * 1024 * 1024; i++)
		input += std::string(static_cast<size_t>(20 + i % 200), static_cast<char>('a' + i % 26)) + "\n";
	return input;
}

TEST(EndOfRun, GreetingServerThatReadsLateGetsEveryByte)
{
	std::string input = large_input();
	Ended run = run_against({"hello\n", 300, true}, input);
	EXPECT_TRUE(run.received == expected_wire(input))
	    << "received " << run.received.size() << " of " << expected_wire(input).size();
	EXPECT_TRUE(exited_with(run.outcome.status, 0)) << run.outcome.status;
	EXPECT_EQ(run.outcome.err, "");
	EXPECT_TRUE(run.prompt);
}

TEST(EndOfRun, SilentServerThatKeepsTheConnectionIsNotWaitedFor)
{
	Ended run = run_against({nullptr, 0, false}, "one line\n");
	EXPECT_EQ(escaped(run.received), escaped(msg("one line\n")));
	EXPECT_TRUE(run.prompt) << "the client waited for a server that had said nothing";
	EXPECT_TRUE(exited_with(run.outcome.status, 0)) << run.outcome.status;
	EXPECT_EQ(run.outcome.err, "");
}

TEST(EndOfRun, GreetingServerThatNeverClosesIsLeftAtTheBound)
{
	// The input comes only once the greeting is on its way, so that the
	// client cannot have finished before the server said anything.
	Receiver receiver;
	int ends[2];
	ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
	Client client({receiver.address()}, ends[0]);
	close(ends[0]);
	int connection = receiver.accept_connection();
	ASSERT_GE(connection, 0);
	ASSERT_EQ(send(connection, "hello\n", 6, MSG_NOSIGNAL), 6);
	ASSERT_EQ(write(ends[1], "one line\n", 9), 9);
	close(ends[1]);
	EXPECT_EQ(escaped(read_to_end(connection)), escaped(msg("one line\n")));

	// Everything is acknowledged; the client waits for the close that
	// would make its own close no reset, up to the bound.
	EXPECT_FALSE(client.ends_within(prompt_ms)) << "the client did not wait for the close";
	ASSERT_TRUE(client.ends_within(end_bound_ms + prompt_ms));
	Outcome outcome = client.wait();
	EXPECT_TRUE(exited_with(outcome.status, 0)) << outcome.status;
	EXPECT_EQ(outcome.err, "");
	close(connection);
}

TEST(EndOfRun, BytesNeverAcknowledgedFailAtTheBound)
{
	// A server that never reads, with a small receive buffer: the input
	// fits in the client's socket buffer, but not all of it gets past
	// the server's window.
	Receiver receiver;
	receiver.limit_receive_buffer(4096);
	int in = input_file(std::string(10000, 'x'));
	Client client({receiver.address()}, in);
	close(in);
	int connection = receiver.accept_connection();
	ASSERT_GE(connection, 0);

	EXPECT_FALSE(client.ends_within(prompt_ms)) << "the client claimed bytes still queued";
	ASSERT_TRUE(client.ends_within(end_bound_ms + prompt_ms));
	Outcome outcome = client.wait();
	EXPECT_TRUE(exited_with(outcome.status, 1)) << outcome.status;
	EXPECT_TRUE(outcome.err.starts_with("marrowcaster: timed out with ") &&
	            outcome.err.ends_with(" bytes unacknowledged\n"))
	    << outcome.err;
	EXPECT_EQ(outcome.out, "");
	close(connection);
}

}
