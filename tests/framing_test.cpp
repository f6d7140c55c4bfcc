// The bytes on the wire for each kind of input, and the send() calls that
// carry them: one per message, whole, with no flags.
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace {

struct Case {
	const char *name;
	std::string input;
	std::string wire;
};

std::string letters(size_t count, char letter = 'a')
{
	return std::string(count, letter);
}

std::string all_bytes_but_zero_and_newline()
{
	std::string bytes;
	for (int byte = 1; byte < 256; byte++)
		if (byte != '\n')
			bytes += static_cast<char>(byte);
	return bytes;	// 254 bytes
}

const std::string Z(1, '\0');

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

TEST_P(Framing, SendsExactlyTheseBytes)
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

INSTANTIATE_TEST_SUITE_P(Cases, Framing, testing::Range<size_t>(0, std::size(cases)),
                         row_names(cases));

}
