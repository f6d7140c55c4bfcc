// The rules by which the program judges its connection, as plain functions
// of the connection's record, a look's reading and the time: each row
// holds one behaviour, at the program's own bounds, in nanoseconds.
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

// One look of a row: what the kernel's tcp_info told, in times relative to
// the loss at loss_at (the host's last answer before its silence).
struct Look {
	std::int64_t at;
	std::int64_t last_answer;
	std::int64_t last_data_sent;
	std::uint32_t probes = 0;
	std::uint64_t acknowledged = 500;
	std::int64_t rtt_ns = 1 * ms;
	bool timed = true;	// tcp_info reaches the times
	bool repeating = false;	// what its repeat counters say otherwise
};

constexpr std::int64_t loss_at = 1000 * s;
constexpr std::int64_t R2 = silence_bound_ns;	// the rows' times past the loss
constexpr int most_looks = 4;

// A row: the record's start (the send of the bytes that await their
// acknowledgement), the looks in turn, and the verdict after the last with
// the time the give-up falls due then (-1: none).
struct AttemptRow {
	const char *name;
	std::int64_t outstanding_since;
	Look looks[most_looks];
	int count;
	Verdict expected;
	std::int64_t expected_due;
};

// The kernel's retransmissions on Linux's default timers, as seen on a
// loopback path dropped at loss_at: 26.7, 53.8 and 107.1 s after it.
constexpr std::int64_t try8 = 26'700 * ms, try9 = 53'800 * ms, try10 = 107'100 * ms;

const AttemptRow attempt_rows[] = {
	// The path comes back at +27 s: the attempt at +53.8 s is answered.
	{"ABlipEndingBeforeTheNextAttempt", 0,
	 {{30 * s, 0, try8}, {55 * s, try9 + 1 * ms, try9, 0, 1 + stream}}, 2, Verdict::going, -1},
	{"AnUnansweredAttemptPastTheBound", 0,
	 {{try10 + 500 * ms, 0, try10}, {try10 + 1 * s, 0, try10}}, 2, Verdict::silent,
	 try10 + 1 * s},
	{"ItsAnswerWindowNotYetOver", 0, {{try10 + 999 * ms, 0, try10}}, 1, Verdict::going,
	 try10 + 1 * s},
	{"AnAttemptExactlyAtTheBound", 0, {{R2 + 1 * s, 0, R2}}, 1, Verdict::silent, R2 + 1 * s},
	{"AnAttemptJustBeforeTheBound", 0, {{R2 + 1 * s, 0, R2 - 1 * ms}}, 1, Verdict::going, -1},
	{"AnAnsweredAttemptPastTheBound", 0,
	 {{try10 + 500 * ms, 0, try10}, {try10 + 1 * s, try10 + 1 * ms, try10}}, 2, Verdict::going,
	 -1},
	// The host answered an hour ago, when the input fell idle; a line now
	// starts the count, and its retransmissions soon after are no attempt
	// past the bound.
	{"IdleHourCountStartsAtTheSend", 0,
	 {{1300 * ms, -3600 * s, 1200 * ms}, {3 * s, -3600 * s, 2600 * ms}}, 2, Verdict::going, -1},
	{"IdleHourAttemptPastTheSendsBound", 0,
	 {{R2 + 2 * s, -3600 * s, R2 + 1 * s}}, 1, Verdict::silent, R2 + 2 * s},
	// A closed window: the host answers each probe, which zeroes the count.
	{"AnsweredProbesAreAnswers", 0,
	 {{150 * s, 140 * s, 0, 0}, {300 * s, 290 * s, 0, 0}, {400 * s, 380 * s, 0, 1}}, 3,
	 Verdict::going, -1},
	// A long round trip's timeout of 81 s: attempts at +5 and +86 s, none
	// yet past the bound.
	{"InflatedTimeoutWaitsForAnAttempt", 0, {{150 * s, 0, 86 * s}, {240 * s, 0, 86 * s}}, 2,
	 Verdict::going, -1},
	{"WindowOfTwoLongRoundTrips", 0,
	 {{try10 + 3 * s, 0, try10, 0, 500, 2 * s}}, 1, Verdict::going, try10 + 4 * s},
	// A probe without data shows only as a grown count: made since the last
	// look, and timed from this one.
	{"AProbeSeenPastTheBound", 0,
	 {{R2 + 500 * ms, 0, 10 * s, 3}, {R2 + 1500 * ms, 0, 10 * s, 4}}, 2, Verdict::going,
	 R2 + 2500 * ms},
	{"AProbeThatMayPrecedeTheBound", 0,
	 {{R2 - 500 * ms, 0, 10 * s, 3}, {R2 + 500 * ms, 0, 10 * s, 4}}, 2, Verdict::going, -1},
	{"AttemptWithAllAcknowledged", 0,
	 {{try10 + 2 * s, 0, try10, 0, 1 + stream}}, 1, Verdict::going, -1},
	// A tcp_info cut to its first bytes (qemu-user): the repeat counters,
	// unanswered for the bound.
	{"NoTimesRepeatsForTheBound", 0,
	 {{1 * s, 0, 0, 0, 500, 0, false, true}, {R2 + 1 * s, 0, 0, 0, 500, 0, false, true}}, 2,
	 Verdict::silent, R2 + 1 * s},
	{"NoTimesAnAckRestartsTheCount", 0,
	 {{1 * s, 0, 0, 0, 500, 0, false, true}, {R2 + 1 * s, 0, 0, 0, 600, 0, false, true}}, 2,
	 Verdict::going, 2 * R2 + 1 * s},
	// Repeats that stop (a blip healed, a closed window whose probes are
	// answered) end the count, though nothing more is acknowledged.
	{"NoTimesRepeatsThatStopEndTheCount", 0,
	 {{1 * s, 0, 0, 0, 500, 0, false, true}, {6 * s, 0, 0, 0, 500, 0, false, false},
	  {R2 + 2 * s, 0, 0, 0, 500, 0, false, false}},
	 3, Verdict::going, -1},
	// Sequences of looks, each taking the record the last one left. An
	// answer is dated from the look that read its age: the host answered
	// at +2 s, so an attempt at +R2 + 1.5 s is not yet past the bound.
	{"AnAnswerDatedFromItsOwnLook", 0,
	 {{1 * s, 1 * s, 0}, {2 * s, 2 * s, 0}, {R2 + 2200 * ms, 2 * s, R2 + 1500 * ms},
	  {R2 + 3 * s, 2 * s, R2 + 1500 * ms}},
	 4, Verdict::going, -1},
	// The attempt counted is kept while the host stays silent: a later
	// one does not put the give-up off.
	{"AnAttemptCountedIsKept", 0,
	 {{try10 + 500 * ms, 0, try10}, {try10 + 900 * ms, 0, try10 + 800 * ms},
	  {try10 + 1100 * ms, 0, try10 + 800 * ms}},
	 3, Verdict::silent, try10 + 1 * s},
	// The probe count is carried from look to look: a count that grew
	// before the bound, then stands still, is no probe past it.
	{"AProbeCountCarriedAcrossLooks", 0,
	 {{R2 - 500 * ms, 0, 10 * s, 3}, {R2 + 500 * ms, 0, 10 * s, 3}, {R2 + 2 * s, 0, 10 * s, 3}},
	 3, Verdict::going, -1},
};

class Attempts : public testing::TestWithParam<AttemptRow> {};

TEST_P(Attempts, Judged)
{
	const AttemptRow &row = GetParam();
	Connection connection = handed_over(500, 0);
	connection.outstanding_since = loss_at + row.outstanding_since;
	for (int i = 0; i < row.count; i++) {
		const Look &look = row.looks[i];
		// A look's reading is timed only where tcp_info has the times.
		Reading reading;
		reading.at = loss_at + look.at;
		if (look.timed)
			reading.timed = true;
		reading.answer_age_ms = static_cast<std::uint32_t>((look.at - look.last_answer) / ms);
		reading.data_sent_age_ms = static_cast<std::uint32_t>((look.at - look.last_data_sent) / ms);
		reading.probes = look.probes;
		reading.acknowledged = look.acknowledged;
		reading.rtt_ns = look.rtt_ns;
		reading.repeating = look.repeating;
		connection = after_look(connection, reading);
	}
	EXPECT_EQ(judge(connection), row.expected);
	std::int64_t due = give_up_due(connection);
	EXPECT_EQ(due < 0 ? -1 : due - loss_at, row.expected_due);
}

INSTANTIATE_TEST_SUITE_P(Rules, Attempts, testing::ValuesIn(attempt_rows), row_name<AttemptRow>);

// The silence runs from the host's last answer, or from the send of the
// bytes awaiting acknowledgement when that is later; a send finds nothing
// awaiting once the looks saw all acknowledged, or before any was sent.
TEST(Rules, TheSilenceStartsAtTheLaterOfTheAnswerAndTheSend)
{
	Connection connection = handed_over(500);
	connection.last_answer = 7 * s;
	connection.outstanding_since = 5 * s;
	EXPECT_EQ(silence_start(connection), 7 * s);
	connection.outstanding_since = 9 * s;
	EXPECT_EQ(silence_start(connection), 9 * s);
	EXPECT_FALSE(nothing_awaits(connection));
	EXPECT_TRUE(nothing_awaits(handed_over(1 + stream)));
	EXPECT_TRUE(nothing_awaits(Connection{}));
}

// What a look takes in of the server's side: its bytes, its close and a
// failure stay seen (the looks after a close or a failure read nothing
// more of the socket); the acknowledged count never goes back; the round
// trip and the time are the last look's.
TEST(Rules, WhatALookSawStaysSeen)
{
	Connection connection = handed_over(600);
	Reading first;
	first.talked = true;
	first.closed = true;
	first.error = 104;	// ECONNRESET
	first.acknowledged = 700;
	first.rtt_ns = 90 * ms;
	first.at = 11 * s;
	Connection after = after_look(connection, first);
	Reading second;
	second.error = 32;	// EPIPE: a later error is not the connection's
	second.acknowledged = 650;	// a count read on an older kernel, behind
	second.rtt_ns = 3 * ms;	// the round trip is the latest reading's
	second.at = 12 * s;
	after = after_look(after, second);
	EXPECT_TRUE(after.talked);
	EXPECT_TRUE(after.closed);
	EXPECT_TRUE(after.dead);
	EXPECT_EQ(after.error, 104);
	EXPECT_EQ(after.acknowledged, 700u);
	EXPECT_EQ(after.rtt_ns, 3 * ms);
	EXPECT_EQ(after.looked_at, 12 * s);
}

// Whether the run goes on after a look: a dead connection fails it only
// with bytes unacknowledged, and death is judged before silence.
struct VerdictRow {
	const char *name;
	std::uint64_t acknowledged;
	bool dead;
	std::int64_t attempt_at;
	Verdict expected;
};
const VerdictRow verdict_rows[] = {
	{"DeadWithBytesUnacknowledged", stream, true, -1, Verdict::dead},
	{"DeadWithEveryByteAcknowledged", 1 + stream, true, -1, Verdict::going},
	{"DeathBeforeSilence", stream, true, 0, Verdict::dead},
	{"SilentWithBytesUnacknowledged", stream, false, 0, Verdict::silent},
	{"Alive", stream, false, -1, Verdict::going},
};

class Verdicts : public testing::TestWithParam<VerdictRow> {};

TEST_P(Verdicts, Judged)
{
	const VerdictRow &row = GetParam();
	Connection connection = handed_over(row.acknowledged, silence_bound_ns);
	connection.dead = row.dead;
	connection.attempt_at = row.attempt_at;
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
	{"ATalkerWhoseFinIsAcknowledgedToo", 2 + stream, true, false, false, 0, close_bound_ns},
	{"AServerThatClosedIsNotWaitedFor", 1 + stream, true, true, false, 0, 0},
	{"ADeadConnectionIsNotWaitedFor", 1 + stream, true, false, true, 0, 0},
	{"AFinAlreadyAcknowledgedEndsTheWait", 2 + stream, false, false, false, 800 * ms, 0},
	{"TheGraceIsTwoMillisecondsAtLeast", 1 + stream, false, false, false, 0, least_grace_ns},
	{"FloorBeatsAQuarterOfAShortTrip", 1 + stream, false, false, false, 4 * ms,
	 least_grace_ns},
	{"AQuarterOfALongTripBeatsTheFloor", 1 + stream, false, false, false, 800 * ms,
	 200 * ms},
};

class EndWait : public testing::TestWithParam<EndRow> {};

TEST_P(EndWait, Lasts)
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

INSTANTIATE_TEST_SUITE_P(Rules, EndWait, testing::ValuesIn(end_rows), row_name<EndRow>);

// When every wait looks next. The waits that only watch (for input, for
// room) look a second after the last look; those that wait for an end (the
// acknowledgement, the server's close) an eighth of the time waited, at
// least a sixteenth of the round trip and 20 us, at most a second. Either
// never after the give-up falls due or the wait's deadline, and always
// counted from the last look, however early that came.
struct PaceRow {
	const char *name;
	std::int64_t started;	// before the last look at 100 s; -1 for watching
	std::int64_t rtt_ns;
	std::int64_t attempt_ago;	// a counted attempt this long before the last look; -1 for none
	std::int64_t deadline;	// after the last look; -1 for none
	std::int64_t expected;	// after the last look
	std::int64_t sent_after = -1;	// the send that began the wait, after the last look
};
const PaceRow pace_rows[] = {
	{"WatchingASecondAfterTheLastLook", -1, 0, -1, -1, longest_look_ns},
	{"WatchingUpToTheGiveUp", -1, 0, 300 * ms, -1, 700 * ms},
	{"WatchingASecondAfterALaterSend", -1, 0, -1, -1, 1300 * ms, 300 * ms},
	{"AtFirstTheLeastGap", 0, 0, -1, -1, least_look_ns},
	{"AnEighthOfTheTimeWaited", 80 * ms, 0, -1, -1, 10 * ms},
	{"ASixteenthOfTheRoundTripAtLeast", 16 * ms, 160 * ms, -1, -1, 10 * ms},
	{"ASecondAtMost", 100 * s, 0, -1, -1, longest_look_ns},
	{"ASecondAtMostOnALongRoundTrip", 0, 100 * s, -1, -1, longest_look_ns},
	{"NeverPastTheDeadline", 100 * s, 0, -1, 300 * ms, 300 * ms},
	{"NeverPastTheGiveUp", 100 * s, 0, 800 * ms, -1, 200 * ms},
};

class Pacing : public testing::TestWithParam<PaceRow> {};

TEST_P(Pacing, OfTheLooks)
{
	const PaceRow &row = GetParam();
	Connection connection = handed_over(row.attempt_ago < 0 ? 1 + stream : stream, 100 * s);
	connection.rtt_ns = row.rtt_ns;
	connection.attempt_at = row.attempt_ago < 0 ? -1 : 100 * s - row.attempt_ago;
	std::int64_t started = row.started < 0 ? -1 : 100 * s - row.started;
	std::int64_t deadline = row.deadline < 0 ? -1 : 100 * s + row.deadline;
	if (row.sent_after >= 0) {
		connection.handed_over += 10;
		connection.outstanding_since = 100 * s + row.sent_after;
	}
	EXPECT_EQ(next_look_at(connection, started, deadline) - 100 * s, row.expected);
}

INSTANTIATE_TEST_SUITE_P(Rules, Pacing, testing::ValuesIn(pace_rows), row_name<PaceRow>);

// A look that comes early (the server talked, or a wait was cut short)
// sets the next one from itself, not from the time the last was due.
TEST(Rules, AnEarlyLookMovesTheNextOne)
{
	Connection connection = handed_over(stream, 100 * s);
	connection.outstanding_since = 99 * s;
	EXPECT_EQ(next_look_at(connection, -1, -1), 101 * s);
	Reading early;
	early.talked = true;
	early.timed = true;
	early.acknowledged = stream;
	early.answer_age_ms = 0;
	early.at = 100 * s + 300 * ms;
	connection = after_look(connection, early);
	EXPECT_EQ(next_look_at(connection, -1, -1), 101 * s + 300 * ms);
}

}
