// The bytes on the wire for each kind of input, and the send() calls that
// carry them: one per message, whole, with no flags, even when the kernel
// takes them in pieces; random inputs against the model; a clean run under
// valgrind.

#include <cstdlib>
#include <iterator>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "wire_model.hpp"

namespace {

// One row of the table: input goes to the client's standard input and wire is the stream the
// receiver must get. name becomes part of the test's name through row_names, so it must be unique
// in its table and hold letters and digits without spaces.
struct Case {
	const char *name;
	std::string input;
	std::string wire;
};

std::string letters(size_t count, char letter = 'a')
{
	return std::string(count, letter);
}

// Zero and newline are left out because either would end the message early. That leaves 254
// values, so with the newline a caller appends the line is 255 bytes, the longest that still goes
// out as one message.
std::string all_bytes_but_zero_and_newline()
{
	std::string bytes;
	for (int byte = 1; byte < 256; byte++)
		if (byte != '\n')
			bytes += static_cast<char>(byte);
	return bytes;	// 254 bytes
}

// Built from a count and a character, because the literal "\0" would convert to an empty string
// and add nothing.
const std::string Z(1, '\0');

// A message carries at most 255 input bytes, newline included, plus its zero byte. So 254 letters
// and a newline fit in one, while 255 letters leave the newline to a message of its own. In
// ZeroInsideLongLine the first chunk is "ab", the zero and 252 letters, which leaves 300 - 252 =
// 48 letters for the next. A zero that ends a chunk also serves as the terminator: "ab" and a zero
// give three bytes, not four.
const Case cases[] = {
	{"EmptyInput", "", ""},
	{"EmptyLine", "\n", msg("\n")},
	{"FiveLetters", "hello\n", msg("hello\n")},
	{"SeveralLines", "one\ntwo\n\nthree\n",
	 msg("one\n") + msg("two\n") + msg("\n") + msg("three\n")},
	{"Line254", letters(254) + "\n", msg(letters(254) + "\n")},
	{"Line255", letters(255) + "\n", msg(letters(255)) + msg("\n")},
	{"Line256", letters(256) + "\n", msg(letters(255)) + msg("a\n")},
	{"Line600", letters(600) + "\n",
	 msg(letters(255)) + msg(letters(255)) + msg(letters(90) + "\n")},
	{"Exactly255WithoutNewline", letters(255), msg(letters(255))},
	{"CarriageReturnNewline", "abc\r\nd\r\n", msg("abc\r\n") + msg("d\r\n")},
	{"LastLineWithoutNewline", "one\ntwo", msg("one\n") + msg("two")},
	{"ShortChunkAfterLongOne", letters(300, 'x') + "\nb\n",
	 msg(letters(255, 'x')) + msg(letters(45, 'x') + "\n") + msg("b\n")},
	{"ShortLastLineAfterLongOne", letters(100, 'x') + "\nab",
	 msg(letters(100, 'x') + "\n") + msg("ab")},
	{"BinaryBytes", all_bytes_but_zero_and_newline() + "\n",
	 msg(all_bytes_but_zero_and_newline() + "\n")},
	// A zero byte ends its message; the rest of the chunk follows as the
	// next message, so no input byte is lost.
	{"ZeroInsideLongLine", "ab" + Z + letters(300) + "\n",
	 msg("ab") + msg(letters(252)) + msg(letters(48) + "\n")},
	{"ZeroStartsChunk", Z + "x\n", Z + msg("x\n")},
	{"ZeroBeforeNewline", "ab" + Z + "\n", msg("ab") + msg("\n")},
	{"ZeroEndsInput", "ab" + Z, msg("ab")},
	{"OnlyZeros", Z + Z + Z, Z + Z + Z},
	{"ZeroAt254", letters(254) + Z + "b\n", msg(letters(254)) + msg("b\n")},
	{"ZeroInLastLineAfterLongOne", letters(100) + "\n" + "a" + Z + "b",
	 msg(letters(100) + "\n") + msg("a") + msg("b")},
};

class Framing : public testing::TestWithParam<size_t> {};

// Each row's input goes out as exactly its bytes, one send per message.
TEST_P(Framing, SendsExactly)
{
	const Case &c = cases[GetParam()];

	Relayed run = run_with_receiver(c.input);

	EXPECT_TRUE(run.connected);
	EXPECT_EQ(escaped(run.received), escaped(c.wire));
	EXPECT_TRUE(exited_with(run.outcome.status, 0)) << run.outcome.status;
	EXPECT_EQ(run.outcome.err, "");
	EXPECT_EQ(run.outcome.out, "");
	EXPECT_EQ(run.sends, one_send_per_message(c.wire));
}

INSTANTIATE_TEST_SUITE_P(, Framing, testing::Range<size_t>(0, std::size(cases)),
                         row_names(cases));

// Binary bytes, with zero bytes, newlines and long runs made likely.
std::string random_input(std::mt19937 &random)
{
	std::string input;
	size_t length = std::uniform_int_distribution<size_t>(0, 1200)(random);
	std::uniform_int_distribution<int> kind(0, 9), byte(0, 255), run(1, 400);
	// length is a threshold, not the exact size: the last piece may pass it, as when a run of 400
	// starts at 1199 bytes and gives 1599. A length of 0 gives empty input.
	while (input.size() < length) {
		switch (kind(random)) {
		case 0: input += '\0'; break;
		case 1: input += '\n'; break;
		case 2: input += "\r\n"; break;
		// Runs of up to 400 bytes make lines that cross the 255-byte limit, which single random
		// bytes would seldom do.
		case 3: input += std::string(static_cast<size_t>(run(random)), 'x'); break;
		default: input += static_cast<char>(byte(random)); break;
		}
	}
	return input;
}

TEST(Property, RandomInputsMatchTheModel)
{
	// The seed is fixed so that a failing input comes back on the next run.
	std::mt19937 random(20261220);
	// One receiver serves the runs in turn; each connection is read to its end and closed before
	// the next client starts.
	Receiver receiver;
	for (int i = 0; i < 300; i++) {
		std::string input = random_input(random);
		Relayed run = run_with_receiver(receiver, input);
		// ASSERT rather than EXPECT ends the test at the first bad input, so its dump is not
		// buried under later ones.
		ASSERT_TRUE(run.connected);
		ASSERT_EQ(escaped(run.received), escaped(expected_wire(input)))
		    << "input " << i << ": " << escaped(input);
		ASSERT_TRUE(exited_with(run.outcome.status, 0)) << run.outcome.status;
		ASSERT_EQ(run.outcome.err, "");
	}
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

// Sends cut short or interrupted as each row's pattern says: the stream is
// exactly the expected one.
class ShortSends : public testing::TestWithParam<size_t> {};

TEST_P(ShortSends, StreamIsExact)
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

INSTANTIATE_TEST_SUITE_P(, ShortSends,
                         testing::Range<size_t>(0, std::size(send_faults)),
                         row_names(send_faults));

TEST(WholeRun, CleanUnderValgrind)
{
#ifdef MARROWCASTER_SANITIZED
	GTEST_SKIP() << "valgrind does not run sanitized binaries";
#endif
	if (system("valgrind --version >/dev/null 2>&1") != 0)
		GTEST_SKIP() << "valgrind is not installed";
	Options options;
	options.wrapper = {"valgrind", "-q", "--error-exitcode=99",
	                   "--leak-check=full", "--errors-for-leak-kinds=definite"};
	options.own_stderr = true;	// valgrind's report, with its own status
	std::string input = mixed_input(200);

	Receiver receiver;
	Relayed run = run_with_receiver(receiver, input, options);

	EXPECT_TRUE(run.connected);
	EXPECT_TRUE(same_stream(run.received, expected_wire(input)));
	EXPECT_TRUE(exited_with(run.outcome.status, 0)) << run.outcome.status;
	EXPECT_EQ(run.outcome.err, "");
}

}
