#include <sys/socket.h>

#include <netdb.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "server_connection.hpp"

// Resolves host with the system resolver and connects to the first IPv4
// address it gives, once. Returns the connected descriptor, or -1 after
// writing one diagnostic; no descriptor is left open on failure.
int connect_to_server(const char *host)
{
	struct hostent *entry = gethostbyname(host);
	// An entry without a 4-byte first address cannot fill sin_addr; it is
	// reported like a name that does not resolve.
	if (entry == nullptr || entry->h_length != sizeof(in_addr) ||
	    entry->h_addr_list[0] == nullptr) {
		fprintf(stderr, "marrowcaster: unknown host: %s\n", host);
		return -1;
	}

	struct sockaddr_in server;
	memset(&server, 0, sizeof server);
	server.sin_family = AF_INET;
	server.sin_port = htons(SERVER_PORT);
	memmove(&server.sin_addr, entry->h_addr_list[0], sizeof server.sin_addr);

	int fd = socket(AF_INET, SOCK_STREAM, 0);
	if (fd < 0) {
		perror("marrowcaster: socket");
		return -1;
	}
	if (connect(fd, reinterpret_cast<struct sockaddr *>(&server),
	            sizeof server) < 0) {
		perror("marrowcaster: connect");
		close(fd);
		return -1;
	}
	return fd;
}
