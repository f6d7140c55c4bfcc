#include <csignal>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
	// A write to a client that has died must fail, not end the test run.
	signal(SIGPIPE, SIG_IGN);
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
