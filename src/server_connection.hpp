#ifndef MARROWCASTER_SERVER_CONNECTION_HPP
#define MARROWCASTER_SERVER_CONNECTION_HPP

#include <cstddef>
#include <cstdint>

constexpr std::uint16_t server_port = 7701;

// Resolves host (IPv4 only) and connects a TCP socket to server_port on its
// first address; the socket is left non-blocking. Returns the descriptor,
// or -1 after writing the diagnostic.
int connect_to_server(const char *host);

// Sends all length bytes on fd, reading and dropping what the server sends
// while there is no room. Returns true once the kernel has taken them all,
// false after writing the diagnostic of a failed send.
bool send_to_server(int fd, const char *bytes, std::size_t length);

// Ends the stream on fd and waits until the server's host has acknowledged
// every byte of it. Returns true when it has, false after writing the
// diagnostic of a dead connection or of a wait that made no progress.
bool finish_connection(int fd);

#endif
