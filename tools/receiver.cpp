// receiver: a server for trying marrowcaster out. Listens on marrowcaster's
// port (server_port) of a loopback address and prints each zero-terminated message it receives as
// one line, with backslash, control and non-ASCII bytes escaped (\\, \n, \r,
// \t, \xNN), so that the bytes on the wire can be read exactly.
//
// usage: receiver [-1] [address]    (-1: exit after the first connection)
// Without an address it picks a free one in 127.0.0.0/8 at random. Once it
// listens it says so on standard error: "receiver: listening on ADDRESS:PORT".
// Without -1 it serves one connection after another until it is stopped
// (Ctrl-C, or kill).

#include <sys/socket.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "../src/connection_rules.hpp"

constexpr uint16_t port = server_port;
constexpr int address_attempts = 1000;	// random addresses tried
constexpr char usage[] = "usage: receiver [-1] [ADDRESS]\n";
// The answer to --help, with the port for %u.
constexpr char help[] =
    "usage: receiver [-1] [ADDRESS]\n"
    "Listens on port %u of ADDRESS (a loopback IPv4 address; without one, a\n"
    "free one in 127.0.0.0/8) and prints each zero-terminated message that\n"
    "arrives as one line, escaped. -1: exit after the first connection; else\n"
    "it serves until it is stopped (Ctrl-C).\n";

static int listen_on(const char *address);
static int listen_anywhere(char *address, size_t size);
static void serve(int client);
static void print_byte(unsigned char byte);
[[noreturn]] static void fail(const char *what);

int main(int argc, char *argv[])
{
	bool once = false;
	int arg = 1;
	if (arg < argc && strcmp(argv[arg], "-1") == 0) {
		once = true;
		arg++;
	}
	const char *given = arg < argc ? argv[arg] : nullptr;
	if (given != nullptr && strcmp(given, "--help") == 0 && argc - arg == 1) {
		if (printf(help, static_cast<unsigned>(port)) < 0 || fflush(stdout) != 0)
			return 1;
		return 0;
	}
	// One address at most, and no option but -1 before it.
	if (argc - arg > 1 || (given != nullptr && given[0] == '-')) {
		fputs(usage, stderr);
		return 2;
	}
	char picked[INET_ADDRSTRLEN];
	const char *address = arg < argc ? argv[arg] : picked;
	int listener = arg < argc ? listen_on(address) : listen_anywhere(picked, sizeof picked);
	fprintf(stderr, "receiver: listening on %s:%d\n", address, port);

	for (;;) {
		int client = accept(listener, nullptr, nullptr);
		if (client < 0) {
			if (errno == EINTR || errno == ECONNABORTED)
				continue;
			fail("accept");
		}
		serve(client);
		close(client);
		if (once)
			return 0;
	}
}

// Returns a socket listening on address:port; exits on failure. Only
// loopback addresses are accepted: this is a local test peer.
static int listen_on(const char *address)
{
	struct sockaddr_in local;
	memset(&local, 0, sizeof local);
	local.sin_family = AF_INET;
	local.sin_port = htons(port);
	if (inet_pton(AF_INET, address, &local.sin_addr) != 1 ||
	    (ntohl(local.sin_addr.s_addr) >> 24) != 127) {
		fprintf(stderr, "receiver: not a loopback IPv4 address: %s\n", address);
		exit(2);
	}

	int fd = socket(AF_INET, SOCK_STREAM, 0);
	if (fd < 0)
		fail("socket");
	int on = 1;
	if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
		fail("setsockopt");
	if (bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local) < 0)
		fail("bind");
	if (listen(fd, 16) < 0)
		fail("listen");
	return fd;
}

// Returns a socket listening on port of an address in 127.0.0.0/8 that no
// one else holds, picked at random and written to address; exits when
// there is none.
static int listen_anywhere(char *address, size_t size)
{
	srandom(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
	for (int attempt = 0; attempt < address_attempts; attempt++) {
		unsigned a = 1 + static_cast<unsigned>(random()) % 254;
		unsigned b = 1 + static_cast<unsigned>(random()) % 254;
		unsigned c = 1 + static_cast<unsigned>(random()) % 254;
		snprintf(address, size, "127.%u.%u.%u", a, b, c);
		struct sockaddr_in local;
		memset(&local, 0, sizeof local);
		local.sin_family = AF_INET;
		local.sin_port = htons(port);
		inet_pton(AF_INET, address, &local.sin_addr);
		int fd = socket(AF_INET, SOCK_STREAM, 0);
		if (fd < 0)
			fail("socket");
		// Without SO_REUSEADDR, so that a bind fails wherever anyone is.
		if (bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local) == 0) {
			if (listen(fd, 16) < 0)
				fail("listen");
			return fd;
		}
		if (errno != EADDRINUSE)
			fail("bind");
		close(fd);
	}
	fputs("receiver: no free address in 127.0.0.0/8\n", stderr);
	exit(1);
}

// Prints the messages of one connection until the peer closes it.
static void serve(int client)
{
	unsigned char buffer[65536];
	bool inside_message = false;
	for (;;) {
		ssize_t got = recv(client, buffer, sizeof buffer, 0);
		if (got < 0) {
			if (errno == EINTR)
				continue;
			perror("receiver: recv");
			break;
		}
		if (got == 0)
			break;
		for (ssize_t i = 0; i < got; i++) {
			if (buffer[i] == '\0') {
				putchar('\n');
				inside_message = false;
			} else {
				print_byte(buffer[i]);
				inside_message = true;
			}
		}
		fflush(stdout);
	}
	if (inside_message) {
		putchar('\n');
		fflush(stdout);
		fputs("receiver: the connection ended inside a message\n", stderr);
	}
}

static void print_byte(unsigned char byte)
{
	switch (byte) {
	case '\\': fputs("\\\\", stdout); return;
	case '\n': fputs("\\n", stdout); return;
	case '\r': fputs("\\r", stdout); return;
	case '\t': fputs("\\t", stdout); return;
	default: break;
	}
	if (byte >= 0x20 && byte < 0x7f)
		putchar(byte);
	else
		printf("\\x%02x", byte);
}

[[noreturn]] static void fail(const char *what)
{
	fprintf(stderr, "receiver: %s: %s\n", what, strerror(errno));
	exit(1);
}
