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

constexpr std::size_t discard_buffer_size = 65536;
constexpr std::uint8_t tcp_state_closed = 7;	// TCP_CLOSE in the kernel's numbering

Connection connection;

static bool wait_for_room(int fd);
static int discard_incoming(int fd, Reading *reading);
static bool wait_for_acknowledgement(int fd);
static bool wait_for_server(int fd);
static bool look(int fd);
static bool read_counters(int fd, Reading *reading);
static bool still_going(int fd);
static void give_up(int fd);
static struct timespec duration(std::int64_t ns);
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
		} else if (errno == EAGAIN || errno == EWOULDBLOCK) {
			if (!wait_for_room(fd))
				return false;
		} else if (errno != EINTR) {
			perror("marrowcaster: send");
			return false;
		}
		sent = send(fd, bytes, length, 0);
	}
}

// Waits until fd may take more bytes, reading and dropping what the server
// sends meanwhile, and looks at the connection at least every longest_look_ns.
// Returns false after writing the diagnostic of a connection that failed or
// whose host has gone silent.
static bool wait_for_room(int fd)
{
	for (;;) {
		// Once the server has ended its stream there is nothing more to
		// read, and its socket would stay readable for ever.
		short events = connection.closed ? POLLOUT : POLLOUT | POLLIN;
		struct pollfd server = {fd, events, 0};
		int ready = poll(&server, 1, static_cast<int>(longest_look_ns / 1'000'000));
		if (ready < 0 && errno != EINTR) {
			perror("marrowcaster: poll");
			return false;
		}
		if (ready > 0 && (server.revents & POLLIN) != 0) {
			Reading incoming;
			int error = discard_incoming(fd, &incoming);
			if (error != 0) {
				errno = error;
				perror("marrowcaster: send");
				return false;
			}
			connection = after_incoming(connection, incoming);
		}
		// Errors and hang-ups show in the send that follows.
		if (ready > 0 && (server.revents & ~POLLIN) != 0)
			return true;
		if (!room_look_due(connection, now_ns()))
			continue;
		if (!look(fd)) {
			perror("marrowcaster: getsockopt");
			return false;
		}
		if (!still_going(fd))
			return false;
	}
}

// Waits with standard input and fd in one ppoll. While bytes await their
// acknowledgement it looks at the connection at least once a second, and
// at once whenever the socket shows something; once all are acknowledged
// it waits without a timeout. A server that ends its stream may read on:
// its socket, readable for ever then, is watched only for errors. A
// connection over with every byte acknowledged leaves the wait (poll
// would report it for ever), and connection.over refuses what follows.
bool wait_for_input(int fd)
{
	for (;;) {
		std::int64_t now = now_ns();
		bool timed = !data_acknowledged(connection);
		connection.look_due = input_look_due(connection, now);
		std::int64_t look_at = input_look_at(connection, now);
		struct timespec timeout = duration(look_at - now);
		struct pollfd watched[2] = {
		    {STDIN_FILENO, POLLIN, 0},
		    {connection.dead ? -1 : fd, static_cast<short>(connection.closed ? 0 : POLLIN), 0},
		};
		if (ppoll(watched, 2, timed ? &timeout : nullptr, nullptr) < 0) {
			if (errno == EINTR)
				continue;
			perror("marrowcaster: poll");
			return false;
		}
		if (watched[1].revents != 0 || (timed && now_ns() >= look_at)) {
			if (!look(fd)) {
				perror("marrowcaster: getsockopt");
				return false;
			}
			if (!still_going(fd))
				return false;
			connection.look_due = input_look_due_after_look(connection);
			connection.over = connection.dead;
		}
		if (watched[0].revents != 0)
			return true;
	}
}

bool refuse_send()
{
	errno = connection.error;
	perror("marrowcaster: send");
	return false;
}

// Reads and drops whatever the server has sent, without waiting, and notes
// in reading whether it talked or ended its stream. Returns 0, or the
// error of a read that failed (a reset, a timeout).
static int discard_incoming(int fd, Reading *reading)
{
	static char scrap[discard_buffer_size];
	for (;;) {
		ssize_t got = recv(fd, scrap, sizeof scrap, MSG_DONTWAIT);
		if (got > 0) {
			reading->talked = true;
			continue;
		}
		if (got == 0) {
			reading->closed = true;
			return 0;
		}
		if (errno == EINTR)
			continue;
		return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : errno;
	}
}

// Waits until the server's host has acknowledged every data byte, and only
// then ends the stream: a server that resets once it reads the end can then
// not reset the connection under an acknowledgement still on its way. Then
// a server that said nothing is given a short grace to acknowledge the end
// or to say something late, and one that talked is given close_bound_ns to
// close, so that our close does not reset the connection under what its
// host has yet to deliver. Returns true when every byte was acknowledged,
// false after writing a diagnostic.
bool finish_connection(int fd)
{
	if (!wait_for_acknowledgement(fd))
		return false;
	if (shutdown(fd, SHUT_WR) < 0) {
		// A connection that is over refuses it; every byte had arrived.
		if (errno == ENOTCONN)
			return true;
		perror("marrowcaster: shutdown");
		return false;
	}
	connection.fin_queued = true;
	return wait_for_server(fd);
}

// Looks at the connection, more rarely as the wait grows, until every data
// byte is acknowledged. Returns true then, false after writing the
// diagnostic of a connection that died first or whose host went silent.
static bool wait_for_acknowledgement(int fd)
{
	std::int64_t start = now_ns();
	for (;;) {
		if (!look(fd)) {
			perror("marrowcaster: getsockopt");
			return false;
		}
		if (data_acknowledged(connection))
			return true;
		if (!still_going(fd))
			return false;
		if (!wait_a_little(fd, acknowledgement_gap(connection, connection.looked_at - start))) {
			perror("marrowcaster: poll");
			return false;
		}
	}
}

// Once the end of the stream is sent, waits as time_left_after_end says.
// Returns true, or false after writing the diagnostic of a failed call.
static bool wait_for_server(int fd)
{
	std::int64_t start = now_ns();
	for (;;) {
		if (!look(fd)) {
			perror("marrowcaster: getsockopt");
			return false;
		}
		std::int64_t gap = end_gap(connection, start);
		if (gap <= 0)
			return true;
		if (!wait_a_little(fd, gap)) {
			perror("marrowcaster: poll");
			return false;
		}
	}
}

// Takes in what the server sent and what the kernel knows of the
// connection; the rules make of it the connection's new state. Returns
// false when the kernel cannot be asked; then errno tells why.
static bool look(int fd)
{
	// A look is as old as its start: what it reads is at least that fresh,
	// and a wait of a given time has passed before it reads anything.
	Reading reading;
	reading.at = now_ns();
	// A reset or a timeout shows in the read; the counters decide what it
	// means.
	if (!connection.closed && !connection.dead)
		reading.error = discard_incoming(fd, &reading);
	if (!read_counters(fd, &reading))
		return false;
	connection = after_look(connection, reading);
	return true;
}

// Reads the connection's state, acknowledged bytes and round trip from
// TCP_INFO, and whether the server's host answers.
//
// tcpi_bytes_acked is the kernel's tp->bytes_acked, which grows by every
// advance of snd_una: its SYN counts 1 when the handshake completes, then
// each data byte, then its FIN. That is how Linux has counted since 4.1
// (tcp_snd_una_update); the tests check it on the running kernel. A kernel
// whose tcp_info ends before the field is asked for its send queue instead
// (SIOCOUTQ: bytes not yet acknowledged, the FIN among them).
//
// The host answers unless the kernel is repeating something to it that it
// has not answered: tcpi_retransmits is icsk_retransmits, which
// tcp_retransmit_timer counts up at each retransmission after a timeout
// and tcp_ack zeroes once an acknowledgement advances snd_una; tcpi_probes
// is icsk_probes_out, which tcp_send_probe0 (from tcp_probe_timer) counts
// up at each zero-window probe and tcp_ack zeroes at every acknowledgement
// it accepts, the answer to a probe among them. A closed window that the
// host keeps answering for is therefore an answering host. Both fields sit
// in the first four bytes that every tcp_info has.
//
// A closed connection always has its error, unless a read took it (then
// reading already holds it); the reset is the one way it can have closed
// early otherwise.
//
// Returns false when a call fails; then errno tells why.
static bool read_counters(int fd, Reading *reading)
{
	struct tcp_info info;
	memset(&info, 0, sizeof info);
	socklen_t length = sizeof info;
	if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) < 0)
		return false;
	auto has = [length](std::size_t offset, std::size_t size) {
		return offset + size <= length;
	};

	if (has(offsetof(tcp_info, tcpi_bytes_acked), sizeof info.tcpi_bytes_acked)) {
		reading->acknowledged = info.tcpi_bytes_acked;
	} else {
		int queued;
		if (ioctl(fd, SIOCOUTQ, &queued) < 0)
			return false;
		reading->acknowledged = acknowledged_by_queue(connection, static_cast<std::uint64_t>(queued));
	}
	reading->rtt_ns = static_cast<std::int64_t>(info.tcpi_rtt) * 1000;
	reading->repeating = info.tcpi_retransmits != 0 || info.tcpi_probes != 0;

	if (info.tcpi_state == tcp_state_closed && !connection.dead && reading->error == 0) {
		int error = 0;
		socklen_t size = sizeof error;
		if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) < 0)
			return false;
		reading->error = error != 0 ? error : ECONNRESET;
	}
	return true;
}

// Acts on the rules' judgement of the last look. Returns true while the
// run may go on, false after writing the diagnostic of a connection that
// died with bytes unacknowledged, or after giving up on a host gone silent.
static bool still_going(int fd)
{
	switch (judge(connection)) {
	case Verdict::dead:
		return refuse_send();
	case Verdict::silent:
		give_up(fd);
		return false;
	case Verdict::going:
		break;
	}
	return true;
}

// Resets the connection, so that the server sees the stream cut off and
// nothing queued reaches it after our failure, and says how much of the
// stream was never acknowledged. Failures of the reset itself have nowhere
// to go: the diagnostic is the run's.
static void give_up(int fd)
{
	struct linger abort_on_close = {1, 0};
	setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
	close(fd);
	fprintf(stderr, "marrowcaster: timed out with %llu bytes unacknowledged\n",
	        static_cast<unsigned long long>(unacknowledged(connection)));
}

// ns nanoseconds as a timeout for ppoll; none less than zero.
static struct timespec duration(std::int64_t ns)
{
	ns = std::max<std::int64_t>(ns, 0);
	return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// Waits gap_ns nanoseconds, or less when the server sends bytes or closes.
// Returns false when the wait itself fails.
static bool wait_a_little(int fd, std::int64_t gap_ns)
{
	struct timespec timeout = duration(gap_ns);
	bool watch = !connection.closed && !connection.dead;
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
