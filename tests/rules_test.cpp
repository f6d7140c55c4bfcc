// The rules by which the program judges its connection, as plain functions
// of the connection's record, a look's reading and the time: each row
// holds one behaviour, at the program's own bounds, in microseconds.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "../src/connection_rules.hpp"

namespace {

constexpr std::int64_t ms = 1'000'000;
constexpr std::int64_t s = 1'000 * ms;
constexpr std::uint64_t stream = 1000;	// bytes handed over in most rows

// A connection with stream bytes handed over, last looked at at looked_at.
Connection handed_over(std::uint64_t acknowledged, std::int64_t looked_at = 10 * s)
{
	Connection connection;
	connection.handed_over = stream;
	connection.acknowledged = acknowledged;
	connection.looked_at = looked_at;
	return connection;
}

template <typename Row>
std::string row_name(const testing::TestParamInfo<Row> &row)
{
	return row.param.name;
}

// The bounds that the manual page and the README promise.
TEST(Rules, TheBoundsAreTheDocumentedOnes)
{
	EXPECT_EQ(silence_bound_ns, 30 * s);
	EXPECT_EQ(close_bound_ns, 30 * s);
	EXPECT_EQ(least_grace_ns, 2 * ms);
	EXPECT_EQ(longest_look_ns, 1 * s);
	EXPECT_EQ(server_port, 7701);
}

// What a look makes of the host's silence: when it starts, when it ends,
// and when it has lasted the bound.
struct SilenceRow {
	const char *name;
	std::int64_t unanswered_since;	// before the look
	std::uint64_t acknowledged_before, acknowledged_now;
	bool repeating;	// the kernel repeats something unanswered
	bool talked;	// the server's bytes came with the look
	std::int64_t at;	// the look's time
	std::int64_t expected_since;
	bool expected_silent;
};
const SilenceRow silence_rows[] = {
	{"ASilenceStartsAtTheFirstLookThatFindsTheKernelRepeating", -1, 500, 500, true, false,
	 12 * s, 12 * s, false},
	{"ItGoesOnWhileNothingMoreIsAcknowledged", 2 * s, 500, 500, true, false, 20 * s, 2 * s, false},
	{"AnAcknowledgementEndsASilenceAndTheNextStartsThere", 2 * s, 500, 600, true, false, 20 * s,
	 20 * s, false},
	{"AnAnsweredProbeOrRetransmissionIsAnAnswer", 2 * s, 500, 500, false, false, 20 * s, -1,
	 false},
	{"TheServersBytesAreNoAnswer", 2 * s, 500, 500, true, true, 20 * s, 2 * s, false},
	{"ThirtySecondsExactlyIsSilence", 2 * s, 500, 500, true, false, 2 * s + silence_bound_ns,
	 2 * s, true},
	{"ANanosecondLessIsNot", 2 * s, 500, 500, true, false, 2 * s + silence_bound_ns - 1, 2 * s,
	 false},
	{"AnAnswerAtTheBoundIsNoSilence", 2 * s, 500, 500, false, false, 2 * s + silence_bound_ns, -1,
	 false},
};

class Silence : public testing::TestWithParam<SilenceRow> {};

TEST_P(Silence, FollowsTheKernelsRepeatsAndTheHostsAcknowledgements)
{
	const SilenceRow &row = GetParam();
	Connection connection = handed_over(row.acknowledged_before);
	connection.unanswered_since = row.unanswered_since;
	Reading reading;
	reading.acknowledged = row.acknowledged_now;
	reading.repeating = row.repeating;
	reading.talked = row.talked;
	reading.at = row.at;

	Connection after = after_look(connection, reading);
	EXPECT_EQ(after.unanswered_since, row.expected_since);
	EXPECT_EQ(after.looked_at, row.at);
	EXPECT_EQ(gone_silent(after), row.expected_silent);
	EXPECT_EQ(judge(after), row.expected_silent ? Verdict::silent : Verdict::going);
}

INSTANTIATE_TEST_SUITE_P(Rules, Silence, testing::ValuesIn(silence_rows), row_name<SilenceRow>);

// What a look takes in of the server's side: its bytes, its close and a
// failure stay seen (the looks after a close or a failure read nothing
// more of the socket); the acknowledged count never goes back.
TEST(Rules, WhatALookSawStaysSeen)
{
	Connection connection = handed_over(600);
	Reading first;
	first.talked = true;
	first.closed = true;
	first.error = 104;	// ECONNRESET
	first.acknowledged = 700;
	first.at = 11 * s;
	Connection after = after_look(connection, first);
	Reading second;
	second.error = 32;	// EPIPE: a later error is not the connection's
	second.acknowledged = 650;	// a count read on an older kernel, behind
	second.at = 12 * s;
	after = after_look(after, second);
	EXPECT_TRUE(after.talked);
	EXPECT_TRUE(after.closed);
	EXPECT_TRUE(after.dead);
	EXPECT_EQ(after.error, 104);
	EXPECT_EQ(after.acknowledged, 700u);
}

// Whether the run goes on after a look: a dead connection fails it only
// with bytes unacknowledged; silence only at its bound.
struct VerdictRow {
	const char *name;
	std::uint64_t acknowledged;
	bool dead;
	std::int64_t unanswered_since;
	Verdict expected;
};
const VerdictRow verdict_rows[] = {
	{"ADeadConnectionWithBytesUnacknowledgedFails", stream, true, -1, Verdict::dead},
	{"ADeadConnectionWithEveryByteAcknowledgedGoesOn", 1 + stream, true, -1, Verdict::going},
	{"DeathIsJudgedBeforeSilence", stream, true, 0, Verdict::dead},
	{"ASilentHostWithBytesUnacknowledgedFails", stream, false, 0, Verdict::silent},
	{"ALiveConnectionGoesOn", stream, false, -1, Verdict::going},
};

class Verdicts : public testing::TestWithParam<VerdictRow> {};

TEST_P(Verdicts, JudgeTheLastLook)
{
	const VerdictRow &row = GetParam();
	Connection connection = handed_over(row.acknowledged, silence_bound_ns);
	connection.dead = row.dead;
	connection.unanswered_since = row.unanswered_since;
	EXPECT_EQ(judge(connection), row.expected);
}

INSTANTIATE_TEST_SUITE_P(Rules, Verdicts, testing::ValuesIn(verdict_rows), row_name<VerdictRow>);

// How much of the sequence space counts: the SYN, each data byte, the FIN.
TEST(Rules, TheSynAndEveryDataByteAreWhatMustBeAcknowledged)
{
	EXPECT_FALSE(data_acknowledged(handed_over(stream)));
	EXPECT_TRUE(data_acknowledged(handed_over(1 + stream)));
	EXPECT_EQ(unacknowledged(handed_over(1 + stream - 10)), 10u);
	Connection nothing_sent;
	EXPECT_FALSE(data_acknowledged(nothing_sent)) << "the SYN is not known acknowledged";
	nothing_sent.acknowledged = 1;
	EXPECT_TRUE(data_acknowledged(nothing_sent));
}

// An older kernel's count, from its send queue: the FIN is in the queue
// once the end of the stream is queued.
TEST(Rules, TheSendQueueCountsTheFinOnceQueued)
{
	Connection connection = handed_over(0);
	EXPECT_EQ(acknowledged_by_queue(connection, 0), 1 + stream);
	EXPECT_EQ(acknowledged_by_queue(connection, 10), 1 + stream - 10);
	connection.fin_queued = true;
	EXPECT_EQ(acknowledged_by_queue(connection, 1), 1 + stream) << "the FIN alone unacknowledged";
	EXPECT_EQ(acknowledged_by_queue(connection, 0), 2 + stream);
}

// How long the end waits once the end of the stream is queued.
struct EndRow {
	const char *name;
	std::uint64_t acknowledged;
	bool talked, closed, dead;
	std::int64_t rtt_ns;
	std::int64_t expected;
};
const EndRow end_rows[] = {
	{"AServerThatTalkedGetsTheCloseBound", 1 + stream, true, false, false, 0, close_bound_ns},
	{"AServerThatClosedIsNotWaitedFor", 1 + stream, true, true, false, 0, 0},
	{"ADeadConnectionIsNotWaitedFor", 1 + stream, true, false, true, 0, 0},
	{"AFinAlreadyAcknowledgedEndsTheWait", 2 + stream, false, false, false, 800 * ms, 0},
	{"TheGraceIsTwoMillisecondsAtLeast", 1 + stream, false, false, false, 0, least_grace_ns},
	{"TheFloorBeatsAQuarterOfAShortRoundTrip", 1 + stream, false, false, false, 4 * ms,
	 least_grace_ns},
	{"AQuarterOfALongRoundTripBeatsTheFloor", 1 + stream, false, false, false, 800 * ms,
	 200 * ms},
};

class EndOfTheStream : public testing::TestWithParam<EndRow> {};

TEST_P(EndOfTheStream, IsWaitedForThisLong)
{
	const EndRow &row = GetParam();
	Connection connection = handed_over(row.acknowledged);
	connection.fin_queued = true;
	connection.talked = row.talked;
	connection.closed = row.closed;
	connection.dead = row.dead;
	connection.rtt_ns = row.rtt_ns;
	EXPECT_EQ(time_left_after_end(connection), row.expected);
}

INSTANTIATE_TEST_SUITE_P(Rules, EndOfTheStream, testing::ValuesIn(end_rows), row_name<EndRow>);

// The pace of the looks at the end: an eighth of the time waited, at least
// a sixteenth of the round trip and 20 us, at most a second.
struct PaceRow {
	const char *name;
	std::int64_t waited, rtt_ns;
	std::int64_t expected;
};
const PaceRow pace_rows[] = {
	{"AtFirstTheLeastGap", 0, 0, least_look_ns},
	{"AnEighthOfTheTimeWaited", 80 * ms, 0, 10 * ms},
	{"ASixteenthOfTheRoundTripAtLeast", 16 * ms, 160 * ms, 10 * ms},
	{"ASecondAtMost", 100 * s, 0, longest_look_ns},
	{"ASecondAtMostForALongRoundTrip", 0, 100 * s, longest_look_ns},
};

class Pacing : public testing::TestWithParam<PaceRow> {};

TEST_P(Pacing, OfTheLooksAtTheEnd)
{
	const PaceRow &row = GetParam();
	Connection connection = handed_over(1 + stream);
	connection.rtt_ns = row.rtt_ns;
	EXPECT_EQ(look_gap(connection, row.waited), row.expected);
}

INSTANTIATE_TEST_SUITE_P(Rules, Pacing, testing::ValuesIn(pace_rows), row_name<PaceRow>);

// At the end, the looks never overrun the time left, and end with it.
TEST(Rules, TheEndsLooksStopAtTheTimeLeft)
{
	Connection connection = handed_over(1 + stream, 100 * s);
	connection.talked = true;	// the close bound applies
	std::int64_t started = 100 * s - close_bound_ns + 300 * ms;
	EXPECT_EQ(end_gap(connection, started), 300 * ms) << "a look's gap of a second, clamped";
	EXPECT_EQ(end_gap(connection, 100 * s - close_bound_ns), 0) << "no time left";
	EXPECT_EQ(end_gap(connection, 100 * s - 8 * ms), 1 * ms) << "an eighth of the time waited";
}

// While the data waits for its acknowledgement the next look comes no
// later than the silence's bound.
TEST(Rules, TheWaitForAcknowledgementLooksAtTheSilencesBound)
{
	Connection connection = handed_over(stream, 100 * s);
	EXPECT_EQ(acknowledgement_gap(connection, 100 * s), longest_look_ns);
	connection.unanswered_since = 100 * s - silence_bound_ns + 300 * ms;
	EXPECT_EQ(acknowledgement_gap(connection, 100 * s), 300 * ms);
}

// The wait for room looks a second after the last look, not before.
TEST(Rules, TheWaitForRoomLooksEverySecond)
{
	Connection connection = handed_over(stream, 20 * s);
	EXPECT_FALSE(room_look_due(connection, 20 * s + longest_look_ns - 1));
	EXPECT_TRUE(room_look_due(connection, 20 * s + longest_look_ns));
}

// The wait for input: with bytes newly unacknowledged its one timed wait
// looks a second later, and again a second after each look while any are;
// sooner at the silence's bound; with all acknowledged, no look is due.
TEST(Rules, TheWaitForInputLooksASecondAfterASendAndThenOnlyWhileBytesWait)
{
	Connection connection = handed_over(1 + stream, 100 * s);
	EXPECT_EQ(input_look_due(connection, 105 * s), -1) << "everything acknowledged";
	EXPECT_EQ(input_look_due_after_look(connection), -1);

	connection.handed_over += 50;	// a send
	connection.look_due = input_look_due(connection, 105 * s);
	EXPECT_EQ(connection.look_due, 105 * s + longest_look_ns);
	EXPECT_EQ(input_look_due(connection, 105 * s + 500 * ms), connection.look_due)
	    << "a second wait before the look keeps the time it had";
	EXPECT_EQ(input_look_at(connection, 105 * s + 500 * ms), 105 * s + longest_look_ns);

	connection.looked_at = 106 * s;
	EXPECT_EQ(input_look_due_after_look(connection), 106 * s + longest_look_ns);
	connection.unanswered_since = 106 * s + 100 * ms - silence_bound_ns;
	connection.look_due = input_look_due_after_look(connection);
	EXPECT_EQ(input_look_at(connection, 106 * s), 106 * s + 100 * ms) << "the silence's bound first";
}

}
