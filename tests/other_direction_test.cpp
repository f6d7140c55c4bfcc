// What the server sends: it is read and dropped while the client sends,
// waits for room or waits for input, however much it sends and whenever.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "wire_model.hpp"

namespace {

// A server that sends back what it reads, once or four times over, or
// that first sends 8 MB of its own and only then reads. Far more than both
// sides' buffers: a client that only sent would block for ever against a
// server blocked sending to it. One that read the server only at its
// looks, a second apart, or between reads of its input, would hold the
// server's sends that long: the server that floods first, with a small
// receive buffer, fills the client's window while the client's first
// sends wait for room, which it gives them only once it reads.
struct EchoRow {
	const char *name;
	int times;	// each chunk read is sent back this often
	size_t flood;	// bytes sent before reading anything
};
const EchoRow echo_rows[] = {
	{"EchoesEveryByte", 1, 0},
	{"SendsBackFourTimesWhatItReads", 4, 0},
	{"FloodsAQuarterGigabyteFirst", 0, 256 * 1024 * 1024},
};
constexpr int flooding_receive_buffer = 4096;

// The server is read while the client waits to send.
class EchoServer : public testing::TestWithParam<size_t> {};

TEST_P(EchoServer, IsRead)
{
	const EchoRow &row = echo_rows[GetParam()];
	std::string input = lines_of(40 * 1000 * 1000);
	Receiver receiver;
	if (row.flood > 0)
		receiver.limit_receive_buffer(flooding_receive_buffer);
	ClientRun run(receiver, input_file(input));
	std::string received;
	double longest_send_s = 0;
	std::thread echo([&] {
		if (row.flood > 0) {
			static const std::string flood(65536, 'f');	// sent as the echo is
			for (size_t sent = 0; sent < row.flood;) {
				Clock::time_point sending = Clock::now();
				ssize_t put = send(run.connection, flood.data(),
				                   std::min(flood.size(), row.flood - sent), MSG_NOSIGNAL);
				if (put <= 0)
					break;
				sent += static_cast<size_t>(put);
				longest_send_s = std::max(longest_send_s, seconds_since(sending));
			}
		}
		char buffer[65536];
		for (;;) {
			ssize_t got = recv(run.connection, buffer, sizeof buffer, 0);
			if (got <= 0)
				break;
			received.append(buffer, static_cast<size_t>(got));
			for (int i = 0; i < row.times; i++) {
				Clock::time_point sending = Clock::now();
				if (send(run.connection, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) != got)
					break;
				longest_send_s = std::max(longest_send_s, seconds_since(sending));
			}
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
	EXPECT_LT(longest_send_s, 0.5) << "the server's sends waited for the client's look";
	EXPECT_TRUE(same_stream(received, expected_wire(input)));
	EXPECT_TRUE(exited_with(outcome.status, 0)) << outcome.status;
	EXPECT_EQ(outcome.err, "");
}

INSTANTIATE_TEST_SUITE_P(, EchoServer, testing::Range<size_t>(0, std::size(echo_rows)),
                         row_names(echo_rows));

// A server may end its own stream and read on: its end is no failure, and
// the socket, readable for ever after it, must not make the wait spin.
TEST(ServerWhileIdle, HalfClosesAndReadsOn)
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
TEST(ServerWhileIdle, TalksIsReadAndLosesNothing)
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

}
