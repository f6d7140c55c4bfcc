#ifndef MARROWCASTER_SERVER_CONNECTION_HPP
#define MARROWCASTER_SERVER_CONNECTION_HPP

#define SERVER_PORT 7701

// Resolves host (IPv4 only) and connects a TCP socket to SERVER_PORT on its
// first address. Returns the descriptor, or -1 after writing the diagnostic.
int connect_to_server(const char *host);

#endif
