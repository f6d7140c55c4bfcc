#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

#include "server_connection.hpp"

constexpr long long end_bound_ms = 30000;	// how long the end may go without progress
constexpr long first_look_ns = 50000;	// the first wait for acknowledgements
constexpr long last_look_ns = 200000000;	// the longest wait between looks
constexpr size_t discard_buffer_size = 4096;

// What the server has sent so far.
struct Incoming {
	bool bytes = false;
	bool closed = false;
};

static bool connection_intact(int fd);
static bool discard_incoming(int fd, Incoming *seen, long long *last_progress);
static bool wait_a_little(int fd, bool watch, long ns);
static long long now_ms();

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
	server.sin_port = htons(server_port);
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

// Shuts the sending side down, then waits until the kernel has no byte
// left unacknowledged. What the server sends is read and thrown away; once
// it has sent anything, the wait goes on until it closes, so that the
// process's end does not reset the connection and discard what the server's
// host has yet to deliver. Gives up after end_bound_ms without progress: a
// new acknowledgement, a byte from the server or its close. Returns true
// when every byte was acknowledged, false after writing a diagnostic.
bool finish_connection(int fd)
{
	if (shutdown(fd, SHUT_WR) < 0) {
		perror("marrowcaster: shutdown");
		return false;
	}
	Incoming seen;
	int last_unacknowledged = -1;
	long long last_progress = now_ms();
	long wait_ns = first_look_ns;
	for (;;) {
		// A reset or a timeout of the connection fails the stream sent on it.
		if (!connection_intact(fd) ||
		    (!seen.closed && !discard_incoming(fd, &seen, &last_progress))) {
			perror("marrowcaster: send");
			return false;
		}

		int unacknowledged;
		if (ioctl(fd, SIOCOUTQ, &unacknowledged) < 0) {
			perror("marrowcaster: ioctl");
			return false;
		}
		if (unacknowledged == 0 && (!seen.bytes || seen.closed))
			return true;
		if (unacknowledged != last_unacknowledged) {
			last_unacknowledged = unacknowledged;
			last_progress = now_ms();
		}

		if (now_ms() - last_progress >= end_bound_ms) {
			// The server talked and keeps the connection open; every
			// byte has reached its host.
			if (unacknowledged == 0)
				return true;
			fprintf(stderr, "marrowcaster: timed out with %d bytes unacknowledged\n",
			        unacknowledged);
			return false;
		}

		// Until the server closes, its bytes and its close end a wait early.
		if (!wait_a_little(fd, !seen.closed, wait_ns)) {
			perror("marrowcaster: poll");
			return false;
		}
		wait_ns = std::min(wait_ns * 2, last_look_ns);
	}
}

// Returns true unless the connection has failed; then errno tells why.
static bool connection_intact(int fd)
{
	int error = 0;
	socklen_t size = sizeof error;
	if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) < 0)
		return false;
	errno = error;
	return error == 0;
}

// Reads and drops whatever the server has sent, without waiting, and notes
// in seen whether there were bytes or a close, and when in last_progress.
// Returns false when the read fails; then errno tells why.
static bool discard_incoming(int fd, Incoming *seen, long long *last_progress)
{
	char scrap[discard_buffer_size];
	for (;;) {
		ssize_t got = recv(fd, scrap, sizeof scrap, MSG_DONTWAIT);
		if (got > 0) {
			seen->bytes = true;
			*last_progress = now_ms();
			continue;
		}
		if (got == 0) {
			seen->closed = true;
			*last_progress = now_ms();
			return true;
		}
		if (errno == EINTR)
			continue;
		return errno == EAGAIN || errno == EWOULDBLOCK;
	}
}

// Waits ns nanoseconds, or less when watch is set and fd becomes readable.
// Returns false when the wait itself fails.
static bool wait_a_little(int fd, bool watch, long ns)
{
	struct pollfd socket_in = {fd, POLLIN, 0};
	struct timespec timeout = {ns / 1000000000, ns % 1000000000};
	if (ppoll(watch ? &socket_in : nullptr, watch ? 1 : 0, &timeout, nullptr) < 0)
		return errno == EINTR;
	return true;
}

// The time in milliseconds on a clock that never jumps.
static long long now_ms()
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}
