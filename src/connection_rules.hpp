// The rules by which the program judges its connection to the server: when
// the server's host counts as silent, when an attempt of the kernel's has
// gone unanswered, how long the end of a run waits and when the waits look
// next. They are plain functions of the connection's record, what a look
// read and the time, with no system calls: the waits in
// server_connection.cpp make the calls and ask these what the calls mean.
#ifndef MARROWCASTER_CONNECTION_RULES_HPP
#define MARROWCASTER_CONNECTION_RULES_HPP

#include <cstdint>

constexpr std::uint16_t server_port = 7701;
// How long the server's host may stay silent, with bytes awaiting its
// acknowledgement, before an attempt of the kernel's that it leaves
// unanswered ends the run: R2 of RFC 1122 (4.2.3.5), at least 100 s.
constexpr std::int64_t silence_bound_ns = 100'000'000'000;
// How long an attempt made past the bound is given for its answer: this,
// or two smoothed round trips when that is longer.
constexpr std::int64_t least_answer_window_ns = 1'000'000'000;
// The longest that Linux leaves between two attempts: its largest
// retransmission timeout (TCP_RTO_MAX, 120 s; net.ipv4.tcp_rto_max_ms may
// only lower it). With the two above it bounds how late a give-up comes.
constexpr std::int64_t longest_backoff_ns = 120'000'000'000;
// How long a server that has talked is given to close once it has
// everything, counted from the end of our stream.
constexpr std::int64_t close_bound_ns = 30'000'000'000;
// The least wait, once the end of the stream is sent, for its
// acknowledgement or for a late greeting.
constexpr std::int64_t least_grace_ns = 2'000'000;
constexpr std::int64_t least_look_ns = 20'000;	// never closer than this
// The longest between two looks at the connection while bytes await their
// acknowledgement, in every wait.
constexpr std::int64_t longest_look_ns = 1'000'000'000;

// What one look at the connection read: the server's side of the socket
// and the kernel's account of it (TCP_INFO). Times are on the monotonic
// clock, in nanoseconds.
struct Reading {
	bool talked = false;	// the server had sent bytes
	bool closed = false;	// the server had ended its stream
	int error = 0;	// the connection had failed, and why; 0 while it has not
	// Sequence space acknowledged by the server's host: the SYN, the data,
	// then the FIN, one each.
	std::uint64_t acknowledged = 0;
	std::int64_t rtt_ns = 0;	// smoothed round trip
	std::int64_t at = 0;	// when the look began
	// The kernel's times, where its tcp_info has them (timed), as it gives
	// them, in milliseconds before the look: since the host last answered
	// (any acknowledgement the kernel accepted, a probe's answer among
	// them) and since the kernel last sent it data (new or repeated); and
	// the zero-window probes it sent since that answer.
	bool timed = false;
	std::uint32_t answer_age_ms = 0;
	std::uint32_t data_sent_age_ms = 0;
	std::uint32_t probes = 0;
	// Where they are missing: the kernel is repeating to the host something
	// the host has not answered (a retransmission after a timeout, or a
	// zero-window probe).
	bool repeating = false;
};

// The one connection of a run, passed to every function that reads or
// changes it. The program's own fields are written by the functions
// named; those that the looks found, by after_look alone, which the
// looks call.
struct Connection {
	// The connected socket (connect_to_server); -1 once closed (give_up).
	int fd = -1;
	// What the program itself has done.
	std::uint64_t handed_over = 0;	// bytes handed to send: send_to_server
	// When the bytes that await acknowledgement began to: the send that
	// found none awaiting it (send_to_server); -1 before the first.
	std::int64_t outstanding_since = -1;
	bool fin_queued = false;	// the end of the stream is queued: finish_connection
	// What the looks have shown, as the last one left it.
	std::uint64_t acknowledged = 0;
	std::int64_t rtt_ns = 0;
	bool talked = false;	// the server has sent bytes
	bool closed = false;	// the server has ended its stream
	// TCP has given the connection up: no chunk goes out after that.
	bool dead = false;
	int error = 0;	// why, once it is dead
	std::int64_t looked_at = 0;	// when the last look was
	// From a kernel's times: when the host last answered, the probes sent
	// since, and the first attempt found made once the host had been silent
	// for silence_bound_ns, or -1 while there is none.
	std::int64_t last_answer = -1;
	std::uint32_t probes = 0;
	std::int64_t attempt_at = -1;
	// Without them: when a look first found the kernel repeating something
	// still unanswered, or -1 while the host answers.
	std::int64_t unanswered_since = -1;
};

// True when the server's host has acknowledged the SYN and every data byte.
inline bool data_acknowledged(const Connection &connection)
{
	return connection.acknowledged >= 1 + connection.handed_over;
}

// True when, as far as the looks know, no byte handed over awaits its
// acknowledgement: the next send starts the count of a silence afresh.
inline bool nothing_awaits(const Connection &connection)
{
	return connection.handed_over == 0 || data_acknowledged(connection);
}

// The record after a look that read reading: the connection as it now
// stands, with the attempt that counts against the host, if any. The
// server's bytes, close and failure, once seen, stay seen.
Connection after_look(const Connection &connection, const Reading &reading);

// When the host's present silence began: its last answer, or the send of
// the bytes that await acknowledgement when that came later.
std::int64_t silence_start(const Connection &connection);

// How long an attempt is given for its answer: least_answer_window_ns, or
// two smoothed round trips when that is longer.
std::int64_t answer_window(const Connection &connection);

// When the run is given up unless the host answers first: once the counted
// attempt's window has passed (or, without the kernel's times, once the
// repeats have gone unanswered for silence_bound_ns); -1 while nothing
// counts against the host.
std::int64_t give_up_due(const Connection &connection);

// What the last look means for the run.
enum class Verdict {
	going,	// the run may go on
	dead,	// the connection died with bytes unacknowledged
	silent,	// the host has gone silent with bytes unacknowledged
};
Verdict judge(const Connection &connection);

// The bytes handed over that the server's host has not acknowledged.
std::uint64_t unacknowledged(const Connection &connection);

// The sequence space acknowledged, from a send queue (SIOCOUTQ) of queued
// bytes not yet acknowledged, the FIN among them once queued: the count of
// a kernel whose tcp_info has no tcpi_bytes_acked.
std::uint64_t acknowledged_by_queue(const Connection &connection, std::uint64_t queued);

// How long to wait once the end of the stream is sent: nothing for a
// connection that is over, a server that has closed or a FIN already
// acknowledged; close_bound_ns for a server that talked; else a grace for
// the FIN's acknowledgement or a late greeting.
std::int64_t time_left_after_end(const Connection &connection);

// When any wait looks next. A wait that started at started (the wait for
// the acknowledgement, the wait at the end) looks an eighth of the time it
// has waited after the last look, at least a sixteenth of the round trip
// and least_look_ns, at most longest_look_ns; a wait that only watches
// (started -1: for input, for room) looks longest_look_ns after the last
// look, or after the send that began the wait for acknowledgement when
// that came later. Either no later than give_up_due or deadline (-1: none).
std::int64_t next_look_at(const Connection &connection, std::int64_t started, std::int64_t deadline);

#endif
