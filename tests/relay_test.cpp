// The relay over time and when the input or the connection fails.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace {

// A pipe whose read end becomes the client's standard input; the test
// writes into it whenever it likes.
struct Pipe {
	int read_end = -1;
	int write_end = -1;
	Pipe()
	{
		int ends[2];
		if (pipe2(ends, O_CLOEXEC) < 0)
			ADD_FAILURE() << "pipe2";
		read_end = ends[0];
		write_end = ends[1];
	}
	~Pipe()
	{
		close_read();
		close_write();
	}
	void close_read()
	{
		if (read_end >= 0)
			close(read_end);
		read_end = -1;
	}
	void close_write()
	{
		if (write_end >= 0)
			close(write_end);
		write_end = -1;
	}
	bool put(const std::string &bytes)
	{
		return write(write_end, bytes.data(), bytes.size()) ==
		       static_cast<ssize_t>(bytes.size());
	}
};

// Keeps writing lines, one every 10 ms, until the client stops reading them
// (it has died, so the pipe breaks) or a bound is reached; then ends the
// input, so that a client that kept going ends too.
void feed_until_client_dies(Pipe &input)
{
	int lines = 0;
	while (lines < 500 && input.put("more\n")) {
		lines++;
		usleep(10000);
	}
	EXPECT_LT(lines, 500) << "the client kept reading after the server had gone";
	input.close_write();
}

// A client on address whose standard input is a pipe that the test writes
// into, and the client's connection to the receiver there.
struct PipedClient {
	Receiver receiver;
	Pipe input;
	Client client;
	int connection;
	explicit PipedClient(const Options &options = {})
	    : client({receiver.address()}, input.read_end, options)
	{
		input.close_read();
		connection = receiver.accept_connection();
		EXPECT_GE(connection, 0) << "no connection";
	}
	~PipedClient()
	{
		if (connection >= 0)
			close(connection);
	}
	PipedClient(const PipedClient &) = delete;
	PipedClient &operator=(const PipedClient &) = delete;

	// Sends line through the client; true when it arrived as one message.
	bool relay(const std::string &line)
	{
		return input.put(line) &&
		       read_exactly(connection, line.size() + 1) == msg(line);
	}
};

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

// The server reads one line and closes its end in an orderly way.
Outcome run_against_closing_server(const Options &options)
{
	PipedClient run(options);
	EXPECT_TRUE(run.relay("one\n"));
	close(run.connection);
	run.connection = -1;
	feed_until_client_dies(run.input);
	return run.client.wait();
}

TEST(Relay, ClosedServerEndsTheClientByBrokenPipe)
{
	Outcome outcome = run_against_closing_server({});
	EXPECT_TRUE(killed_by(outcome.status, SIGPIPE)) << outcome.status;
	EXPECT_EQ(outcome.err, "");
	EXPECT_EQ(outcome.out, "");
}

TEST(Relay, ClosedServerWithBrokenPipeIgnoredIsAFailedSend)
{
	Options options;
	options.ignore_sigpipe = true;
	Outcome outcome = run_against_closing_server(options);
	EXPECT_EQ(outcome.err, "marrowcaster: send: Broken pipe\n");
	EXPECT_TRUE(exited_with(outcome.status, 1)) << outcome.status;
	EXPECT_EQ(outcome.out, "");
}

}
