// Names from a private hosts file: the first address only, no IPv6, and a
// name that connects. (A failing name server is a row of the namespace
// faults.)

#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace {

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

TEST(Lookup, OnlyTheFirstOfSeveralAddressesIsTried)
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

TEST(Lookup, HostWithOnlyAnIPv6AddressIsUnknown)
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

TEST(Lookup, NameFromTheHostsFileConnects)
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

}
