/*
 * Every answer is computed from the record and times passed in, so callers must store what
 * after_incoming and after_look return before asking anything else. After a look, judge tells
 * whether the run goes on and the gap functions how long to pause. Acknowledgement counts include
 * one for the SYN, and -1 in unanswered_since or look_due means that no time is set.
 */
#include <algorithm>

#include "connection_rules.hpp"

Connection after_incoming(const Connection &connection, const Reading &reading)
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
	if (answered(reading))
		next.unanswered_since = -1;
	else if (connection.unanswered_since < 0 || next.acknowledged > connection.acknowledged)
		next.unanswered_since = reading.at;
	return next;
}

bool answered(const Reading &reading)
{
	return !reading.repeating;
}

bool gone_silent(const Connection &connection)
{
	// Measured to the last look, not to the present, so time that passes without a look cannot by
	// itself end the run.
	return connection.unanswered_since >= 0 &&
	       connection.looked_at - connection.unanswered_since >= silence_bound_ns;
}

Verdict judge(const Connection &connection)
{
	if (connection.dead && !data_acknowledged(connection))
		return Verdict::dead;
	if (gone_silent(connection))
		return Verdict::silent;
	return Verdict::going;
}

bool data_acknowledged(const Connection &connection)
{
	return connection.acknowledged >= 1 + connection.handed_over;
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

std::int64_t look_gap(const Connection &connection, std::int64_t waited_ns)
{
	std::int64_t gap = std::max({waited_ns / 8, connection.rtt_ns / 16, least_look_ns});
	return std::min(gap, longest_look_ns);
}

std::int64_t end_gap(const Connection &connection, std::int64_t started)
{
	// The deadline is worked out afresh at each look, so a server that starts talking during the
	// short grace extends it to close_bound_ns after started.
	std::int64_t left = started + time_left_after_end(connection) - connection.looked_at;
	if (left <= 0)
		return 0;
	return std::min(look_gap(connection, connection.looked_at - started), left);
}

std::int64_t acknowledgement_gap(const Connection &connection, std::int64_t waited_ns)
{
	std::int64_t gap = look_gap(connection, waited_ns);
	if (connection.unanswered_since >= 0)
		gap = std::min(gap, connection.unanswered_since + silence_bound_ns - connection.looked_at);
	return gap;
}

bool room_look_due(const Connection &connection, std::int64_t now)
{
	return now - connection.looked_at >= longest_look_ns;
}

std::int64_t input_look_at(const Connection &connection, std::int64_t now)
{
	std::int64_t due = connection.look_due >= 0 ? connection.look_due : now;
	if (connection.unanswered_since >= 0)
		due = std::min(due, connection.unanswered_since + silence_bound_ns);
	return due;
}

std::int64_t input_look_due(const Connection &connection, std::int64_t now)
{
	// A time already set is kept: if each wait began a new second, steady input could put the look
	// off for ever.
	if (!data_acknowledged(connection) && connection.look_due < 0)
		return now + longest_look_ns;
	return connection.look_due;
}

std::int64_t input_look_due_after_look(const Connection &connection)
{
	return data_acknowledged(connection) ? -1 : connection.looked_at + longest_look_ns;
}
