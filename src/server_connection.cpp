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

#include "failure.hpp"
#include "server_connection.hpp"

constexpr std::size_t discard_buffer_size = 65536;
constexpr std::uint8_t tcp_state_closed = 7;	// TCP_CLOSE in the kernel's numbering
constexpr std::int64_t ns_per_s = 1'000'000'000;

// What a round of a wait found ready.
struct Ready {
	bool input = false;	// standard input has something for a read
	bool room = false;	// the socket takes more, or has an error for the send to show
};

static void wait_for_room(Connection *connection);
static void wait_for_acknowledgement(Connection *connection);
static void wait_for_server(Connection *connection);
static Ready wait_round(Connection *connection, bool input, bool room, std::int64_t look_at);
static int discard_incoming(int fd, Reading *reading);
static void look_and_judge(Connection *connection);
static void look(Connection *connection);
static void read_counters(const Connection *connection, Reading *reading);
[[noreturn]] static void give_up(Connection *connection);
static struct timespec duration(std::int64_t ns);

// Resolves host with the system resolver and connects to the first IPv4
// address it gives, once. Returns the connected descriptor; a failure
// ends the run, with no descriptor left open.
int connect_to_server(const char *host)
{
	struct hostent *entry = gethostbyname(host);
	// A lookup that failed for another reason than the name's absence says
	// why: the name may well exist. (The C library answers an empty name
	// with NO_RECOVERY without asking anyone; no such name can exist.)
	if (entry == nullptr && h_errno != HOST_NOT_FOUND && h_errno != NO_DATA &&
	    host[0] != '\0') {
		fail(host, h_errno == NETDB_INTERNAL ? strerror(errno) : hstrerror(h_errno));
	}
	// An entry without a 4-byte first address cannot fill sin_addr; it is
	// reported like a name that does not resolve.
	if (entry == nullptr || entry->h_length != sizeof(in_addr) ||
	    entry->h_addr_list[0] == nullptr)
		fail("unknown host", host);

	struct sockaddr_in server;
	memset(&server, 0, sizeof server);
	server.sin_family = AF_INET;
	server.sin_port = htons(server_port);
	memmove(&server.sin_addr, entry->h_addr_list[0], sizeof server.sin_addr);

	int fd = socket(AF_INET, SOCK_STREAM, 0);
	if (fd < 0)
		fail("socket", strerror(errno));
	// A failure with the socket closes it before its diagnostic.
	if (connect(fd, reinterpret_cast<struct sockaddr *>(&server),
	            sizeof server) < 0) {
		int error = errno;
		close(fd);
		fail("connect", strerror(error));
	}
	// Non-blocking, so that a send that must wait can read the server
	// meanwhile: a server blocked writing to us then never blocks us.
	int flags = fcntl(fd, F_GETFL);
	if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
		int error = errno;
		close(fd);
		fail("fcntl", strerror(error));
	}
	return fd;
}


// Completes short sends and retries interrupted ones; a send that finds no
// room waits for it.
void send_the_rest(Connection *connection, const char *bytes, std::size_t length, ssize_t sent)
{
	for (;;) {
		if (sent >= 0) {
			bytes += sent;
			length -= static_cast<std::size_t>(sent);
			if (length == 0)
				return;
		} else if (errno == EAGAIN || errno == EWOULDBLOCK) {
			wait_for_room(connection);
		} else if (errno != EINTR) {
			fail("send", strerror(errno));
		}
		sent = send(connection->fd, bytes, length, 0);
	}
}

// Waits until the socket may take more bytes, watching the connection as
// every wait does.
static void wait_for_room(Connection *connection)
{
	while (!wait_round(connection, false, true, next_look_at(*connection, -1, -1)).room) {
	}
}

// While bytes await their acknowledgement the wait has a timeout, for the
// looks; once all are acknowledged it has none. A connection dead with
// every byte acknowledged is no longer watched (poll would report it for
// ever), and its death refuses the chunk that follows.
void wait_for_input(Connection *connection)
{
	for (;;) {
		std::int64_t look_at = nothing_awaits(*connection) ? -1 : next_look_at(*connection, -1, -1);
		if (wait_round(connection, true, false, look_at).input)
			return;
	}
}

void refuse_send(const Connection *connection)
{
	fail("send", strerror(connection->error));
}

// Waits until the server's host has acknowledged every data byte, and only
// then ends the stream: a server that resets once it reads the end can then
// not reset the connection under an acknowledgement still on its way. Then
// a server that said nothing is given a short grace to acknowledge the end
// or to say something late, and one that talked is given close_bound_ns to
// close, so that our close does not reset the connection under what its
// host has yet to deliver.
void finish_connection(Connection *connection)
{
	wait_for_acknowledgement(connection);
	if (shutdown(connection->fd, SHUT_WR) < 0) {
		// A connection that is over refuses it; every byte had arrived.
		if (errno == ENOTCONN)
			return;
		fail("shutdown", strerror(errno));
	}
	connection->fin_queued = true;
	wait_for_server(connection);
}

// Looks at the connection, more rarely as the wait grows, until every data
// byte is acknowledged; a connection that died first or whose host went
// silent ends the run.
static void wait_for_acknowledgement(Connection *connection)
{
	std::int64_t started = now_ns();
	look_and_judge(connection);
	while (!data_acknowledged(*connection))
		wait_round(connection, false, false, next_look_at(*connection, started, -1));
}

// Once the end of the stream is sent, waits as time_left_after_end says,
// counted from the end.
static void wait_for_server(Connection *connection)
{
	std::int64_t started = now_ns();
	look_and_judge(connection);
	for (;;) {
		std::int64_t deadline = started + time_left_after_end(*connection);
		if (connection->looked_at >= deadline)
			return;
		wait_round(connection, false, false, next_look_at(*connection, started, deadline));
	}
}

// One round of every wait: one ppoll on the socket, for what the server
// sends (and for room, with room), and on standard input (with input),
// until either is ready or look_at comes (-1: no timeout). Then, when
// look_at has come or the socket showed more than room, a look and the
// rules' judgement of it. Once the server has ended its stream its socket
// is watched for errors alone (it would stay readable for ever), once the
// connection is dead not at all. Returns what was ready (nothing after an
// interrupted wait); a failed call or a connection given up ends the run.
static Ready wait_round(Connection *connection, bool input, bool room, std::int64_t look_at)
{
	short events = static_cast<short>((room ? POLLOUT : 0) | (connection->closed ? 0 : POLLIN));
	struct pollfd watched[2] = {
	    {connection->dead ? -1 : connection->fd, events, 0},
	    {input ? STDIN_FILENO : -1, POLLIN, 0},
	};
	struct timespec timeout = duration(look_at - now_ns());
	if (ppoll(watched, input ? 2 : 1, look_at >= 0 ? &timeout : nullptr, nullptr) < 0) {
		if (errno == EINTR)
			return Ready{};
		fail("poll", strerror(errno));
	}
	short shown = watched[0].revents;
	if ((shown & ~POLLOUT) != 0 || (look_at >= 0 && now_ns() >= look_at))
		look_and_judge(connection);
	// An error or a hang-up shows in the send that follows.
	Ready ready;
	ready.room = (shown & ~POLLIN) != 0;
	ready.input = watched[1].revents != 0;
	return ready;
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

// Looks at the connection and acts on the rules' judgement of what the
// look found: returns while the run may go on. A failed look, a connection
// that died with bytes unacknowledged, or a host gone silent (then the
// connection is reset) ends the run.
static void look_and_judge(Connection *connection)
{
	look(connection);
	Verdict verdict = judge(*connection);
	if (verdict == Verdict::dead)
		refuse_send(connection);
	if (verdict == Verdict::silent)
		give_up(connection);
}

// Takes in what the server sent and what the kernel knows of the
// connection; the rules make of it the connection's new state.
static void look(Connection *connection)
{
	// A look is as old as its start: what it reads is at least that fresh,
	// and a wait of a given time has passed before it reads anything.
	Reading reading;
	reading.at = now_ns();
	// A reset or a timeout shows in the read; the counters decide what it
	// means.
	if (!connection->closed && !connection->dead)
		reading.error = discard_incoming(connection->fd, &reading);
	read_counters(connection, &reading);
	*connection = after_look(*connection, reading);
}

// Reads the connection's state, acknowledged bytes, round trip and the
// kernel's account of the host's answers from TCP_INFO.
//
// tcpi_bytes_acked is the kernel's tp->bytes_acked, which grows by every
// advance of snd_una: its SYN counts 1 when the handshake completes, then
// each data byte, then its FIN. That is how Linux has counted since 4.1
// (tcp_snd_una_update); the tests check it on the running kernel. A kernel
// whose tcp_info ends before the field is asked for its send queue instead
// (SIOCOUTQ: bytes not yet acknowledged, the FIN among them).
//
// The host's answers, in milliseconds before the call: tcpi_last_ack_recv
// is now - tp->rcv_tstamp, which tcp_ack sets for every acknowledgement it
// accepts (one that is not older than snd_una), a zero-window probe's
// answer and a duplicate among them, as it zeroes icsk_probes_out;
// tcpi_last_data_sent is now - tp->lsndtime, which tcp_event_data_sent
// sets for every segment with data that __tcp_transmit_skb sends, a
// retransmission or a probe with data among them; tcpi_probes is
// icsk_probes_out, which tcp_send_probe0 counts up at each zero-window
// probe (with or without data) and tcp_ack zeroes. tcpi_retransmits and
// tcpi_total_retrans miss the probes that follow a failed local send.
//
// A kernel or an emulator whose tcp_info stops before those times (qemu-user
// gives the first four bytes) is judged by its repeat counters:
// tcpi_retransmits (icsk_retransmits, zeroed when snd_una advances) and
// tcpi_probes, both in those four bytes.
//
// A closed connection always has its error, unless a read took it (then
// reading already holds it); the reset is the one way it can have closed
// early otherwise.
//
// A call that fails ends the run, reported as the look's (getsockopt).
static void read_counters(const Connection *connection, Reading *reading)
{
	struct tcp_info info;
	memset(&info, 0, sizeof info);
	socklen_t length = sizeof info;
	if (getsockopt(connection->fd, IPPROTO_TCP, TCP_INFO, &info, &length) < 0)
		fail("getsockopt", strerror(errno));
	auto has = [length](std::size_t offset, std::size_t size) {
		return offset + size <= length;
	};

	if (has(offsetof(tcp_info, tcpi_bytes_acked), sizeof info.tcpi_bytes_acked)) {
		reading->acknowledged = info.tcpi_bytes_acked;
	} else {
		int queued;
		if (ioctl(connection->fd, SIOCOUTQ, &queued) < 0)
			fail("getsockopt", strerror(errno));
		reading->acknowledged =
		    acknowledged_by_queue(*connection, static_cast<std::uint64_t>(queued));
	}
	reading->rtt_ns = static_cast<std::int64_t>(info.tcpi_rtt) * 1000;
	reading->repeating = info.tcpi_retransmits != 0 || info.tcpi_probes != 0;
	if (has(offsetof(tcp_info, tcpi_last_ack_recv), sizeof info.tcpi_last_ack_recv)) {
		reading->timed = true;
		reading->answer_age_ms = info.tcpi_last_ack_recv;
		reading->data_sent_age_ms = info.tcpi_last_data_sent;
		reading->probes = info.tcpi_probes;
	}

	if (info.tcpi_state == tcp_state_closed && !connection->dead && reading->error == 0) {
		int error = 0;
		socklen_t size = sizeof error;
		if (getsockopt(connection->fd, SOL_SOCKET, SO_ERROR, &error, &size) < 0)
			fail("getsockopt", strerror(errno));
		reading->error = error != 0 ? error : ECONNRESET;
	}
}

// Resets the connection, so that the server sees the stream cut off and
// nothing queued reaches it after our failure, and ends the run saying how
// much of the stream was never acknowledged. Failures of the reset itself
// have nowhere to go: the diagnostic is the run's.
static void give_up(Connection *connection)
{
	struct linger abort_on_close = {1, 0};
	setsockopt(connection->fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
	close(connection->fd);
	connection->fd = -1;
	char what[64];
	snprintf(what, sizeof what, "timed out with %llu bytes unacknowledged",
	         static_cast<unsigned long long>(unacknowledged(*connection)));
	fail(what);
}

// ns nanoseconds as a timeout for ppoll; none less than zero.
static struct timespec duration(std::int64_t ns)
{
	ns = std::max<std::int64_t>(ns, 0);
	return {static_cast<time_t>(ns / ns_per_s), static_cast<long>(ns % ns_per_s)};
}

std::int64_t now_ns()
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<std::int64_t>(now.tv_sec) * ns_per_s + now.tv_nsec;
}
