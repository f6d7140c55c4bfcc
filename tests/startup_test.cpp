// Every way the client can fail before relaying: one diagnostic, status 1,
// nothing on standard output, no connection.
//
// The rows run with IPv4 sockets denied: a client that made one before it
// had resolved the host (or a lookup that went to a name server) would
// fail with the socket text instead.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "../src/connection_rules.hpp"
#include "../src/line_relay.hpp"
#include "harness.hpp"

namespace {

struct Case {
	const char *name;
	std::vector<std::string> args;	// SERVER stands for the receiver's address
	std::string err;
};

// A listening receiver makes sure that no row connects, even when its
// arguments name a reachable server.
const Case cases[] = {
	{"NoArgument", {}, "usage: marrowcaster host\n"},
	{"TwoArguments", {"SERVER", "SERVER"}, "usage: marrowcaster host\n"},
	{"ThreeArguments", {"SERVER", "b", "c"}, "usage: marrowcaster host\n"},
	// Host names that the C library rejects without asking any server.
	{"EmptyHost", {""}, "marrowcaster: unknown host: \n"},
	{"EmptyLabel", {"no..such.host"}, "marrowcaster: unknown host: no..such.host\n"},
	{"PercentSigns", {"no..such%s%n.host"},
	 "marrowcaster: unknown host: no..such%s%n.host\n"},
	{"Space", {"no such host"}, "marrowcaster: unknown host: no such host\n"},
};

// Each row writes one diagnostic and exits with status 1.
class Failure : public testing::TestWithParam<size_t> {};

TEST_P(Failure, OneDiagnostic)
{
	const Case &c = cases[GetParam()];
	Receiver receiver;
	std::vector<std::string> args = c.args;
	for (std::string &arg : args)
		if (arg == "SERVER")
			arg = receiver.address();
	int in = null_input();
	Options options;
	options.deny_inet_sockets = true;
	Client client(args, in, options);
	close(in);

	Outcome outcome = client.wait();

	EXPECT_EQ(outcome.err, c.err);
	EXPECT_TRUE(exited_with(outcome.status, 1)) << outcome.status;
	EXPECT_EQ(outcome.out, "");
	EXPECT_FALSE(receiver.connection_pending());
}

INSTANTIATE_TEST_SUITE_P(, Failure, testing::Range<size_t>(0, std::size(cases)),
                         row_names(cases));

TEST(FailedStart, SocketThatCannotBeCreated)
{
	Receiver receiver;
	int in = null_input();
	Options options;
	options.deny_inet_sockets = true;
	Client client({receiver.address()}, in, options);
	close(in);

	Outcome outcome = client.wait();

	EXPECT_EQ(outcome.err, "marrowcaster: socket: Too many open files\n");
	EXPECT_TRUE(exited_with(outcome.status, 1)) << outcome.status;
	EXPECT_EQ(outcome.out, "");
	EXPECT_FALSE(receiver.connection_pending());
}

TEST(FailedStart, NothingListeningLeavesNoDescriptorOpen)
{
	Receiver refusing(false);
	TempFile open_at_exit;
	Options options = with_probe({});
	options.environment.push_back("FD_LOG=" + open_at_exit.path());
	int in = null_input();
	Client client({refusing.address()}, in, options);
	close(in);

	Outcome outcome = client.wait();

	EXPECT_EQ(outcome.err, "marrowcaster: connect: Connection refused\n");
	EXPECT_TRUE(exited_with(outcome.status, 1)) << outcome.status;
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(open_at_exit.content(), "") << "descriptors open at exit";
}

}

namespace {

// An argument that begins with a hyphen is an option, never a host: no
// lookup (IPv4 sockets are denied, as a name server would need one), no
// connection.
struct OptionCase {
	const char *name;
	const char *option;
	std::string out;
	std::string err;
	int status;
	std::vector<int> closed = {};	// standard descriptors it starts without
	bool full_output = false;	// its standard output is /dev/full
};

// The help's text is held to the program's figures by Help.StatesTheFigures.
const std::string help_answer = "(the help)";

const OptionCase option_cases[] = {
	{"Help", "--help", help_answer, "", 0},
	{"Version", "--version", "marrowcaster " MARROWCASTER_VERSION "\n", "", 0},
	{"ShortOption", "-h", "", "usage: marrowcaster host\n", 1},
	{"UnknownLongOption", "--host=x", "", "usage: marrowcaster host\n", 1},
	{"LoneHyphen", "-", "", "usage: marrowcaster host\n", 1},
	{"HelpWithMoreLetters", "--helpx", "", "usage: marrowcaster host\n", 1},
	{"HelpWithAValue", "--help=1", "", "usage: marrowcaster host\n", 1},
	{"VersionWithMoreLetters", "--versions", "", "usage: marrowcaster host\n", 1},
	// An answer that cannot be written is a failure, not a silent success.
	{"HelpToAClosedOutput", "--help", "", "marrowcaster: write: Bad file descriptor\n", 1, {1}},
	{"VersionToAFullDevice", "--version", "", "marrowcaster: write: No space left on device\n", 1,
	 {}, true},
};

// Answered without a lookup.
class Options : public testing::TestWithParam<size_t> {};

TEST_P(Options, Answered)
{
	const OptionCase &c = option_cases[GetParam()];
	int in = null_input();
	::Options options;
	options.deny_inet_sockets = true;
	options.closed = c.closed;
	if (c.full_output)
		options.wrapper = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full"};
	Client client({c.option}, in, options);
	close(in);

	Outcome outcome = client.wait();

	if (c.out != help_answer) {
		EXPECT_EQ(outcome.out, c.out);
	}
	EXPECT_EQ(outcome.err, c.err);
	EXPECT_TRUE(exited_with(outcome.status, c.status)) << outcome.status;
}

// The help, short, with the figures that the program runs by: its port,
// its chunk's size, its bounds, in whole seconds.
TEST(Help, StatesTheFigures)
{
	int in = null_input();
	Client client({"--help"}, in);
	close(in);
	Outcome outcome = client.wait();
	ASSERT_TRUE(exited_with(outcome.status, 0)) << outcome.status;

	const std::string &help = outcome.out;
	EXPECT_EQ(help.rfind("usage: marrowcaster host\n", 0), 0u) << help;
	EXPECT_LT(std::count(help.begin(), help.end(), '\n'), 20) << help;
	std::string prose = help;
	std::replace(prose.begin(), prose.end(), '\n', ' ');
	constexpr std::int64_t ns_per_s = 1'000'000'000;
	for (const std::string &phrase : std::vector<std::string>{
	         "port " + std::to_string(server_port) + " ",
	         "each " + std::to_string(line_buffer_size - 1) + " bytes",
	         "IPv4 only",
	         "0 once the input has ended and the server's host has acknowledged every byte",
	         "1 for anything else, with one diagnostic",
	         "SIGPIPE",
	         "SIGHUP",
	         "unanswered for " + std::to_string(silence_bound_ns / ns_per_s) + " s",
	         "gets " + std::to_string(close_bound_ns / ns_per_s) + " s to close",
	         "See marrowcaster(1). ",
	     })
		EXPECT_NE(prose.find(phrase), std::string::npos) << "no \"" << phrase << "\" in\n" << help;
}

INSTANTIATE_TEST_SUITE_P(, Options, testing::Range<size_t>(0, std::size(option_cases)),
                         row_names(option_cases));

}
