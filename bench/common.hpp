// Small helpers shared by the benchmark's programs.
#ifndef MARROWCASTER_BENCH_COMMON_HPP
#define MARROWCASTER_BENCH_COMMON_HPP

#include <sys/socket.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "../src/connection_rules.hpp"

constexpr uint16_t bench_port = server_port;	// marrowcaster's own

// Reads errno as it stands on entry, so call it right after the failure, before another library
// call can change it.
[[noreturn]] inline void die(const char *program, const char *what)
{
	fprintf(stderr, "%s: %s: %s\n", program, what, strerror(errno));
	exit(1);
}

inline std::string read_whole_file(const char *program, const char *path)
{
	std::ifstream file(path, std::ios::binary);
	if (!file)
		die(program, path);
	std::ostringstream bytes;
	// An empty file inserts no characters, which only sets the fail state of bytes: the result is
	// an empty string.
	bytes << file.rdbuf();
	return bytes.str();
}

// The IPv4 endpoint address:bench_port; exits unless address is loopback.
inline struct sockaddr_in loopback_endpoint(const char *program, const char *address)
{
	struct sockaddr_in endpoint;
	memset(&endpoint, 0, sizeof endpoint);
	endpoint.sin_family = AF_INET;
	endpoint.sin_port = htons(bench_port);
	if (inet_pton(AF_INET, address, &endpoint.sin_addr) != 1 ||
	    (ntohl(endpoint.sin_addr.s_addr) >> 24) != 127) {
		// Not die: inet_pton sets no errno for malformed text.
		fprintf(stderr, "%s: not a loopback address: %s\n", program, address);
		exit(2);
	}
	return endpoint;
}

#endif
