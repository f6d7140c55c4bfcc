// The connection watched while the input is idle, as in `tail -f log |
// marrowcaster host`: a server that goes away, half-closes or talks, and
// what the waits for input cost.
#include <sys/socket.h>
#include <sys/syscall.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace {

constexpr int refused_line_ms = 2000;	// the client ends this soon after a refused line
constexpr useconds_t acknowledged_us = 250000;	// past the longest that Linux delays an ACK
constexpr useconds_t reaches_client_us = 100000;	// a close or reset on loopback has arrived
constexpr unsigned idle_s = 1;	// an idle stretch whose CPU is measured
// The most CPU an idle stretch may cost; a wait that spins takes nearly all
// of it. Measured in the plain build only: the sanitizers and qemu add
// their own.
constexpr double idle_cpu_s = 0.2;

// The CPU that the client uses while the test sleeps for seconds, or -1
// where the build is not the plain one.
double cpu_while_sleeping(pid_t pid, unsigned seconds)
{
	double before = cpu_seconds_so_far(pid);
	sleep(seconds);
#ifdef MARROWCASTER_SANITIZED
	(void)before;
	return -1;
#else
	return cpu_seconds_so_far(pid) - before;
#endif
}

// The server goes away while the client waits for input: closed, closed
// and started again on the same port, or reset. Its host refuses the next
// line (the reset, with every byte acknowledged, leaves it unsent).
enum class Gone { closes, restarts, resets };
struct GoneRow {
	const char *name;
	Gone how;
	const char *err;	// Linux reports a reset after the server's end as EPIPE
};
const GoneRow gone_rows[] = {
	{"Closes", Gone::closes, "marrowcaster: send: Broken pipe\n"},
	{"ClosesAndRestarts", Gone::restarts, "marrowcaster: send: Broken pipe\n"},
	{"Resets", Gone::resets, "marrowcaster: send: Connection reset by peer\n"},
};
constexpr int gone_runs = 20;

class ServerGoneWhileTheInputIsIdle : public testing::TestWithParam<size_t> {};

TEST_P(ServerGoneWhileTheInputIsIdle, EndsTheRunAtTheNextLine)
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
		ASSERT_TRUE(wait_until_blocked_reading(run.client.pid(), 2));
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

		ASSERT_TRUE(run.input.put("b\n"));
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

INSTANTIATE_TEST_SUITE_P(Rows, ServerGoneWhileTheInputIsIdle,
                         testing::Range<size_t>(0, std::size(gone_rows)), row_names(gone_rows));

// A server may end its own stream and read on: its end is no failure, and
// the socket, readable for ever after it, must not make the wait spin.
TEST(IdleInput, ServerThatHalfClosesAtOnceAndReadsOnGetsEveryByte)
{
	PipedClient run;
	ASSERT_EQ(shutdown(run.connection, SHUT_WR), 0);
	std::string input;
	for (const char *line : {"one\n", "two\n", "three\n"}) {
		EXPECT_TRUE(run.relay(line));
		input += line;
		ASSERT_TRUE(wait_until_blocked_reading(run.client.pid(), static_cast<long>(input.size())));
		double cpu = cpu_while_sleeping(run.client.pid(), idle_s);
		EXPECT_LT(cpu, idle_cpu_s) << "the wait spins on the server's end";
	}
	ASSERT_TRUE(run.input.put("last"));
	run.input.close_write();
	EXPECT_EQ(escaped(read_to_end(run.connection)), escaped(msg("last")));
	Outcome outcome = run.client.wait();
	EXPECT_TRUE(exited_with(outcome.status, 0)) << outcome.status;
	EXPECT_EQ(outcome.err, "");
}

// A server that talks while the input is idle for a minute is read and
// dropped as it talks; the client stays, cheaply, and loses nothing.
TEST(IdleInput, ServerThatTalksWhileTheInputIsIdleIsReadAndLosesNothing)
{
	constexpr unsigned talking_s = 60;
	constexpr int talk_gap_ms = 500;
	PipedClient run;
	EXPECT_TRUE(run.relay("before\n"));
	std::atomic<bool> stop = false;
	std::thread talker(trickle, run.connection, std::cref(stop), talk_gap_ms);
	double cpu = cpu_while_sleeping(run.client.pid(), talking_s);
	bool running = run.client.running();
	// Read as it comes: no more than the last byte waits in the client's
	// socket (a wait that the bytes do not wake leaves them all there).
	long unread = unread_by_peer(run.connection);
	stop = true;
	talker.join();
	EXPECT_TRUE(running) << "the client ended while the server talked";
	EXPECT_LT(cpu, idle_cpu_s) << "the wait spins while the server talks";
	EXPECT_GE(unread, 0) << "the client's socket is not in /proc/net/tcp";
	EXPECT_LE(unread, 1) << "the server's bytes wait unread in the client's socket";

	EXPECT_TRUE(run.relay("after\n"));
	run.input.close_write();
	EXPECT_EQ(read_to_end(run.connection), "");
	close(run.connection);	// the end waits for a server that talked to close
	run.connection = -1;
	Outcome outcome = run.client.wait();
	EXPECT_TRUE(exited_with(outcome.status, 0)) << outcome.status;
	EXPECT_EQ(outcome.err, "");
}

// After a send the wait for input looks once, within a second, to see the
// bytes acknowledged; then it waits with no timeout: an idle pipeline costs
// no wake-ups.
TEST(IdleInput, OnceEverythingIsAcknowledgedTheWaitHasNoTimeout)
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

}
