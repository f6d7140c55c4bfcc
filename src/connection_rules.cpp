#include <algorithm>

#include "connection_rules.hpp"

constexpr std::int64_t ns_per_ms = 1'000'000;

static Connection after_incoming(const Connection &connection, const Reading &reading);
static bool gone_silent(const Connection &connection);
static std::int64_t counted_attempt(const Connection &before, const Connection &now,
                                    const Reading &reading);
static std::int64_t unanswered_since(const Connection &before, const Connection &now,
                                     const Reading &reading);

// The record once reading's part of what the server sent (its bytes, its
// close, a failed read) is taken in: once seen, each stays seen, and the
// first failure is the connection's.
static Connection after_incoming(const Connection &connection, const Reading &reading)
{
	Connection next = connection;
	next.talked = connection.talked || reading.talked;
	next.closed = connection.closed || reading.closed;
	if (!connection.dead && reading.error != 0) {
		next.dead = true;
		next.error = reading.error;
	}
	return next;
}

Connection after_look(const Connection &connection, const Reading &reading)
{
	Connection next = after_incoming(connection, reading);
	next.acknowledged = std::max(connection.acknowledged, reading.acknowledged);
	next.rtt_ns = reading.rtt_ns;
	next.looked_at = reading.at;
	if (reading.timed) {
		std::int64_t answered_at =
		    reading.at - static_cast<std::int64_t>(reading.answer_age_ms) * ns_per_ms;
		next.last_answer = std::max(connection.last_answer, answered_at);
		next.probes = reading.probes;
		next.attempt_at = counted_attempt(connection, next, reading);
		next.unanswered_since = -1;
	} else {
		next.attempt_at = -1;
		next.unanswered_since = unanswered_since(connection, next, reading);
	}
	return next;
}

// The attempt that counts against the host after a look that read reading,
// taking the record from before to now: the one already counted while the
// host has not answered since, else one that reading shows was made once
// the host's silence had lasted silence_bound_ns, else -1. A data segment
// (new or repeated) is timed by the kernel; a zero-window probe carries no
// data and shows only as a grown count, made at some time since the last
// look: it counts only when that look already came past the bound, and
// its window runs from this look, the latest it can have been made.
static std::int64_t counted_attempt(const Connection &before, const Connection &now,
                                    const Reading &reading)
{
	if (data_acknowledged(now))
		return -1;
	std::int64_t bound_at = silence_start(now) + silence_bound_ns;
	if (before.attempt_at >= bound_at)
		return before.attempt_at;
	std::int64_t data_sent_at =
	    reading.at - static_cast<std::int64_t>(reading.data_sent_age_ms) * ns_per_ms;
	if (data_sent_at >= bound_at)
		return data_sent_at;
	if (reading.probes > before.probes && before.looked_at >= bound_at)
		return reading.at;
	return -1;
}

// The start of the repeats' silence, for a kernel without its times: the
// first look that finds the kernel repeating, again whenever a look finds
// more acknowledged than the last (the host answered in between); -1 once
// a look finds nothing repeated unanswered.
static std::int64_t unanswered_since(const Connection &before, const Connection &now,
                                     const Reading &reading)
{
	if (!reading.repeating)
		return -1;
	if (before.unanswered_since < 0 || now.acknowledged > before.acknowledged)
		return reading.at;
	return before.unanswered_since;
}

std::int64_t silence_start(const Connection &connection)
{
	return std::max(connection.last_answer, connection.outstanding_since);
}

std::int64_t answer_window(const Connection &connection)
{
	return std::max(least_answer_window_ns, 2 * connection.rtt_ns);
}

std::int64_t give_up_due(const Connection &connection)
{
	if (data_acknowledged(connection))
		return -1;
	if (connection.attempt_at >= 0)
		return connection.attempt_at + answer_window(connection);
	if (connection.unanswered_since >= 0)
		return connection.unanswered_since + silence_bound_ns;
	return -1;
}

// True once the host has left unanswered an attempt that the kernel made
// after silence_bound_ns of its silence, with bytes awaiting
// acknowledgement (without the kernel's times: once its repeats have gone
// unanswered for silence_bound_ns).
static bool gone_silent(const Connection &connection)
{
	std::int64_t due = give_up_due(connection);
	return due >= 0 && connection.looked_at >= due;
}

Verdict judge(const Connection &connection)
{
	if (connection.dead && !data_acknowledged(connection))
		return Verdict::dead;
	if (gone_silent(connection))
		return Verdict::silent;
	return Verdict::going;
}

std::uint64_t unacknowledged(const Connection &connection)
{
	// Ask only while data is outstanding: the subtraction is unsigned and would wrap once the FIN
	// is counted as acknowledged too.
	return 1 + connection.handed_over - connection.acknowledged;
}

std::uint64_t acknowledged_by_queue(const Connection &connection, std::uint64_t queued)
{
	// With 10 bytes handed over, the FIN queued and 4 still in the queue, 1 + 10 + 1 - 4 gives 8:
	// the SYN and 7 data bytes.
	return 1 + connection.handed_over + (connection.fin_queued ? 1 : 0) - queued;
}

std::int64_t time_left_after_end(const Connection &connection)
{
	if (connection.dead || connection.closed)
		return 0;
	if (connection.talked)
		return close_bound_ns;
	// Linux delays the acknowledgement of a FIN from a peer that stays
	// silent; the kernel delivers it after our exit all the same.
	if (connection.acknowledged >= 2 + connection.handed_over)
		return 0;
	return std::max(least_grace_ns, connection.rtt_ns / 4);
}

std::int64_t next_look_at(const Connection &connection, std::int64_t started, std::int64_t deadline)
{
	std::int64_t at;
	if (started < 0) {
		at = std::max(connection.looked_at, connection.outstanding_since) + longest_look_ns;
	} else {
		std::int64_t waited = connection.looked_at - started;
		std::int64_t gap = std::max({waited / 8, connection.rtt_ns / 16, least_look_ns});
		at = connection.looked_at + std::min(gap, longest_look_ns);
	}
	std::int64_t due = give_up_due(connection);
	if (due >= 0)
		at = std::min(at, due);
	if (deadline >= 0)
		at = std::min(at, deadline);
	return at;
}
