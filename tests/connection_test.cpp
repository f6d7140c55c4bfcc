// Both directions of the connection: a server that answers, resets, stalls
// or keeps the connection, and the end of a run, which claims success only
// for bytes that the server's host has acknowledged.
#include <linux/tcp.h>
#include <sys/socket.h>

#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "wire_model.hpp"

namespace {

constexpr double end_bound_s = 30;	// the client's bound on the end of a run
constexpr double bound_slack_s = 4;	// a bound is met within this
constexpr int prompt_ms = 10000;	// a run that did not wait for the bound
constexpr int bound_ms = 45000;	// a run that waited it out has ended by now

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
	return std::chrono::duration<double>(Clock::now() - start).count();
}

// The kernel's acknowledged-byte counter for fd, or -1.
long long bytes_acked(int fd)
{
	struct tcp_info info;
	socklen_t length = sizeof info;
	if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) < 0 ||
	    length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
		return -1;
	return static_cast<long long>(info.tcpi_bytes_acked);
}

// Waits up to a second for fd's counter to reach count; returns the last value.
long long bytes_acked_reaching(int fd, long long count)
{
	long long acked = bytes_acked(fd);
	for (int i = 0; i < 1000 && acked < count; i++) {
		usleep(1000);
		acked = bytes_acked(fd);
	}
	return acked;
}

// The end rests on what this kernel counts: the SYN, each data byte, and
// the FIN once acknowledged, one each.
TEST(TcpInfo, BytesAckedCountsTheSynEachDataByteAndTheFin)
{
	Receiver receiver;
	int fd = receiver.connect_here();
	ASSERT_GE(fd, 0);
	int peer = receiver.accept_connection();
	ASSERT_GE(peer, 0);

	EXPECT_EQ(bytes_acked_reaching(fd, 1), 1);
	ASSERT_EQ(send(fd, "0123456789", 10, 0), 10);
	EXPECT_EQ(read_exactly(peer, 10), "0123456789");
	EXPECT_EQ(bytes_acked_reaching(fd, 11), 11);
	ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
	EXPECT_EQ(read_to_end(peer), "");
	close(peer);
	EXPECT_EQ(bytes_acked_reaching(fd, 12), 12);
	close(fd);
}

// Lines of many lengths, up to size bytes.
std::string lines_of(size_t size)
{
	std::string input;
	for (int i = 0; input.size() < size; i++)
		input += std::string(static_cast<size_t>(20 + i % 300), static_cast<char>('a' + i % 26)) + "\n";
	return input;
}

// A client started on receiver with input, its start time, and the
// accepted connection.
struct ClientRun {
	Receiver &receiver;
	Client client;
	Clock::time_point start = Clock::now();
	int connection = -1;
	ClientRun(Receiver &r, int input, const Options &options = {})
	    : receiver(r), client({r.address()}, input, options)
	{
		close(input);
		connection = receiver.accept_connection();
		EXPECT_GE(connection, 0) << "no connection";
	}
	~ClientRun()
	{
		if (connection >= 0)
			close(connection);
	}
	ClientRun(const ClientRun &) = delete;
	ClientRun &operator=(const ClientRun &) = delete;
};

TEST(OtherDirection, EchoServerIsReadWhileTheClientWaitsToSend)
{
	// Far more than both sides' buffers: a client that only sent would
	// block for ever against a server blocked sending the echo back.
	std::string input = lines_of(40 * 1000 * 1000);
	Receiver receiver;
	ClientRun run(receiver, input_file(input));
	std::string received;
	std::thread echo([&] {
		char buffer[65536];
		for (;;) {
			ssize_t got = recv(run.connection, buffer, sizeof buffer, 0);
			if (got <= 0)
				break;
			received.append(buffer, static_cast<size_t>(got));
			if (send(run.connection, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) != got)
				break;
		}
		close(run.connection);
	});
	bool ended = run.client.ends_within(bound_ms);
	if (!ended)
		run.client.wait();	// kills it, so that the echo ends
	echo.join();
	run.connection = -1;
	ASSERT_TRUE(ended) << "deadlocked against an echo server";
	Outcome outcome = run.client.wait();
	EXPECT_TRUE(same_stream(received, expected_wire(input)));
	EXPECT_TRUE(exited_with(outcome.status, 0)) << outcome.status;
	EXPECT_EQ(outcome.err, "");
}

TEST(EndOfRun, GreetingServerThatReadsLateGetsEveryByte)
{
	// More than the socket buffers hold on both sides.
	std::string input = lines_of(2 * 1024 * 1024);
	Receiver receiver;
	receiver.limit_receive_buffer(4096);
	ClientRun run(receiver, input_file(input));
	EXPECT_EQ(send(run.connection, "hello\n", 6, MSG_NOSIGNAL), 6);
	usleep(300000);
	std::string received = read_to_end(run.connection);
	close(run.connection);
	run.connection = -1;
	EXPECT_TRUE(run.client.ends_within(prompt_ms));
	Outcome outcome = run.client.wait();
	EXPECT_TRUE(same_stream(received, expected_wire(input)));
	EXPECT_TRUE(exited_with(outcome.status, 0)) << outcome.status;
	EXPECT_EQ(outcome.err, "");
}

TEST(EndOfRun, SilentServerThatKeepsTheConnectionIsNotWaitedFor)
{
	Receiver receiver;
	ClientRun run(receiver, input_file("one line\n"));
	EXPECT_EQ(escaped(read_to_end(run.connection)), escaped(msg("one line\n")));
	EXPECT_TRUE(run.client.ends_within(prompt_ms))
	    << "the client waited for a server that had said nothing";
	Outcome outcome = run.client.wait();
	EXPECT_TRUE(exited_with(outcome.status, 0)) << outcome.status;
	EXPECT_EQ(outcome.err, "");
}

// The same end on a kernel whose tcp_info stops before the acknowledged-byte
// counter: the send queue tells it instead.
TEST(EndOfRun, OlderKernelsCountersGiveTheSameEnd)
{
	std::string input = lines_of(300 * 1000);
	Receiver receiver;
	Options options = with_probe({});
	options.environment.push_back("TCP_INFO_OLDER=1");
	Relayed run = run_with_receiver(receiver, input, options);
	EXPECT_TRUE(same_stream(run.received, expected_wire(input)));
	EXPECT_TRUE(exited_with(run.outcome.status, 0)) << run.outcome.status;
	EXPECT_EQ(run.outcome.err, "");
}

// Sends a byte a second on fd until stop is set.
void trickle(int fd, const std::atomic<bool> &stop)
{
	while (!stop) {
		send(fd, "x", 1, MSG_NOSIGNAL);
		for (int i = 0; i < 100 && !stop; i++)
			usleep(10000);
	}
}

// Waits for the client, up to a hang guard past the bound, while the server
// talks a byte a second; ASSERTs that it ended.
struct Waited {
	double seconds;	// from the given moment to the client's end
	Outcome outcome;
};
Waited wait_while_talking(ClientRun &run, Clock::time_point from)
{
	std::atomic<bool> stop = false;
	std::thread talker(trickle, run.connection, std::cref(stop));
	bool ended = run.client.ends_within(bound_ms);
	Waited waited{seconds_since(from), {}};
	stop = true;
	talker.join();
	EXPECT_TRUE(ended) << "the client never ended";
	waited.outcome = run.client.wait();
	return waited;
}

TEST(EndOfRun, ServerThatTalksAndNeverClosesIsLeftAtTheBound)
{
	// The input comes only once the server has spoken, so that the client
	// cannot have finished before it did.
	Receiver receiver;
	int ends[2];
	ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
	ClientRun run(receiver, ends[0]);
	ASSERT_EQ(send(run.connection, "x", 1, MSG_NOSIGNAL), 1);
	usleep(100000);
	ASSERT_EQ(write(ends[1], "one line\n", 9), 9);
	close(ends[1]);
	Clock::time_point input_end = Clock::now();
	EXPECT_EQ(escaped(read_to_end(run.connection)), escaped(msg("one line\n")));

	// Everything is acknowledged at once; the client waits for the close
	// that would make its own close no reset, up to the bound, however
	// much the server goes on talking.
	Waited waited = wait_while_talking(run, input_end);
	EXPECT_NEAR(waited.seconds, end_bound_s, bound_slack_s);
	EXPECT_TRUE(exited_with(waited.outcome.status, 0)) << waited.outcome.status;
	EXPECT_EQ(waited.outcome.err, "");
}

// The gaps between the client's looks at the connection, in seconds, and
// the time it had waited before each.
struct Gap {
	double waited;
	double gap;
};
std::vector<Gap> gaps_between(const std::string &log)
{
	std::istringstream times(log);
	std::vector<long long> looks;
	for (long long t; times >> t;)
		looks.push_back(t);
	std::vector<Gap> gaps;
	for (size_t i = 1; i < looks.size(); i++)
		gaps.push_back({static_cast<double>(looks[i - 1] - looks[0]) / 1e9,
		                static_cast<double>(looks[i] - looks[i - 1]) / 1e9});
	return gaps;
}

TEST(EndOfRun, BytesNeverAcknowledgedAbortTheConnectionAtTheBound)
{
	// A server that never reads, with a small receive buffer, and talks:
	// the input fits in the client's socket buffer, not all of it gets
	// past the server's window, and the server's bytes are no progress.
	Receiver receiver;
	receiver.limit_receive_buffer(4096);
	std::string input(10000, 'x');
	TempFile looks;
	Options options = with_probe({});
	options.environment.push_back("LOOK_LOG=" + looks.path());
	ClientRun run(receiver, input_file(input), options);
	Waited waited = wait_while_talking(run, run.start);
	const Outcome &outcome = waited.outcome;
	EXPECT_NEAR(waited.seconds, end_bound_s, bound_slack_s);
	EXPECT_TRUE(exited_with(outcome.status, 1)) << outcome.status;
	EXPECT_TRUE(outcome.err.starts_with("marrowcaster: timed out with ") &&
	            outcome.err.ends_with(" bytes unacknowledged\n"))
	    << outcome.err;
	EXPECT_EQ(outcome.out, "");

	// The connection was aborted: the server reads what got through, then
	// the reset, never the rest of the stream.
	std::string received;
	char buffer[65536];
	ssize_t got;
	while ((got = recv(run.connection, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
		received.append(buffer, static_cast<size_t>(got));
	EXPECT_EQ(got, -1);
	EXPECT_EQ(errno, ECONNRESET) << strerror(errno);
	EXPECT_LT(received.size(), expected_wire(input).size());

	// Waiting cost next to nothing: no busy loop, and looks paced by the
	// time already waited (an eighth of it, at most 100 ms; slack for the
	// scheduler), not a blind back-off.
	EXPECT_LT(outcome.cpu_seconds, 0.15);
	std::vector<Gap> gaps = gaps_between(looks.content());
	size_t late = 0;
	for (const Gap &gap : gaps)
		late += gap.gap > std::min(std::max(gap.waited / 8, 0.001), 0.1) + 0.005;
	size_t early = 0;	// looks in the first second, a blind back-off's few
	for (const Gap &gap : gaps)
		early += gap.waited < 1.0;
	EXPECT_GT(early, 30u) << "too few looks in the first second";
	EXPECT_GT(gaps.size(), 250u) << "too few looks";
	EXPECT_LT(gaps.size(), 1000u) << "too many looks";
	EXPECT_LT(late, gaps.size() / 10) << late << " of " << gaps.size() << " looks late";
}

TEST(EndOfRun, HalfClosingServerThatNeverReadsFailsAtTheBound)
{
	Receiver receiver;
	receiver.limit_receive_buffer(4096);
	ClientRun run(receiver, input_file(std::string(10000, 'x')));
	ASSERT_EQ(shutdown(run.connection, SHUT_WR), 0);

	bool ended = run.client.ends_within(bound_ms);
	double waited = seconds_since(run.start);
	ASSERT_TRUE(ended) << "the client never ended";
	Outcome outcome = run.client.wait();
	EXPECT_NEAR(waited, end_bound_s, bound_slack_s);
	EXPECT_TRUE(exited_with(outcome.status, 1)) << outcome.status;
	EXPECT_TRUE(outcome.err.starts_with("marrowcaster: timed out with ")) << outcome.err;
	// A closed stream stays readable: watching it would be a busy loop.
	EXPECT_LT(outcome.cpu_seconds, 0.15);
}

TEST(EndOfRun, SlowSteadyReaderGetsEverything)
{
	std::string input = lines_of(300 * 1000);
	Receiver receiver;
	receiver.limit_receive_buffer(4096);
	ClientRun run(receiver, input_file(input));
	std::string received;
	char buffer[2048];
	for (ssize_t got = 1; got > 0;) {
		usleep(20000);
		got = recv(run.connection, buffer, sizeof buffer, 0);
		if (got > 0)
			received.append(buffer, static_cast<size_t>(got));
	}
	Outcome outcome = run.client.wait();
	EXPECT_TRUE(same_stream(received, expected_wire(input)));
	EXPECT_TRUE(exited_with(outcome.status, 0)) << outcome.status;
	EXPECT_EQ(outcome.err, "");
}

// A server that resets the connection while the client waits for input,
// with every byte acknowledged or not; then the input ends.
struct ResetRow {
	const char *name;
	bool reads;	// the server reads what came before resetting
	std::string err;
	int status;
};
const ResetRow reset_rows[] = {
	{"AfterReadingEverything", true, "", 0},
	{"WithBytesUnacknowledged", false, "marrowcaster: send: Connection reset by peer\n", 1},
};

class ResetBeforeTheEnd : public testing::TestWithParam<size_t> {};

TEST_P(ResetBeforeTheEnd, IsJudgedByWhatWasAcknowledged)
{
	const ResetRow &row = reset_rows[GetParam()];
	Receiver receiver;
	receiver.limit_receive_buffer(4096);
	int ends[2];
	ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
	ClientRun run(receiver, ends[0]);
	// Past the window of a server that does not read, not past the
	// client's own socket buffer.
	std::string input = row.reads ? "one\n" : std::string(10000, 'x') + "\n";
	ASSERT_EQ(write(ends[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
	if (row.reads) {
		EXPECT_EQ(escaped(read_exactly(run.connection, input.size() + 1)), escaped(msg(input)));
	}
	ASSERT_TRUE(wait_until_blocked_reading(run.client.pid(), static_cast<long>(input.size())));
	// Past the longest that Linux delays an acknowledgement.
	usleep(250000);
	close_with_reset(run.connection);
	run.connection = -1;
	usleep(50000);
	close(ends[1]);

	Outcome outcome = run.client.wait();
	EXPECT_EQ(outcome.err, row.err);
	EXPECT_TRUE(exited_with(outcome.status, row.status)) << outcome.status;
}

INSTANTIATE_TEST_SUITE_P(Rows, ResetBeforeTheEnd,
                         testing::Range<size_t>(0, std::size(reset_rows)),
                         row_names(reset_rows));

class ResetAfterReadingToTheEnd : public testing::TestWithParam<bool> {};

TEST_P(ResetAfterReadingToTheEnd, IsSuccessAtOnce)
{
	// Servers close abortively to avoid TIME_WAIT: once they have read the
	// end of the stream, every byte has arrived, and a server that talked
	// has nothing more to say either. The reset waits out the longest that
	// Linux delays an acknowledgement (200 ms): a reset that overtook it
	// would leave the client no way to know the bytes arrived.
	bool greets = GetParam();
	std::string input = "one\ntwo\nthree\n";
	Receiver receiver;
	ClientRun run(receiver, input_file(input));
	if (greets) {
		EXPECT_EQ(send(run.connection, "hello\n", 6, MSG_NOSIGNAL), 6);
	}
	EXPECT_EQ(escaped(read_to_end(run.connection)), escaped(expected_wire(input)));
	usleep(250000);
	close_with_reset(run.connection);
	run.connection = -1;
	EXPECT_TRUE(run.client.ends_within(prompt_ms)) << "the client waited on a reset connection";
	Outcome outcome = run.client.wait();
	EXPECT_EQ(outcome.err, "");
	EXPECT_TRUE(exited_with(outcome.status, 0)) << outcome.status;
}

INSTANTIATE_TEST_SUITE_P(Servers, ResetAfterReadingToTheEnd, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &server) {
	                         return server.param ? "Greeting" : "Silent";
                         });

TEST(EndOfRun, ResetWhileTheEndWaitsFailsTheStream)
{
	Receiver receiver;
	receiver.limit_receive_buffer(4096);
	ClientRun run(receiver, input_file(std::string(10000, 'x')));
	usleep(300000);
	EXPECT_TRUE(run.client.running());
	close_with_reset(run.connection);
	run.connection = -1;
	Outcome outcome = run.client.wait();
	EXPECT_EQ(outcome.err, "marrowcaster: send: Connection reset by peer\n");
	EXPECT_TRUE(exited_with(outcome.status, 1)) << outcome.status;
}

}
