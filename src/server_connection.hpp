#ifndef MARROWCASTER_SERVER_CONNECTION_HPP
#define MARROWCASTER_SERVER_CONNECTION_HPP

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "connection_rules.hpp"

// Resolves host (IPv4 only) and connects a TCP socket to server_port on its
// first address; the socket is left non-blocking. Returns the descriptor;
// a failure ends the run.
int connect_to_server(const char *host);

// Waits until standard input has something for a read (bytes, its end or
// an error), watching the connection meanwhile: what the server sends is
// dropped, and the connection is given up on as the other waits do. A
// connection that failed with bytes unacknowledged, a host gone silent or
// a failed wait ends the run.
void wait_for_input(Connection *connection);

// Ends the run for a send that the connection's death refuses, with the
// error that its looks found. Every chunk after the wait for input found
// the connection dead, with every byte acknowledged, meets it (the run
// may still end well at the end of the input, with none).
[[noreturn]] void refuse_send(const Connection *connection);

// Goes on from a send of length bytes that took sent of them (or failed,
// -1) until all are sent; a failure ends the run.
void send_the_rest(Connection *connection, const char *bytes, std::size_t length, ssize_t sent);

// The time in nanoseconds on a clock that never jumps.
std::int64_t now_ns();

// Sends all length bytes, reading and dropping what the server sends while
// there is no room; returns once the kernel has taken them all. A failed
// send, a server's host that stopped answering while the send waited, or
// a connection already dead ends the run. The send that goes through at
// once, nearly every one, is this one call, inline in the relay; the clock
// is read only when the looks know of no byte awaiting acknowledgement,
// where a silence would start afresh.
inline void send_to_server(Connection *connection, const char *bytes, std::size_t length)
{
	if (connection->dead) [[unlikely]]
		refuse_send(connection);
	if (nothing_awaits(*connection)) [[unlikely]]
		connection->outstanding_since = now_ns();
	connection->handed_over += length;
	ssize_t sent = send(connection->fd, bytes, length, 0);
	if (sent != static_cast<ssize_t>(length)) [[unlikely]]
		send_the_rest(connection, bytes, length, sent);
}

// Waits until the server's host has acknowledged every byte sent, then ends
// the stream and gives the server its time after the end. Returns once
// every byte was acknowledged; a dead connection or a host that stopped
// answering ends the run.
void finish_connection(Connection *connection);

#endif
