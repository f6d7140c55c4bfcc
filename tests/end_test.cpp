// The end of a run, which claims success only for bytes that the server's
// host has acknowledged: a server that keeps the connection, stalls, reads
// slowly, resets or talks, and the looks and grace of the wait for it.
#include <linux/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <netinet/in.h>

#include <algorithm>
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

#include "../src/connection_rules.hpp"
#include "harness.hpp"
#include "wire_model.hpp"

namespace {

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

// A silent server that keeps the connection is not waited for.
TEST(EndOfRun, SilentServerIsNotWaitedFor)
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

// True when the process sits in ppoll on one descriptor (looked for over a
// second, as it also looks at the connection between waits).
bool waits_watching_one_descriptor(pid_t pid)
{
	for (int i = 0; i < 1000; i++) {
		std::vector<long> call = system_call_of(pid);
		if (call.size() == 7 && call[0] == SYS_ppoll)
			return call[2] == 1;
		usleep(1000);
	}
	ADD_FAILURE() << "never seen in ppoll";
	return false;
}

// Waits for the client, up to a hang guard past the bound, while the server
// talks a byte a second; ASSERTs that it ended.
struct Waited {
	double seconds;	// from the given moment to the client's end
	Outcome outcome;
};
Waited wait_while_talking(ClientRun &run, Clock::time_point from, bool check_watch = false)
{
	std::atomic<bool> stop = false;
	std::thread talker(trickle, run.connection, std::cref(stop), 1000);
	if (check_watch) {
		// While it waits for the close it watches the socket, so that it
		// sees the close when it comes, not at its next look.
		usleep(2000000);
		EXPECT_TRUE(waits_watching_one_descriptor(run.client.pid()));
	}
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
	Waited waited = wait_while_talking(run, input_end, true);
	EXPECT_NEAR(waited.seconds, close_bound_s, bound_slack_s);
	EXPECT_TRUE(exited_with(waited.outcome.status, 0)) << waited.outcome.status;
	EXPECT_EQ(waited.outcome.err, "");
}

// A server that talks only while a send waits for room has talked all the
// same: at the end it gets the close bound, not the grace of a silent one.
TEST(EndOfRun, TalkedWhileASendWaited)
{
	constexpr unsigned still_waiting_s = 3;	// far past the grace, well inside the bound
	std::string input = lines_of(4 * 1000 * 1000);
	Receiver receiver;
	receiver.limit_receive_buffer(4096);
	ClientRun run(receiver, input_file(input));
	// The client has filled the window and waits for room.
	usleep(1000000);
	ASSERT_EQ(send(run.connection, "x", 1, MSG_NOSIGNAL), 1);
	usleep(1500000);
	std::string received = read_to_end(run.connection);
	EXPECT_TRUE(same_stream(received, expected_wire(input)));
	sleep(still_waiting_s);
	EXPECT_TRUE(run.client.running()) << "the server's talk forgotten: the end was a grace";
	close(run.connection);
	run.connection = -1;
	EXPECT_TRUE(run.client.ends_within(prompt_ms)) << "the server's close unnoticed";
	Outcome outcome = run.client.wait();
	EXPECT_TRUE(exited_with(outcome.status, 0)) << outcome.status;
	EXPECT_EQ(outcome.err, "");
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

// A server that stops reading for a minute, with bytes of ours beyond its
// window: at the end of the run, or in the relay with far more input than
// any buffer holds. Its host answers every probe of the closed window, so
// the client waits for it, without a diagnostic and next to no CPU; then
// the server reads everything, or resets.
struct PauseRow {
	const char *name;
	size_t input;
	int receive_buffer;	// 0: the default
	bool half_closes;	// the server ends its own stream first
	bool talks;	// the server sends a byte a second meanwhile
	bool then_reads;	// else it resets the connection
	const char *err;	// after the reset
	const char *send_faults;	// the probe's, as SEND_FAULTS
};
const PauseRow pause_rows[] = {
	// Its sends cut to a byte each: what the end waits for is every byte
	// handed over, not what the first send of a message took.
	{"AtTheEndTalkingThenReads", 10000, 4096, false, true, true, "", "1"},
	{"InTheRelayThenReads", 20 * 1000 * 1000, 0, false, false, true, "", ""},
	// Linux reports a reset after the peer's own end as a broken pipe.
	{"HalfClosedAtTheEndThenResets", 10000, 4096, true, false, false,
	 "marrowcaster: send: Broken pipe\n", ""},
	{"HalfClosedInTheRelayThenReads", 20 * 1000 * 1000, 0, true, false, true, "", ""},
};
// Past the silence bound: a host that answers is waited for beyond it.
constexpr int pause_past_bound_s = 10;
constexpr int pause_s = silence_bound_s + pause_past_bound_s;
constexpr double pause_cpu_s = 0.05;	// the most that the pause may cost

// Waited for while its host answers.
class StoppedReader : public testing::TestWithParam<size_t> {};

TEST_P(StoppedReader, WaitedFor)
{
	const PauseRow &row = pause_rows[GetParam()];
	std::string input = lines_of(row.input);
	Receiver receiver;
	if (row.receive_buffer > 0)
		receiver.limit_receive_buffer(row.receive_buffer);
	TempFile looks;
	Options options = with_probe({}, row.send_faults);
	options.environment.push_back("LOOK_LOG=" + looks.path());
	ClientRun run(receiver, input_file(input), options);
	if (row.half_closes) {
		ASSERT_EQ(shutdown(run.connection, SHUT_WR), 0);
	}
	std::atomic<bool> stop = false;
	std::thread talker;
	if (row.talks)
		talker = std::thread(trickle, run.connection, std::cref(stop), 1000);

	// The client has read what it can and waits, at the end or for room.
	usleep(2000000);
	double cpu_before = cpu_seconds_so_far(run.client.pid());
	std::this_thread::sleep_until(run.start + std::chrono::seconds(pause_s));
	bool waiting = run.client.running();
	double cpu = cpu_seconds_so_far(run.client.pid()) - cpu_before;
	stop = true;
	if (talker.joinable())
		talker.join();
	EXPECT_TRUE(waiting) << "the client gave up on a server whose host answers";
	EXPECT_GE(cpu_before, 0);
	EXPECT_LT(cpu, pause_cpu_s) << "the wait spins";

	if (row.then_reads) {
		std::string received = read_to_end(run.connection);
		close(run.connection);
		run.connection = -1;
		Outcome outcome = run.client.wait();
		EXPECT_TRUE(same_stream(received, expected_wire(input)));
		EXPECT_TRUE(exited_with(outcome.status, 0)) << outcome.status;
		EXPECT_EQ(outcome.err, "");
	} else {
		close_with_reset(run.connection);
		run.connection = -1;
		EXPECT_TRUE(run.client.ends_within(prompt_ms)) << "a reset left unnoticed";
		Outcome outcome = run.client.wait();
		EXPECT_EQ(outcome.err, row.err);
		EXPECT_TRUE(exited_with(outcome.status, 1)) << outcome.status;
	}
	if (row.input > 1000 * 1000)
		return;

	// At the end, the looks are paced by the time already waited (an eighth
	// of it, at most a second), not a blind back-off. Past the first 100 ms,
	// a look is late by half its gap and 10 ms more: far beyond what a
	// loaded scheduler adds, well within what a pace of a quarter takes.
	constexpr double pacing_checked_s = 30;	// the stretch of looks whose pace is checked
	std::vector<Gap> gaps = gaps_between(looks.content());
	size_t late = 0, paced = 0, early = 0, first_half_minute = 0;
	for (const Gap &gap : gaps) {
		if (gap.waited > pacing_checked_s)
			break;
		first_half_minute++;
		early += gap.waited < 1.0;	// a blind back-off has few of these
		if (gap.waited < 0.1)
			continue;
		paced++;
		late += gap.gap > 1.5 * std::min(gap.waited / 8, 1.0) + 0.01;
	}
	EXPECT_GT(early, 30u) << "too few looks in the first second";
	EXPECT_GT(first_half_minute, 60u) << "too few looks";
	EXPECT_LT(first_half_minute, 400u) << "too many looks";
	EXPECT_LT(late, paced / 10) << late << " of " << paced << " looks late";
}

INSTANTIATE_TEST_SUITE_P(, StoppedReader,
                         testing::Range<size_t>(0, std::size(pause_rows)),
                         row_names(pause_rows));

// Readers that take a few bytes at a time with default buffers: their host
// keeps the window closed for long stretches while they read, and answers
// every probe meanwhile. Each reads for a minute or more.
struct SlowRow {
	const char *name;
	size_t bytes_per_second;
};
const SlowRow slow_rows[] = {{"OneKilobyteASecond", 1000}, {"ThreeKilobytesASecond", 3000}};
constexpr size_t slow_read_size = 100;
constexpr int slow_reading_s = 62;

// With default buffers.
class SlowSteadyReader : public testing::TestWithParam<size_t> {};

TEST_P(SlowSteadyReader, GetsEverything)
{
	const SlowRow &row = slow_rows[GetParam()];
	Receiver receiver;
	// More than the server's buffer holds, so that the window closes, and
	// a minute's reading at the least.
	int probe = receiver.connect_here();
	ASSERT_GE(probe, 0);
	int buffer_size = 0;
	socklen_t size = sizeof buffer_size;
	ASSERT_EQ(getsockopt(probe, SOL_SOCKET, SO_RCVBUF, &buffer_size, &size), 0);
	close(probe);
	close(receiver.accept_connection());
	std::string input = lines_of(std::max(static_cast<size_t>(buffer_size) + 10000,
	                                      row.bytes_per_second * slow_reading_s));
	ClientRun run(receiver, input_file(input));
	std::string received;
	char buffer[slow_read_size];
	auto due = Clock::now();
	for (ssize_t got = 1; got > 0;) {
		due += std::chrono::microseconds(1000000 * slow_read_size / row.bytes_per_second);
		std::this_thread::sleep_until(due);
		got = recv(run.connection, buffer, sizeof buffer, 0);
		if (got > 0)
			received.append(buffer, static_cast<size_t>(got));
	}
	Outcome outcome = run.client.wait();
	EXPECT_GT(seconds_since(run.start), slow_reading_s - 2);
	EXPECT_TRUE(same_stream(received, expected_wire(input)));
	EXPECT_TRUE(exited_with(outcome.status, 0)) << outcome.status;
	EXPECT_EQ(outcome.err, "");
}

INSTANTIATE_TEST_SUITE_P(, SlowSteadyReader, testing::Range<size_t>(0, std::size(slow_rows)),
                         row_names(slow_rows));

// Once every data byte is acknowledged and the end of the stream sent, a
// silent server that keeps the connection gets a grace of a quarter of the
// round trip, and never less than 2 ms, for a late greeting; the FIN's
// acknowledgement, which would end it sooner, is kept from the client.
// The first two rows' FIN is never acknowledged (the kernel is made to
// count it short). The third's is, on a kernel whose tcp_info stops before
// the acknowledged-byte counter: the send queue must show it, ending the
// wait long before the second of grace that its round trip would give.
// The last's wall clock steps back a minute between any two readings of
// it: the waits run on a clock that never jumps, and it changes none.
struct GraceRow {
	const char *name;
	long rtt_us;	// what the kernel is made to report
	double least_s, most_s;	// from the end of the stream to the last look
	bool older_kernel;
	bool wall_clock_steps = false;
};
const GraceRow grace_rows[] = {
	{"AtLeastTwoMilliseconds", 0, 0.002, 0.1, false},
	{"AQuarterOfTheRoundTrip", 800000, 0.2, 0.3, false},
	// Linux delays its acknowledgement of the FIN by 200 ms at most.
	{"OlderKernelEndsWhenTheFinIsAcked", 4000000, 0, 0.5, true},
	{"UnmovedByWallClockSteps", 800000, 0.2, 0.3, false, true},
};

// The grace after the end follows the round trip.
class Grace : public testing::TestWithParam<size_t> {};

TEST_P(Grace, AfterTheEnd)
{
	const GraceRow &row = grace_rows[GetParam()];
	std::string input = "one line\n";
	Receiver receiver;
	TempFile looks, end;
	Options options = with_probe({});
	options.environment.push_back("LOOK_LOG=" + looks.path());
	options.environment.push_back("END_LOG=" + end.path());
	options.environment.push_back("TCP_INFO_RTT_US=" + std::to_string(row.rtt_us));
	if (row.wall_clock_steps)
		options.environment.push_back("WALL_CLOCK_STEP_S=60");
	if (row.older_kernel)
		options.environment.push_back("TCP_INFO_OLDER=1");
	else
		options.environment.push_back("TCP_INFO_ACKED_CAP=" + std::to_string(1 + msg(input).size()));
	ClientRun run(receiver, input_file(input), options);
	EXPECT_EQ(escaped(read_exactly(run.connection, msg(input).size())), escaped(msg(input)));
	Outcome outcome = run.client.wait();
	EXPECT_TRUE(exited_with(outcome.status, 0)) << outcome.status;
	EXPECT_EQ(outcome.err, "");

	std::istringstream end_times(end.content()), look_times(looks.content());
	long long ended = -1, last_look = -1;
	end_times >> ended;
	for (long long t; look_times >> t;)
		last_look = t;
	ASSERT_GE(ended, 0) << "the stream was never ended";
	double grace = static_cast<double>(last_look - ended) / 1e9;
	EXPECT_GE(grace, row.least_s);
	EXPECT_LT(grace, row.most_s);
}

INSTANTIATE_TEST_SUITE_P(, Grace, testing::Range<size_t>(0, std::size(grace_rows)),
                         row_names(grace_rows));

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

// Judged by what was acknowledged.
class ResetBeforeTheEnd : public testing::TestWithParam<size_t> {};

TEST_P(ResetBeforeTheEnd, Judged)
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

INSTANTIATE_TEST_SUITE_P(, ResetBeforeTheEnd,
                         testing::Range<size_t>(0, std::size(reset_rows)),
                         row_names(reset_rows));

// Servers close abortively to avoid TIME_WAIT: once they have read the end
// of the stream, every byte has arrived, and a server that talked has
// nothing more to say either. Such a server resets at once; the client
// ends its stream only once every byte is acknowledged, so that the reset
// can never overtake an acknowledgement still on its way. Run many times:
// a reset that overtakes one does so in a few runs of a hundred.
struct ResetAtEndRow {
	const char *name;
	bool greets;
	size_t input;
	int runs;
};
const ResetAtEndRow reset_at_end_rows[] = {
	{"SilentOneLine", false, 0, 100},
	{"GreetingOneLine", true, 0, 100},
	{"SilentThreeMegabytes", false, 3 * 1000 * 1000, 100},
};

// A reset after reading to the end is success.
class ResetAfterTheEnd : public testing::TestWithParam<size_t> {};

TEST_P(ResetAfterTheEnd, IsSuccess)
{
	const ResetAtEndRow &row = reset_at_end_rows[GetParam()];
	std::string input = row.input > 0 ? lines_of(row.input) : "one\ntwo\nthree\n";
	std::string wire = expected_wire(input);
	for (int i = 0; i < row.runs && !HasFailure(); i++) {
		SCOPED_TRACE("run " + std::to_string(i + 1));
		Receiver receiver;
		ClientRun run(receiver, input_file(input));
		if (row.greets) {
			EXPECT_EQ(send(run.connection, "hello\n", 6, MSG_NOSIGNAL), 6);
		}
		EXPECT_TRUE(same_stream(read_to_end(run.connection), wire));
		close_with_reset(run.connection);
		run.connection = -1;
		EXPECT_TRUE(run.client.ends_within(prompt_ms)) << "the client waited on a reset connection";
		Outcome outcome = run.client.wait();
		EXPECT_EQ(outcome.err, "");
		EXPECT_TRUE(exited_with(outcome.status, 0)) << outcome.status;
	}
}

INSTANTIATE_TEST_SUITE_P(, ResetAfterTheEnd,
                         testing::Range<size_t>(0, std::size(reset_at_end_rows)),
                         row_names(reset_at_end_rows));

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
