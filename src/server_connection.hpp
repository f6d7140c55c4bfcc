#ifndef MARROWCASTER_SERVER_CONNECTION_HPP
#define MARROWCASTER_SERVER_CONNECTION_HPP

#include <cstdint>

constexpr std::uint16_t server_port = 7701;

// Resolves host (IPv4 only) and connects a TCP socket to server_port on its
// first address. Returns the descriptor, or -1 after writing the diagnostic.
int connect_to_server(const char *host);

// Ends the stream on fd and waits until the server's host has acknowledged
// every byte of it. Returns true when it has, false after writing the
// diagnostic of an error, a reset, or a wait that made no progress.
bool finish_connection(int fd);

#endif
