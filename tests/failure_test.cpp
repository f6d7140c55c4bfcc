// Every way the client can fail before relaying: one diagnostic, status 1,
// nothing on standard output, no connection. Addresses: 127.0.2.x.
//
// The rows run with IPv4 sockets denied: a client that made one before it
// had resolved the host (or a lookup that went to a name server) would
// fail with the socket text instead.
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace {

struct Case {
	const char *name;
	std::string receiver;	// where a server listens during the run
	std::vector<std::string> args;
	std::string err;
};

// A listening receiver makes sure that no row connects, even when its
// arguments name a reachable server.
const Case cases[] = {
	{"NoArgument", "127.0.2.10", {}, "usage: marrowcaster host\n"},
	{"TwoArguments", "127.0.2.11", {"127.0.2.11", "127.0.2.11"},
	 "usage: marrowcaster host\n"},
	{"ThreeArguments", "127.0.2.12", {"127.0.2.12", "b", "c"},
	 "usage: marrowcaster host\n"},
	// Host names that the C library rejects without asking any server.
	{"EmptyHost", "127.0.2.13", {""}, "marrowcaster: unknown host: \n"},
	{"EmptyLabel", "127.0.2.14", {"no..such.host"},
	 "marrowcaster: unknown host: no..such.host\n"},
	{"PercentSigns", "127.0.2.15", {"no..such%s%n.host"},
	 "marrowcaster: unknown host: no..such%s%n.host\n"},
	{"Space", "127.0.2.16", {"no such host"},
	 "marrowcaster: unknown host: no such host\n"},
};

class Failure : public testing::TestWithParam<size_t> {};

TEST_P(Failure, WritesOneDiagnosticAndExitsOne)
{
	const Case &c = cases[GetParam()];
	Receiver receiver(c.receiver);
	int in = null_input();
	Options options;
	options.deny_inet_sockets = true;
	Client client(c.args, in, options);
	close(in);

	Outcome outcome = client.wait();

	EXPECT_EQ(outcome.err, c.err);
	EXPECT_TRUE(exited_with(outcome.status, 1)) << outcome.status;
	EXPECT_EQ(outcome.out, "");
	EXPECT_FALSE(receiver.connection_pending());
}

INSTANTIATE_TEST_SUITE_P(Cases, Failure, testing::Range<size_t>(0, std::size(cases)),
                         row_names(cases));

TEST(Failure, SocketThatCannotBeCreated)
{
	Receiver receiver("127.0.2.3");
	int in = null_input();
	Options options;
	options.deny_inet_sockets = true;
	Client client({"127.0.2.3"}, in, options);
	close(in);

	Outcome outcome = client.wait();

	EXPECT_EQ(outcome.err, "marrowcaster: socket: Too many open files\n");
	EXPECT_TRUE(exited_with(outcome.status, 1)) << outcome.status;
	EXPECT_EQ(outcome.out, "");
	EXPECT_FALSE(receiver.connection_pending());
}

TEST(Failure, NothingListening)
{
	int in = null_input();
	Client client({"127.0.2.4"}, in);
	close(in);

	Outcome outcome = client.wait();

	EXPECT_EQ(outcome.err, "marrowcaster: connect: Connection refused\n");
	EXPECT_TRUE(exited_with(outcome.status, 1)) << outcome.status;
	EXPECT_EQ(outcome.out, "");
}

}
