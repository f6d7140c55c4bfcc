#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "server_connection.hpp"

// How long the end may go without our stream moving, and how long a server
// that has talked is given to close once it has everything.
constexpr std::int64_t end_bound_ns = 30'000'000'000;
// The least wait, once every byte is acknowledged, for the acknowledgement
// of the end of the stream or for a late greeting.
constexpr std::int64_t least_grace_ns = 2'000'000;
constexpr std::int64_t least_look_ns = 20'000;	// never closer than this
constexpr std::int64_t longest_look_ns = 100'000'000;
constexpr std::size_t discard_buffer_size = 65536;
constexpr std::uint8_t tcp_state_closed = 7;	// TCP_CLOSE in the kernel's numbering

std::uint64_t bytes_handed_over = 0;

// What the connection has shown: the server's bytes and close, while a
// send waits and at the end, and the kernel's account of it at the end.
// A run has one connection.
struct Shown {
	bool fin_queued = false;	// the end of the stream is queued behind the bytes
	// Sequence space acknowledged by the server's host: the SYN, the data,
	// then the FIN, one each.
	std::uint64_t acknowledged = 0;
	std::uint32_t window = 0;	// what the server's host last advertised
	std::int64_t rtt_ns = 0;	// smoothed round trip
	bool talked = false;	// the server has sent bytes
	bool closed = false;	// the server has ended its stream
	bool dead = false;	// TCP has given the connection up
	int error = 0;	// why, once it is dead
};
static Shown shown;

static bool wait_for_room(int fd);
static bool discard_incoming(int fd);
static bool look(int fd, bool *moved);
static bool read_counters(int fd, bool *moved);
static bool data_acknowledged();
static std::int64_t time_left_after_acknowledgement();
static void abort_connection(int fd);
static std::int64_t look_gap(std::int64_t waited_ns);
static bool wait_a_little(int fd, std::int64_t gap_ns);
static std::int64_t now_ns();

// Resolves host with the system resolver and connects to the first IPv4
// address it gives, once. Returns the connected descriptor, or -1 after
// writing one diagnostic; no descriptor is left open on failure.
int connect_to_server(const char *host)
{
	struct hostent *entry = gethostbyname(host);
	// A lookup that failed for another reason than the name's absence says
	// why: the name may well exist. (The C library answers an empty name
	// with NO_RECOVERY without asking anyone; no such name can exist.)
	if (entry == nullptr && h_errno != HOST_NOT_FOUND && h_errno != NO_DATA &&
	    host[0] != '\0') {
		if (h_errno == NETDB_INTERNAL)
			fprintf(stderr, "marrowcaster: %s: %s\n", host, strerror(errno));
		else
			fprintf(stderr, "marrowcaster: %s: %s\n", host, hstrerror(h_errno));
		return -1;
	}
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
	// Non-blocking, so that a send that must wait can read the server
	// meanwhile: a server blocked writing to us then never blocks us.
	int flags = fcntl(fd, F_GETFL);
	if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
		perror("marrowcaster: fcntl");
		close(fd);
		return -1;
	}
	return fd;
}

// Completes short sends and retries interrupted ones; a send that finds no
// room waits for it.
bool send_the_rest(int fd, const char *bytes, std::size_t length, ssize_t sent)
{
	for (;;) {
		if (sent >= 0) {
			bytes += sent;
			length -= static_cast<std::size_t>(sent);
			if (length == 0)
				return true;
		} else if (errno != EINTR &&
		           ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_for_room(fd))) {
			perror("marrowcaster: send");
			return false;
		}
		sent = send(fd, bytes, length, 0);
	}
}

// Waits until fd may take more bytes, reading and dropping what the server
// sends meanwhile. Returns false when the connection fails while it waits;
// then errno tells why.
static bool wait_for_room(int fd)
{
	// Once the server has ended its stream there is nothing more to read,
	// and its socket would stay readable for ever.
	short events = shown.closed ? POLLOUT : POLLOUT | POLLIN;
	struct pollfd server = {fd, events, 0};
	if (poll(&server, 1, -1) < 0)
		return errno == EINTR;
	// Errors and hang-ups show in the send that follows.
	return (server.revents & POLLIN) == 0 || discard_incoming(fd);
}

// Reads and drops whatever the server has sent, without waiting, and notes
// whether it talked or ended its stream. Returns false when the read fails;
// then errno tells why.
static bool discard_incoming(int fd)
{
	static char scrap[discard_buffer_size];
	for (;;) {
		ssize_t got = recv(fd, scrap, sizeof scrap, MSG_DONTWAIT);
		if (got > 0) {
			shown.talked = true;
			continue;
		}
		if (got == 0) {
			shown.closed = true;
			return true;
		}
		if (errno == EINTR)
			continue;
		return errno == EAGAIN || errno == EWOULDBLOCK;
	}
}

// Ends the stream and waits until the server's host has acknowledged every
// data byte of it. Then a server that said nothing is given a short grace
// to acknowledge the end of the stream or to say something late, and one
// that talked is given the bound to close, so that our close does not
// reset the connection under what its host has yet to deliver. Gives up,
// aborting the connection, after end_bound_ns in which the stream did not
// move. Returns true when every byte was acknowledged, false after writing
// a diagnostic.
bool finish_connection(int fd)
{
	// A connection that is already dead refuses the shutdown; the looks
	// below find out how it ended.
	if (shutdown(fd, SHUT_WR) == 0)
		shown.fin_queued = true;
	else if (errno != ENOTCONN) {
		perror("marrowcaster: shutdown");
		return false;
	}

	std::int64_t start = now_ns();
	std::int64_t last_look = start;
	std::int64_t moved_at = start;
	std::int64_t acknowledged_at = -1;
	for (;;) {
		bool moved = false;
		if (!look(fd, &moved)) {
			perror("marrowcaster: getsockopt");
			return false;
		}
		std::int64_t now = now_ns();
		if (moved)
			moved_at = now;
		std::int64_t deadline;
		if (data_acknowledged()) {
			// It came after the last look at the earliest.
			if (acknowledged_at < 0)
				acknowledged_at = last_look;
			deadline = acknowledged_at + time_left_after_acknowledgement();
			if (now >= deadline)
				return true;
		} else if (shown.dead) {
			errno = shown.error;
			perror("marrowcaster: send");
			return false;
		} else {
			deadline = moved_at + end_bound_ns;
			if (now >= deadline) {
				// Nothing more may reach the server once failure is reported.
				abort_connection(fd);
				fprintf(stderr, "marrowcaster: timed out with %llu bytes unacknowledged\n",
				        static_cast<unsigned long long>(bytes_handed_over + 1 -
				                                        shown.acknowledged));
				return false;
			}
		}
		if (!wait_a_little(fd, std::min(look_gap(now - start), deadline - now))) {
			perror("marrowcaster: poll");
			return false;
		}
		last_look = now;
	}
}

// Takes in what the server sent and what the kernel knows of the
// connection; moved tells whether our stream advanced. Returns false when
// the kernel cannot be asked; then errno tells why.
static bool look(int fd, bool *moved)
{
	if (!shown.closed && !shown.dead && !discard_incoming(fd)) {
		// A reset or a timeout; the counters below decide what it means.
		shown.dead = true;
		shown.error = errno;
	}
	return read_counters(fd, moved);
}

// Reads the connection's state, acknowledged bytes, window and round trip
// from TCP_INFO. tcpi_bytes_acked is the kernel's tp->bytes_acked, which
// grows by every advance of snd_una: its SYN counts 1 when the handshake
// completes, then each data byte, then its FIN. That is how Linux has
// counted since 4.1 (tcp_snd_una_update); the tests check it on the running
// kernel. A kernel whose tcp_info ends before the field is asked for its
// send queue instead (SIOCOUTQ: bytes not yet acknowledged, the FIN among
// them). Returns false when a call fails; then errno tells why.
static bool read_counters(int fd, bool *moved)
{
	struct tcp_info info;
	memset(&info, 0, sizeof info);
	socklen_t length = sizeof info;
	if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) < 0)
		return false;
	auto has = [length](std::size_t offset, std::size_t size) {
		return offset + size <= length;
	};

	std::uint64_t acknowledged;
	if (has(offsetof(tcp_info, tcpi_bytes_acked), sizeof info.tcpi_bytes_acked)) {
		acknowledged = info.tcpi_bytes_acked;
	} else {
		int unacknowledged;
		if (ioctl(fd, SIOCOUTQ, &unacknowledged) < 0)
			return false;
		acknowledged = 1 + bytes_handed_over + (shown.fin_queued ? 1 : 0) -
		               static_cast<std::uint64_t>(unacknowledged);
	}
	if (acknowledged > shown.acknowledged) {
		shown.acknowledged = acknowledged;
		*moved = true;
	}
	// The server's host opening its window is the server reading.
	if (has(offsetof(tcp_info, tcpi_snd_wnd), sizeof info.tcpi_snd_wnd) &&
	    info.tcpi_snd_wnd != shown.window) {
		shown.window = info.tcpi_snd_wnd;
		*moved = true;
	}
	shown.rtt_ns = static_cast<std::int64_t>(info.tcpi_rtt) * 1000;

	if (info.tcpi_state == tcp_state_closed && !shown.dead) {
		shown.dead = true;
		int error = 0;
		socklen_t size = sizeof error;
		if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) < 0)
			return false;
		// A closed connection always has its error, unless a read took
		// it; the reset is then the one way it can have closed early.
		shown.error = error != 0 ? error : ECONNRESET;
	}
	return true;
}

// True when the server's host has acknowledged the SYN and every data byte.
static bool data_acknowledged()
{
	return shown.acknowledged >= 1 + bytes_handed_over;
}

// How long to wait on once every data byte is acknowledged: nothing for a
// connection that is over or a server that has closed, the bound for a
// server that talked, else a grace for the acknowledgement of the FIN.
static std::int64_t time_left_after_acknowledgement()
{
	if (shown.dead || shown.closed)
		return 0;
	if (shown.talked)
		return end_bound_ns;
	// Linux delays the acknowledgement of a FIN from a peer that stays
	// silent; the kernel delivers it after our exit all the same.
	if (shown.fin_queued && shown.acknowledged >= 2 + bytes_handed_over)
		return 0;
	return std::max(least_grace_ns, shown.rtt_ns / 4);
}

// Resets the connection, so that the server sees the stream cut off and
// nothing queued reaches it after our failure. Failures of its own have
// nowhere to go: the diagnostic that follows is the run's.
static void abort_connection(int fd)
{
	struct linger abort_on_close = {1, 0};
	setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
	close(fd);
}

// The pause before the next look: an eighth of the time waited so far,
// at least a sixteenth of the round trip and least_look_ns, at most
// longest_look_ns.
static std::int64_t look_gap(std::int64_t waited_ns)
{
	std::int64_t gap = std::max({waited_ns / 8, shown.rtt_ns / 16, least_look_ns});
	return std::min(gap, longest_look_ns);
}

// Waits gap_ns nanoseconds, or less when the server sends bytes or closes.
// Returns false when the wait itself fails.
static bool wait_a_little(int fd, std::int64_t gap_ns)
{
	gap_ns = std::max<std::int64_t>(gap_ns, 0);
	struct timespec timeout = {static_cast<time_t>(gap_ns / 1'000'000'000),
	                           static_cast<long>(gap_ns % 1'000'000'000)};
	bool watch = !shown.closed && !shown.dead;
	struct pollfd server = {fd, POLLIN, 0};
	if (ppoll(watch ? &server : nullptr, watch ? 1 : 0, &timeout, nullptr) < 0)
		return errno == EINTR;
	return true;
}

// The time in nanoseconds on a clock that never jumps.
static std::int64_t now_ns()
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}
