// The rules by which the program judges its connection to the server: when
// the server's host counts as silent, what counts as an answer, how long
// the end of a run waits and how often the waits look. They are plain
// functions of the connection's record, what a look read and the time,
// with no system calls: the waits in server_connection.cpp make the calls
// and ask these what the calls mean.
#ifndef MARROWCASTER_CONNECTION_RULES_HPP
#define MARROWCASTER_CONNECTION_RULES_HPP

#include <cstdint>

constexpr std::uint16_t server_port = 7701;
// How long the server's host may leave what the kernel repeated to it
// unanswered before the connection is given up, and how long a server that
// has talked is given to close once it has everything.
constexpr std::int64_t silence_bound_ns = 30'000'000'000;
constexpr std::int64_t close_bound_ns = 30'000'000'000;
// The least wait, once the end of the stream is sent, for its
// acknowledgement or for a late greeting.
constexpr std::int64_t least_grace_ns = 2'000'000;
constexpr std::int64_t least_look_ns = 20'000;	// never closer than this
// The longest between two looks at the connection while bytes await their
// acknowledgement, in every wait.
constexpr std::int64_t longest_look_ns = 1'000'000'000;

// What one look at the connection read: the server's side of the socket
// and the kernel's account of it (TCP_INFO).
struct Reading {
	bool talked = false;	// the server had sent bytes
	bool closed = false;	// the server had ended its stream
	int error = 0;	// the connection had failed, and why; 0 while it has not
	// Sequence space acknowledged by the server's host: the SYN, the data,
	// then the FIN, one each.
	std::uint64_t acknowledged = 0;
	std::int64_t rtt_ns = 0;	// smoothed round trip
	// The kernel is repeating to the host something the host has not
	// answered: a retransmission after a timeout, or a zero-window probe.
	bool repeating = false;
	std::int64_t at = 0;	// when, on the monotonic clock
};

// The one connection of a run. Each field has one writer.
struct Connection {
	// What the program itself has done.
	std::uint64_t handed_over = 0;	// bytes handed to send_to_server: its inline send
	bool fin_queued = false;	// the end of the stream is queued: finish_connection
	// Found over, with every byte acknowledged, by the wait for input: no
	// chunk goes out after that (wait_for_input).
	bool over = false;
	// When the wait for input looks next, while bytes await their
	// acknowledgement; -1 while none do (wait_for_input).
	std::int64_t look_due = -1;
	// What the looks have shown, as the last one left it (look).
	std::uint64_t acknowledged = 0;
	std::int64_t rtt_ns = 0;
	bool talked = false;	// the server has sent bytes
	bool closed = false;	// the server has ended its stream
	bool dead = false;	// TCP has given the connection up
	int error = 0;	// why, once it is dead
	std::int64_t looked_at = 0;	// when the last look was
	// When a look first found something that the kernel repeated still
	// unanswered by the server's host, or -1 while the host answers.
	std::int64_t unanswered_since = -1;
};

// The record once reading's part of what the server sent (its bytes, its
// close, a failed read) is taken in: once seen, each stays seen, and the
// first failure is the connection's.
Connection after_incoming(const Connection &connection, const Reading &reading);

// The record after a look that read reading: the connection as it now
// stands. The server's bytes, close and failure, once seen, stay seen. A
// silence starts at the first look that finds the host unanswering, and
// starts again at one that finds more acknowledged than the last did: the
// host answered in between, whatever the kernel repeats now.
Connection after_look(const Connection &connection, const Reading &reading);

// True when reading is an answer of the server's host: the kernel repeats
// nothing to it unanswered. The counters it repeats by are zeroed by every
// acknowledgement the kernel accepts, an answered probe among them.
bool answered(const Reading &reading);

// True once the looks have found the server's host not answering for
// silence_bound_ns on end.
bool gone_silent(const Connection &connection);

// What the last look means for the run.
enum class Verdict {
	going,	// the run may go on
	dead,	// the connection died with bytes unacknowledged
	silent,	// the host has gone silent with bytes unacknowledged
};
Verdict judge(const Connection &connection);

// True when the server's host has acknowledged the SYN and every data byte.
bool data_acknowledged(const Connection &connection);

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

// The pause before the next look at the end, after waited_ns of waiting:
// an eighth of the time waited, at least a sixteenth of the round trip and
// least_look_ns, at most longest_look_ns.
std::int64_t look_gap(const Connection &connection, std::int64_t waited_ns);

// The pause before the next look once the end of the stream, queued at
// started, waits as time_left_after_end says: look_gap, but never past
// the time left; 0 or less once no time is left.
std::int64_t end_gap(const Connection &connection, std::int64_t started);

// The pause before the next look while every data byte awaits its
// acknowledgement, from the last look: look_gap, or less when the host's
// silence reaches its bound before.
std::int64_t acknowledgement_gap(const Connection &connection, std::int64_t waited_ns);

// True when the wait for room is due to look at now: longest_look_ns after
// the last look.
bool room_look_due(const Connection &connection, std::int64_t now);

// When the wait for input, at now, looks next: look_due, or sooner when the
// host's silence reaches its bound before. Meaningful while data awaits
// its acknowledgement; then the wait has a timeout, else none.
std::int64_t input_look_at(const Connection &connection, std::int64_t now);

// The look_due of a wait for input that starts at now: a second from now
// when bytes newly await their acknowledgement, else as it was.
std::int64_t input_look_due(const Connection &connection, std::int64_t now);

// The look_due after the wait for input looked: a second after that look
// while bytes await their acknowledgement, else -1.
std::int64_t input_look_due_after_look(const Connection &connection);

#endif
