// The relay over time and when the input or the connection fails.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace {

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

TEST(Relay, SendsEachLineAsSoonAsItIsRead)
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

TEST(Relay, ReadErrorIsReportedAndNothingIsSent)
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

TEST(Relay, InputStreamThatCannotBeMadeIsAFailure)
{
	Options options;
	options.environment.push_back("FOPENCOOKIE_FAILS=1");
	Relayed run = run_with_receiver("one line\n", options);
	EXPECT_TRUE(run.connected);
	EXPECT_EQ(run.received, "");
	EXPECT_EQ(run.outcome.err, "marrowcaster: fopencookie: Cannot allocate memory\n");
	EXPECT_TRUE(exited_with(run.outcome.status, 1)) << run.outcome.status;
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
TEST(Relay, ClosedServerWhileInputIsHeldEndsTheClientByBrokenPipe)
{
	Outcome outcome = run_against_closing_server({}, true);
	EXPECT_TRUE(killed_by(outcome.status, SIGPIPE)) << outcome.status;
	EXPECT_EQ(outcome.err, "");
	EXPECT_EQ(outcome.out, "");
}

TEST(Relay, ClosedServerWhileInputIsHeldWithBrokenPipeIgnoredIsAFailedSend)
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

}
