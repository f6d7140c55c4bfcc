// sink: the benchmark's receiver. Listens on marrowcaster's port of ADDRESS
// and, for each connection in turn, checks the stream against the wire
// format's model of INPUT and prints one line: "ok BYTES SECONDS" (from
// accept to the end of the stream) or "mismatch at BYTE ...". Prints
// "ready" once listening.
//
// usage: sink ADDRESS INPUT
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "../tests/wire_model.hpp"
#include "common.hpp"

static void check_connection(int connection, const std::string &expected);

int main(int argc, char *argv[])
{
	if (argc != 3) {
		fputs("usage: sink address input\n", stderr);
		return 2;
	}
	struct sockaddr_in local = loopback_endpoint("sink", argv[1]);
	std::string expected = expected_wire(read_whole_file("sink", argv[2]));

	int listener = socket(AF_INET, SOCK_STREAM, 0);
	if (listener < 0)
		die("sink", "socket");
	int on = 1;
	if (setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
		die("sink", "setsockopt");
	if (bind(listener, reinterpret_cast<struct sockaddr *>(&local), sizeof local) < 0)
		die("sink", "bind");
	if (listen(listener, 4) < 0)
		die("sink", "listen");
	printf("ready\n");
	fflush(stdout);

	for (;;) {
		int connection = accept(listener, nullptr, nullptr);
		if (connection < 0)
			die("sink", "accept");
		check_connection(connection, expected);
		close(connection);
	}
}

// Reads the connection to its end, comparing as it goes; prints the verdict.
static void check_connection(int connection, const std::string &expected)
{
	auto start = std::chrono::steady_clock::now();
	static char buffer[1 << 20];
	size_t offset = 0;
	size_t mismatch = std::string::npos;
	for (;;) {
		ssize_t got = recv(connection, buffer, sizeof buffer, 0);
		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0)
			die("sink", "recv");
		if (got == 0)
			break;
		size_t size = static_cast<size_t>(got);
		if (mismatch == std::string::npos) {
			size_t common = offset < expected.size()
			                    ? std::min(size, expected.size() - offset)
			                    : 0;
			if (common < size || expected.compare(offset, common, buffer, common) != 0) {
				mismatch = offset;
				while (mismatch < offset + common &&
				       buffer[mismatch - offset] == expected[mismatch])
					mismatch++;
			}
		}
		offset += size;
	}
	double seconds = std::chrono::duration<double>(
	                     std::chrono::steady_clock::now() - start).count();
	if (mismatch == std::string::npos && offset == expected.size())
		printf("ok %zu %.6f\n", offset, seconds);
	else
		printf("mismatch at byte %zu: received %zu bytes, expected %zu\n",
		       mismatch == std::string::npos ? offset : mismatch, offset,
		       expected.size());
	fflush(stdout);
}
