// floor: the limit of marrowcaster's design. Frames INPUT in memory first,
// then connects to marrowcaster's port of ADDRESS and sends each message
// with one send: the same messages as marrowcaster, with no reading or
// framing left to do.
//
// usage: floor ADDRESS INPUT     floor --wire INPUT (writes the stream out)
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "../tests/wire_model.hpp"
#include "common.hpp"

int main(int argc, char *argv[])
{
	if (argc != 3) {
		fputs("usage: floor address input | floor --wire input\n", stderr);
		return 2;
	}
	std::string wire = expected_wire(read_whole_file("floor", argv[2]));
	if (strcmp(argv[1], "--wire") == 0) {
		if (fwrite(wire.data(), 1, wire.size(), stdout) != wire.size() ||
		    fflush(stdout) != 0)
			die("floor", "write");
		return 0;
	}

	std::vector<size_t> ends;	// one past each message's zero byte
	for (size_t at = 0; at < wire.size(); at++)
		if (wire[at] == '\0')
			ends.push_back(at + 1);

	struct sockaddr_in server = loopback_endpoint("floor", argv[1]);
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	if (fd < 0)
		die("floor", "socket");
	if (connect(fd, reinterpret_cast<struct sockaddr *>(&server), sizeof server) < 0)
		die("floor", "connect");
	size_t start = 0;
	for (size_t end : ends) {
		ssize_t sent = send(fd, wire.data() + start, end - start, 0);
		if (sent != static_cast<ssize_t>(end - start))
			die("floor", "send");
		start = end;
	}
	return 0;
}
