// Faults of the connection while the relay runs: a server that does not
// read yet, resets, closes, or goes away while the input is idle.

#include <cerrno>
#include <csignal>
#include <iterator>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "wire_model.hpp"

namespace {

// The offset of the process's standard input.
long stdin_offset(pid_t pid)
{
	return proc_number(pid, "fdinfo/0", "pos:");
}

TEST(Faults, ServerThatDoesNotReadYetLosesNothing)
{
	Receiver receiver;
	receiver.limit_receive_buffer(4096);
	std::string input;
	while (input.size() < 16 * 1024 * 1024)
		input += mixed_input(500);
	int in = input_file(input);
	Client client({receiver.address()}, in);
	close(in);
	int connection = receiver.accept_connection();
	ASSERT_GE(connection, 0);

	// Far more than the socket buffers hold: the client must be waiting
	// in send, not finished and not failed.
	usleep(300000);
	EXPECT_TRUE(client.running());
	EXPECT_LT(stdin_offset(client.pid()), static_cast<long>(input.size()));

	std::string received = read_to_end(connection);
	EXPECT_TRUE(same_stream(received, expected_wire(input)));
	Outcome outcome = client.wait();
	EXPECT_TRUE(exited_with(outcome.status, 0)) << outcome.status;
	EXPECT_EQ(outcome.err, "");
	close(connection);
}

// Keeps writing lines, one every gap_us, until the client stops reading
// them (it has died, so the pipe breaks) or most have gone; then ends the
// input, so that a client that kept going ends too.
void feed_until_client_dies(Pipe &input, useconds_t gap_us = 10000, int most = 500)
{
	int lines = 0;
	while (lines < most && input.put("more\n")) {
		lines++;
		usleep(gap_us);
	}
	EXPECT_LT(lines, most) << "the client kept reading after the server had gone";
	input.close_write();
}

TEST(Relay, ResetConnectionIsAFailedSend)
{
	PipedClient run;
	EXPECT_TRUE(run.relay("one\n"));

	close_with_reset(run.connection);
	run.connection = -1;
	feed_until_client_dies(run.input);

	Outcome outcome = run.client.wait();
	EXPECT_EQ(outcome.err, "marrowcaster: send: Connection reset by peer\n");
	EXPECT_TRUE(exited_with(outcome.status, 1)) << outcome.status;
	EXPECT_EQ(outcome.out, "");
}

// The server reads one line and closes its end in an orderly way; then
// the input comes all at once (so that the client relays input it holds,
// with no wait between its sends) or a line at a time.
Outcome run_against_closing_server(const Options &options, bool held)
{
	PipedClient run(options);
	EXPECT_TRUE(run.relay("one\n"));
	close(run.connection);
	run.connection = -1;
	if (held) {
		std::string block;
		while (block.size() < 60 * 1024)
			block += "more\n";
		run.input.put(block);
		run.input.close_write();
	} else {
		feed_until_client_dies(run.input, 250000, 20);
	}
	return run.client.wait();
}

// The server's host answers what comes after the close with a reset; the
// sends that follow it, with no wait in between, raise SIGPIPE.
TEST(Relay, ClosedServerWithInputHeldEndsBySigpipe)
{
	Outcome outcome = run_against_closing_server({}, true);
	EXPECT_TRUE(killed_by(outcome.status, SIGPIPE)) << outcome.status;
	EXPECT_EQ(outcome.err, "");
	EXPECT_EQ(outcome.out, "");
}

// With SIGPIPE ignored, the same close is a failed send.
TEST(Relay, ClosedServerWithInputHeldAndSigpipeIgnored)
{
	Options options;
	options.ignore_sigpipe = true;
	Outcome outcome = run_against_closing_server(options, true);
	EXPECT_EQ(outcome.err, "marrowcaster: send: Broken pipe\n");
	EXPECT_TRUE(exited_with(outcome.status, 1)) << outcome.status;
	EXPECT_EQ(outcome.out, "");
}

// Between lines the client waits, and the wait sees the reset that the
// line after the close brought: a diagnostic, not the signal. (Linux
// reports a reset after the server's own end as a broken pipe.)
TEST(Relay, ClosedServerSeenBetweenLinesIsAFailedSend)
{
	Outcome outcome = run_against_closing_server({}, false);
	EXPECT_EQ(outcome.err, "marrowcaster: send: Broken pipe\n");
	EXPECT_TRUE(exited_with(outcome.status, 1)) << outcome.status;
	EXPECT_EQ(outcome.out, "");
}

// The server goes away while the client waits for input: closed, closed
// and started again on the same port, or reset. Its host refuses the next
// line (the reset, with every byte acknowledged, leaves it unsent). In the
// last two rows the client already holds the start of that line, a
// partial chunk, when the server goes; the rest of it comes after.
enum class Gone { closes, restarts, resets };
struct GoneRow {
	const char *name;
	Gone how;
	const char *err;	// Linux reports a reset after the server's end as EPIPE
	const char *held = "";	// the start of the next line, read before the server goes
};
const GoneRow gone_rows[] = {
	{"Closes", Gone::closes, "marrowcaster: send: Broken pipe\n"},
	{"ClosesAndRestarts", Gone::restarts, "marrowcaster: send: Broken pipe\n"},
	{"Resets", Gone::resets, "marrowcaster: send: Connection reset by peer\n"},
	{"ClosesWithAChunkHeld", Gone::closes, "marrowcaster: send: Broken pipe\n", "b"},
	{"ResetsWithAChunkHeld", Gone::resets, "marrowcaster: send: Connection reset by peer\n", "b"},
};
constexpr int gone_runs = 20;

class GoneWhileIdle : public testing::TestWithParam<size_t> {};

TEST_P(GoneWhileIdle, EndsAtTheNextLine)
{
	const GoneRow &row = gone_rows[GetParam()];
	for (int i = 0; i < gone_runs && !HasFailure(); i++) {
		SCOPED_TRACE("run " + std::to_string(i + 1));
		TempFile sends;
		Options options = with_probe({});
		options.environment.push_back("SEND_LOG=" + sends.path());
		PipedClient run(options, row.how == Gone::restarts);
		ASSERT_TRUE(run.relay("a\n"));
		usleep(acknowledged_us);
		std::string held = row.held;
		ASSERT_TRUE(run.input.put(held));
		ASSERT_TRUE(wait_until_blocked_reading(run.client.pid(), 2 + static_cast<long>(held.size())));
		if (row.how == Gone::resets)
			close_with_reset(run.connection);
		else
			close(run.connection);
		run.connection = -1;
		if (row.how == Gone::restarts) {
			ASSERT_TRUE(run.receiver.restart());
		}
		// Nothing to fail yet: every byte arrived, and a server may
		// half-close and read on.
		if (i == 0) {
			double cpu = cpu_while_sleeping(run.client.pid(), idle_s);
			EXPECT_LT(cpu, idle_cpu_s) << "the wait spins on the closed or reset socket";
		} else {
			usleep(reaches_client_us);
		}
		EXPECT_TRUE(run.client.running()) << "the client ended before its input did";

		ASSERT_TRUE(run.input.put(std::string("b\n").substr(held.size())));
		EXPECT_TRUE(run.client.ends_within(refused_line_ms)) << "the refused line went unnoticed";
		Outcome outcome = run.client.wait();
		EXPECT_EQ(outcome.err, row.err);
		EXPECT_TRUE(exited_with(outcome.status, 1)) << outcome.status;
#ifndef MARROWCASTER_SANITIZED
		EXPECT_LT(outcome.cpu_seconds, idle_cpu_s) << "the wait spun on the refusal";
#endif
		std::string sent = msg("a\n") + (row.how == Gone::resets ? "" : msg("b\n"));
		EXPECT_EQ(recorded_sends(sends.content()), one_send_per_message(sent));
		if (row.how == Gone::restarts) {
			EXPECT_FALSE(run.receiver.connection_pending()) << "a second connection";
		}
	}
}

INSTANTIATE_TEST_SUITE_P(, GoneWhileIdle,
                         testing::Range<size_t>(0, std::size(gone_rows)), row_names(gone_rows));

}
