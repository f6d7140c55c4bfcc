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

// How long the server's host may leave what the kernel repeated to it
// unanswered before the connection is given up, and how long a server that
// has talked is given to close once it has everything.
constexpr std::int64_t silence_bound_ns = 30'000'000'000;
constexpr std::int64_t close_bound_ns = 30'000'000'000;
// The least wait, once the end of the stream is sent, for its
// acknowledgement or for a late greeting.
constexpr std::int64_t least_grace_ns = 2'000'000;
constexpr std::int64_t least_look_ns = 20'000;	// never closer than this
// The longest between two looks at the connection, in a send that waits
// for room as at the end.
constexpr std::int64_t longest_look_ns = 1'000'000'000;
constexpr std::size_t discard_buffer_size = 65536;
constexpr std::uint8_t tcp_state_closed = 7;	// TCP_CLOSE in the kernel's numbering

std::uint64_t bytes_handed_over = 0;
bool connection_over = false;

// What the connection has shown: the server's bytes and close, and the
// kernel's account of it, as the last look found them. A run has one
// connection.
struct Shown {
	bool fin_queued = false;	// the end of the stream is queued behind the bytes
	// Sequence space acknowledged by the server's host: the SYN, the data,
	// then the FIN, one each.
	std::uint64_t acknowledged = 0;
	std::int64_t rtt_ns = 0;	// smoothed round trip
	bool talked = false;	// the server has sent bytes
	bool closed = false;	// the server has ended its stream
	bool dead = false;	// TCP has given the connection up
	int error = 0;	// why, once it is dead
	std::int64_t looked_at = 0;	// when the last look was
	// When a look first found something that the kernel repeated still
	// unanswered by the server's host, or -1 while the host answers.
	std::int64_t unanswered_since = -1;
	// When the wait for input looks next, while bytes await their
	// acknowledgement; -1 until a wait finds some waiting.
	std::int64_t look_due = -1;
};
static Shown shown;

static bool wait_for_room(int fd);
static bool discard_incoming(int fd);
static bool wait_for_acknowledgement(int fd);
static bool wait_for_server(int fd);
static bool look(int fd);
static bool read_counters(int fd, bool *answering);
static bool still_going(int fd);
static bool gone_silent();
static void give_up(int fd);
static bool data_acknowledged();
static std::int64_t time_left_after_end();
static std::int64_t look_gap(std::int64_t waited_ns);
static std::int64_t next_look_of_input_wait(std::int64_t now);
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
		short events = shown.closed ? POLLOUT : POLLOUT | POLLIN;
		struct pollfd server = {fd, events, 0};
		int ready = poll(&server, 1, static_cast<int>(longest_look_ns / 1'000'000));
		if (ready < 0 && errno != EINTR) {
			perror("marrowcaster: poll");
			return false;
		}
		if (ready > 0 && (server.revents & POLLIN) != 0 && !discard_incoming(fd)) {
			perror("marrowcaster: send");
			return false;
		}
		// Errors and hang-ups show in the send that follows.
		if (ready > 0 && (server.revents & ~POLLIN) != 0)
			return true;
		if (now_ns() - shown.looked_at < longest_look_ns)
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
// would report it for ever), and connection_over refuses what follows.
bool wait_for_input(int fd)
{
	for (;;) {
		std::int64_t now = now_ns();
		bool timed = !data_acknowledged();
		if (timed && shown.look_due < 0)
			shown.look_due = now + longest_look_ns;
		struct timespec timeout = duration(next_look_of_input_wait(now) - now);
		struct pollfd watched[2] = {
		    {STDIN_FILENO, POLLIN, 0},
		    {shown.dead ? -1 : fd, static_cast<short>(shown.closed ? 0 : POLLIN), 0},
		};
		if (ppoll(watched, 2, timed ? &timeout : nullptr, nullptr) < 0) {
			if (errno == EINTR)
				continue;
			perror("marrowcaster: poll");
			return false;
		}
		if (watched[1].revents != 0 || (timed && now_ns() >= next_look_of_input_wait(now))) {
			if (!look(fd)) {
				perror("marrowcaster: getsockopt");
				return false;
			}
			if (!still_going(fd))
				return false;
			shown.look_due = data_acknowledged() ? -1 : shown.looked_at + longest_look_ns;
			connection_over = shown.dead;
		}
		if (watched[0].revents != 0)
			return true;
	}
}

bool refuse_send()
{
	errno = shown.error;
	perror("marrowcaster: send");
	return false;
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
	shown.fin_queued = true;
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
		if (data_acknowledged())
			return true;
		if (!still_going(fd))
			return false;
		std::int64_t gap = look_gap(shown.looked_at - start);
		if (shown.unanswered_since >= 0)
			gap = std::min(gap, shown.unanswered_since + silence_bound_ns - shown.looked_at);
		if (!wait_a_little(fd, gap)) {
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
		std::int64_t left = start + time_left_after_end() - shown.looked_at;
		if (left <= 0)
			return true;
		if (!wait_a_little(fd, std::min(look_gap(shown.looked_at - start), left))) {
			perror("marrowcaster: poll");
			return false;
		}
	}
}

// Takes in what the server sent and what the kernel knows of the
// connection, and notes when its host stopped answering. Returns false when
// the kernel cannot be asked; then errno tells why.
static bool look(int fd)
{
	if (!shown.closed && !shown.dead && !discard_incoming(fd)) {
		// A reset or a timeout; the counters below decide what it means.
		shown.dead = true;
		shown.error = errno;
	}
	std::uint64_t acknowledged_before = shown.acknowledged;
	bool answering = true;
	if (!read_counters(fd, &answering))
		return false;
	shown.looked_at = now_ns();
	// An acknowledgement since the last look was an answer too: the host
	// has not been silent since then, whatever the kernel repeats now.
	if (answering)
		shown.unanswered_since = -1;
	else if (shown.unanswered_since < 0 || shown.acknowledged > acknowledged_before)
		shown.unanswered_since = shown.looked_at;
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
// Returns false when a call fails; then errno tells why.
static bool read_counters(int fd, bool *answering)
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
	shown.acknowledged = std::max(shown.acknowledged, acknowledged);
	shown.rtt_ns = static_cast<std::int64_t>(info.tcpi_rtt) * 1000;
	*answering = info.tcpi_retransmits == 0 && info.tcpi_probes == 0;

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

// Judges what the last look found. Returns true while the run may go on,
// false after writing the diagnostic of a connection that died with bytes
// unacknowledged, or after giving up on a host gone silent.
static bool still_going(int fd)
{
	if (shown.dead && !data_acknowledged()) {
		errno = shown.error;
		perror("marrowcaster: send");
		return false;
	}
	if (gone_silent()) {
		give_up(fd);
		return false;
	}
	return true;
}

// True once the looks have found the server's host not answering for
// silence_bound_ns on end.
static bool gone_silent()
{
	return shown.unanswered_since >= 0 &&
	       shown.looked_at - shown.unanswered_since >= silence_bound_ns;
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
	        static_cast<unsigned long long>(1 + bytes_handed_over - shown.acknowledged));
}

// True when the server's host has acknowledged the SYN and every data byte.
static bool data_acknowledged()
{
	return shown.acknowledged >= 1 + bytes_handed_over;
}

// How long to wait once the end of the stream is sent: nothing for a
// connection that is over, a server that has closed or a FIN already
// acknowledged; close_bound_ns for a server that talked; else a grace for
// the FIN's acknowledgement or a late greeting.
static std::int64_t time_left_after_end()
{
	if (shown.dead || shown.closed)
		return 0;
	if (shown.talked)
		return close_bound_ns;
	// Linux delays the acknowledgement of a FIN from a peer that stays
	// silent; the kernel delivers it after our exit all the same.
	if (shown.acknowledged >= 2 + bytes_handed_over)
		return 0;
	return std::max(least_grace_ns, shown.rtt_ns / 4);
}

// The pause before the next look: an eighth of the time waited so far,
// at least a sixteenth of the round trip and least_look_ns, at most
// longest_look_ns.
static std::int64_t look_gap(std::int64_t waited_ns)
{
	std::int64_t gap = std::max({waited_ns / 8, shown.rtt_ns / 16, least_look_ns});
	return std::min(gap, longest_look_ns);
}

// When the wait for input, at now, looks next: when its look is due, or
// sooner when the host's silence reaches its bound before.
static std::int64_t next_look_of_input_wait(std::int64_t now)
{
	std::int64_t due = shown.look_due >= 0 ? shown.look_due : now;
	if (shown.unanswered_since >= 0)
		due = std::min(due, shown.unanswered_since + silence_bound_ns);
	return due;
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
