// Random inputs through the real binary, each compared with the model of
// the wire format byte for byte.
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "wire_model.hpp"

namespace {

// Binary bytes, with zero bytes, newlines and long runs made likely.
std::string random_input(std::mt19937 &random)
{
	std::string input;
	size_t length = std::uniform_int_distribution<size_t>(0, 1200)(random);
	std::uniform_int_distribution<int> kind(0, 9), byte(0, 255), run(1, 400);
	while (input.size() < length) {
		switch (kind(random)) {
		case 0: input += '\0'; break;
		case 1: input += '\n'; break;
		case 2: input += "\r\n"; break;
		case 3: input += std::string(static_cast<size_t>(run(random)), 'x'); break;
		default: input += static_cast<char>(byte(random)); break;
		}
	}
	return input;
}

TEST(Property, RandomInputsMatchTheModel)
{
	std::mt19937 random(20261220);
	Receiver receiver;
	for (int i = 0; i < 300; i++) {
		std::string input = random_input(random);
		Relayed run = run_with_receiver(receiver, input);
		ASSERT_TRUE(run.connected);
		ASSERT_EQ(escaped(run.received), escaped(expected_wire(input)))
		    << "input " << i << ": " << escaped(input);
		ASSERT_TRUE(exited_with(run.outcome.status, 0)) << run.outcome.status;
		ASSERT_EQ(run.outcome.err, "");
	}
}

}
