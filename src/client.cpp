// marrowcaster: relays standard input to port 7701 of a host as
// zero-terminated messages of at most 256 bytes, one send each.

#include <cstdio>

#include "line_relay.hpp"
#include "server_connection.hpp"

#define USAGE "usage: marrowcaster host\n"

int main(int argc, char *argv[])
{
	if (argc != 2) {
		fwrite(USAGE, 1, sizeof USAGE - 1, stderr);
		return 1;
	}

	int fd = connect_to_server(argv[1]);
	if (fd < 0)
		return 1;

	// The connection closes as the process ends.
	if (!relay_lines(fd))
		return 1;
	return 0;
}
