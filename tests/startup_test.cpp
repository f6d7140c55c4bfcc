// Every way the client can fail before relaying: one diagnostic, status 1,
// nothing on standard output, no connection.
//
// The rows run with IPv4 sockets denied: a client that made one before it
// had resolved the host (or a lookup that went to a name server) would
// fail with the socket text instead.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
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

// The whole number that follows the first "before" in text, or -1.
long long figure_after(const std::string &text, const std::string &before)
{
	size_t at = text.find(before);
	if (at == std::string::npos)
		return -1;
	at += before.size();
	size_t end = text.find_first_not_of("0123456789", at);
	if (end == at)
		return -1;
	return std::stoll(text.substr(at, end - at));
}

// The text of a file, with each run of white space made one space.
std::string flowed_text(const std::string &path)
{
	std::ifstream file(path);
	std::string text, word;
	while (file >> word)
		text += word + " ";
	return text;
}

// The help, short, in plain words; its figures are those of what the
// program does (the port it connects to, the size of a long line's
// pieces) and those of the manual page (its waits on a dead path).
TEST(Help, StatesTheFigures)
{
	int in = null_input();
	Client client({"--help"}, in);
	close(in);
	Outcome outcome = client.wait();
	ASSERT_TRUE(exited_with(outcome.status, 0)) << outcome.status;

	const std::string &help = outcome.out;
	EXPECT_EQ(help.rfind("usage: marrowcaster host\n       marrowcaster --help | --version\n", 0), 0u)
	    << help;
	EXPECT_LE(std::count(help.begin(), help.end(), '\n'), 15) << help;
	std::string prose = help;
	std::replace(prose.begin(), prose.end(), '\n', ' ');
	for (const std::string &phrase : std::vector<std::string>{
	         "Exit status: 0 once the input has ended and the server's host has acknowledged every byte",
	         "1 otherwise, with one message on standard error",
	         "\"timed out with N bytes unacknowledged\"",
	         "See marrowcaster(1). ",
	     })
		EXPECT_NE(prose.find(phrase), std::string::npos) << "no \"" << phrase << "\" in\n" << help;

	// What the program does: the port it connects to, the receiving
	// command's port, and where a long line is cut.
	long long port = figure_after(prose, "connection to port ");
	long long piece = figure_after(prose, "longer than ");
	EXPECT_EQ(figure_after(prose, "TCP-LISTEN:"), port) << help;
	Receiver receiver;
	ClientRun run(receiver, input_file(std::string(600, 'a') + "\n"));
	ASSERT_GE(run.connection, 0);
	sockaddr_in local{};
	socklen_t size = sizeof local;
	ASSERT_EQ(getsockname(run.connection, reinterpret_cast<sockaddr *>(&local), &size), 0);
	EXPECT_EQ(port, ntohs(local.sin_port)) << help;
	std::string received = read_to_end(run.connection);
	EXPECT_EQ(static_cast<long long>(received.find('\0')), piece) << escaped(received);
	EXPECT_TRUE(exited_with(run.client.wait().status, 0));

	// The manual page's waits on a dead path: the typical give-up, the
	// latest, and the kernel's give-up on a connect.
	std::string manual = flowed_text(MARROWCASTER_MANUAL);
	ASSERT_FALSE(manual.empty()) << "cannot read " << MARROWCASTER_MANUAL;
	long long typical = figure_after(manual, "given up about ");
	long long longest = figure_after(manual, "Linux's timers that is at most ");
	long long connect_least = figure_after(manual, "after its SYN retries, ");
	long long connect_most = figure_after(manual, "after its SYN retries, " + std::to_string(connect_least) + " to ");
	ASSERT_GT(typical, 0) << "the manual page states no typical give-up";
	ASSERT_GT(longest, typical) << "the manual page states no latest give-up";
	ASSERT_GT(connect_most, connect_least) << "the manual page states no connect's wait";
	for (const std::string &phrase : std::vector<std::string>{
	         "about " + std::to_string(typical) + " s after the path broke on Linux's default timers",
	         "at most " + std::to_string(longest) + " s after the host's last answer",
	         std::to_string(connect_least) + " to " + std::to_string(connect_most) + " s there",
	     })
		EXPECT_NE(prose.find(phrase), std::string::npos) << "no \"" << phrase << "\" in\n" << help;
}

INSTANTIATE_TEST_SUITE_P(, Options, testing::Range<size_t>(0, std::size(option_cases)),
                         row_names(option_cases));

}
