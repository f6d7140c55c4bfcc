// The edges of the process: closed standard descriptors and non-blocking
// or interrupted input.
#include <sys/socket.h>

#include <sys/time.h>

#include <cerrno>
#include <csignal>
#include <fstream>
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
