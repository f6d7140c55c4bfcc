// The relay under faults of the network, the input and the resolver.
#include <sys/syscall.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "wire_model.hpp"

namespace {

// Lines of many lengths, long ones and zero bytes among them.
std::string mixed_input(size_t lines)
{
	std::string input;
	for (size_t i = 0; i < lines; i++) {
		input += std::string(i * 37 % 300, static_cast<char>('a' + i % 26));
		if (i % 11 == 0)
			input += std::string(1, '\0') + "after zero";
		input += i % 7 == 0 ? "\r\n" : "\n";
	}
	return input + "no final newline";
}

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

struct SendFaults {
	const char *name;
	const char *pattern;	// see probe.cpp
};

const SendFaults send_faults[] = {
	{"EveryCallHalf", "h"},
	{"EveryCallOneByte", "1"},
	{"EveryOtherCallInterrupted", "e."},
	{"InterruptedThenShort", "eeh1.h"},
	{"ShortThenInterrupted", "1e1eh."},
};

class ShortAndInterruptedSends : public testing::TestWithParam<size_t> {};

TEST_P(ShortAndInterruptedSends, StreamIsExactlyTheExpectedOne)
{
	Receiver receiver;
	Options options = with_probe({}, send_faults[GetParam()].pattern);
	std::string input = mixed_input(40);

	Relayed run = run_with_receiver(receiver, input, options);

	EXPECT_TRUE(run.connected);
	EXPECT_TRUE(same_stream(run.received, expected_wire(input)));
	EXPECT_TRUE(exited_with(run.outcome.status, 0)) << run.outcome.status;
	EXPECT_EQ(run.outcome.err, "");
}

INSTANTIATE_TEST_SUITE_P(Patterns, ShortAndInterruptedSends,
                         testing::Range<size_t>(0, std::size(send_faults)),
                         row_names(send_faults));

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

class ReadErrorInsideALine : public testing::TestWithParam<size_t> {};

TEST_P(ReadErrorInsideALine, FromATerminalThatHangsUpSendsNothingOfIt)
{
	const HangUpRow &row = hang_up_rows[GetParam()];
	for (int i = 0; i < hang_up_runs && !HasFailure(); i++) {
		SCOPED_TRACE("run " + std::to_string(i + 1));
		// A raw pseudo-terminal hands over bytes without waiting for a
		// newline.
		int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
		ASSERT_GE(terminal, 0);
		ASSERT_EQ(grantpt(terminal), 0);
		ASSERT_EQ(unlockpt(terminal), 0);
		int line = open(ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
		ASSERT_GE(line, 0);
		struct termios mode;
		ASSERT_EQ(tcgetattr(line, &mode), 0);
		cfmakeraw(&mode);
		ASSERT_EQ(tcsetattr(line, TCSANOW, &mode), 0);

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

INSTANTIATE_TEST_SUITE_P(Rows, ReadErrorInsideALine,
                         testing::Range<size_t>(0, std::size(hang_up_rows)),
                         row_names(hang_up_rows));

// A private hosts file of the given lines, and an nsswitch.conf by which
// the resolver consults that file alone.
struct PrivateHosts {
	TempFile hosts;
	TempFile nsswitch{"hosts: files\n"};
	explicit PrivateHosts(const std::string &lines) : hosts(lines) {}
	Options options(Options options = {}) const
	{
		options.hosts_file = hosts.path();
		options.nsswitch_file = nsswitch.path();
		return options;
	}
};

// Runs the client on host, with nothing to send, under a private hosts
// file of the given lines.
Outcome run_with_hosts(const std::string &host, const std::string &lines,
                       const Options &more = {})
{
	PrivateHosts hosts(lines);
	Options options = hosts.options(more);
	int in = null_input();
	Client client({host}, in, options);
	close(in);
	return client.wait();
}

TEST(Faults, OnlyTheFirstOfSeveralAddressesIsTried)
{
	if (std::string why = why_no_private_hosts(); !why.empty())
		GTEST_SKIP() << why;
	Receiver first(false);
	Receiver second;

	Outcome outcome = run_with_hosts(
	    "twice.test", first.address() + " twice.test\n" + second.address() +
	                      " twice.test\n");

	EXPECT_EQ(outcome.err, "marrowcaster: connect: Connection refused\n");
	EXPECT_TRUE(exited_with(outcome.status, 1)) << outcome.status;
	EXPECT_FALSE(second.connection_pending());
}

TEST(Faults, HostWithOnlyAnIPv6AddressIsUnknown)
{
	if (std::string why = why_no_private_hosts(); !why.empty())
		GTEST_SKIP() << why;

	// With IPv4 sockets denied, a socket made before the lookup had failed
	// would show as the socket text.
	Options options;
	options.deny_inet_sockets = true;
	Outcome outcome = run_with_hosts("six.test", "2001:db8::1 six.test\n", options);

	EXPECT_EQ(outcome.err, "marrowcaster: unknown host: six.test\n");
	EXPECT_TRUE(exited_with(outcome.status, 1)) << outcome.status;
}

TEST(Faults, NameFromTheHostsFileConnects)
{
	if (std::string why = why_no_private_hosts(); !why.empty())
		GTEST_SKIP() << why;
	Receiver receiver;
	PrivateHosts hosts(receiver.address() + " named.test\n");

	Relayed run = run_with_receiver(receiver, "by name\n", hosts.options(), "named.test");

	EXPECT_TRUE(run.connected);
	EXPECT_EQ(escaped(run.received), escaped(msg("by name\n")));
	EXPECT_TRUE(exited_with(run.outcome.status, 0)) << run.outcome.status;
	EXPECT_EQ(run.outcome.err, "");
}

TEST(Faults, CleanUnderValgrind)
{
#ifdef MARROWCASTER_SANITIZED
	GTEST_SKIP() << "valgrind does not run sanitized binaries";
#endif
	if (system("valgrind --version >/dev/null 2>&1") != 0)
		GTEST_SKIP() << "valgrind is not installed";
	Options options;
	options.wrapper = {"valgrind", "-q", "--error-exitcode=99",
	                   "--leak-check=full", "--errors-for-leak-kinds=definite"};
	std::string input = mixed_input(200);

	Receiver receiver;
	Relayed run = run_with_receiver(receiver, input, options);

	EXPECT_TRUE(run.connected);
	EXPECT_TRUE(same_stream(run.received, expected_wire(input)));
	EXPECT_TRUE(exited_with(run.outcome.status, 0)) << run.outcome.status;
	EXPECT_EQ(run.outcome.err, "");
}

}
