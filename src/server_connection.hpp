#ifndef MARROWCASTER_SERVER_CONNECTION_HPP
#define MARROWCASTER_SERVER_CONNECTION_HPP

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "connection_rules.hpp"

// Resolves host (IPv4 only) and connects a TCP socket to server_port on its
// first address; the socket is left non-blocking. Returns the descriptor,
// or -1 after writing the diagnostic.
int connect_to_server(const char *host);

// Waits until standard input has something for a read (bytes, its end or
// an error), watching the connection meanwhile: what the server sends is
// dropped, and the connection is given up on as the other waits do.
// Returns true when standard input is ready, false after writing the
// diagnostic of a connection that failed with bytes unacknowledged, of a
// host gone silent, or of a failed wait.
bool wait_for_input(Connection *connection);

// Writes the diagnostic of a send refused because the connection died: the
// error its looks found. Returns false, for the send that it stands for.
// Every chunk after the wait for input found the connection over meets it
// (the run may still end well at the end of the input, with none).
bool refuse_send(const Connection *connection);

// Goes on from a send of length bytes that took sent of them (or failed,
// -1) until all are sent. Returns false after writing the diagnostic of a
// failure.
bool send_the_rest(Connection *connection, const char *bytes, std::size_t length, ssize_t sent);

// The time in nanoseconds on a clock that never jumps.
std::int64_t now_ns();

// Sends all length bytes, reading and dropping what the server sends while
// there is no room. Returns true once the kernel has taken them all, false
// after writing the diagnostic of a failed send, of a server's host that
// stopped answering while the send waited, or of a connection already
// over. The send that goes through at once, nearly every one, is this one
// call, inline in the relay; the clock is read only when the looks know of
// no byte awaiting acknowledgement, where a silence would start afresh.
inline bool send_to_server(Connection *connection, const char *bytes, std::size_t length)
{
	if (connection->over) [[unlikely]]
		return refuse_send(connection);
	if (nothing_awaits(*connection)) [[unlikely]]
		connection->outstanding_since = now_ns();
	connection->handed_over += length;
	ssize_t sent = send(connection->fd, bytes, length, 0);
	return sent == static_cast<ssize_t>(length) ||
	       send_the_rest(connection, bytes, length, sent);
}

// Waits until the server's host has acknowledged every byte sent, then ends
// the stream. Returns true once every byte was acknowledged, false after
// writing the diagnostic of a dead connection or of a host that stopped
// answering.
bool finish_connection(Connection *connection);

#endif
