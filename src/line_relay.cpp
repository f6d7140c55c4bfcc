#include <cerrno>
#include <cstdio>
#include <cstring>
#include <termios.h>
#include <unistd.h>

#include "failure.hpp"
#include "line_relay.hpp"
#include "server_connection.hpp"

constexpr std::size_t max_text = line_buffer_size - 1;
constexpr std::size_t input_buffer_size = 65536;	// standard input's stdio buffer
constexpr char fill_byte = '\377';	// any byte but zero: marks bytes no read wrote

static ssize_t read_input(void *cookie, char *buffer, size_t size);
static bool hung_up_terminal();
static size_t chunk_length(const char *line);
static void send_chunk(Connection *connection, const char *chunk, size_t length);

void relay_lines(Connection *connection)
{
	// Standard input through a stream of its own, whose reads never fail
	// for a signal or for a non-blocking descriptor that has nothing yet:
	// stdio's fgets would drop the bytes of a chunk cut short by either.
	// Each read waits on the connection too: it is the stream's cookie.
	cookie_io_functions_t input_functions = {read_input, nullptr, nullptr, nullptr};
	FILE *in = fopencookie(connection, "r", input_functions);
	if (in == nullptr)
		fail("fopencookie", strerror(errno));
	// A larger stdio buffer than the default 4 KiB makes reads rare next to
	// sends; a read still returns whatever a pipe or terminal has, so no
	// line waits for the buffer to fill. Without it, stdio's default serves.
	static char input_buffer[input_buffer_size];
	setvbuf(in, input_buffer, _IOFBF, sizeof input_buffer);
	relay_stream(in, connection);
}

// Reads chunks from in with fgets and sends each as soon as it is read,
// until in ends. The stream's reads end the run themselves when they fail
// (so the bytes of that chunk are never sent): a null from fgets is the
// end of the input.
void relay_stream(FILE *in, Connection *connection)
{
	// Between reads no byte of the buffer is zero, so the zero that fgets
	// puts after the chunk is the buffer's last zero byte.
	char line[line_buffer_size];
	memset(line, fill_byte, sizeof line);

	for (;;) {
		// The program has one thread: the stream needs no lock.
		if (fgets_unlocked(line, sizeof line, in) == nullptr)
			return;

		// fgets stops after a newline or at max_text bytes, so when the
		// first zero follows a newline or sits at max_text it is the one
		// that fgets put there: the chunk is one message.
		size_t length = strlen(line);
		if (length == max_text || (length > 0 && line[length - 1] == '\n')) {
			send_to_server(connection, line, length + 1);
			line[length] = fill_byte;
			continue;
		}

		// The chunk holds a zero byte, or the input ended inside a line.
		length = chunk_length(line);
		send_chunk(connection, line, length);
		memset(line, fill_byte, length + 1);
	}
}

// Reads up to size bytes of standard input into buffer for its stream,
// once the connection's wait says it is ready, so that the connection is
// watched while the input is idle; a read that a signal interrupted, or
// that a non-blocking descriptor has nothing for, waits again. Returns the
// count, or 0 at the end of the input; it never fails to fgets: a failed
// read (a terminal's hang-up among the failures) ends the run here, as the
// wait does when the connection fails.
static ssize_t read_input(void *cookie, char *buffer, size_t size)
{
	auto *connection = static_cast<Connection *>(cookie);
	for (;;) {
		wait_for_input(connection);
		ssize_t got = read(STDIN_FILENO, buffer, size);
		if (got > 0)
			return got;
		if (got == 0) {
			if (!hung_up_terminal())
				return 0;
			fail("read", strerror(EIO));
		}
		if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
			fail("read", strerror(errno));
	}
}

// True when standard input is a terminal that has hung up. Its reads then
// find nothing, as at the end of the input, but it has failed: whatever
// was typed after the last newline never came. A read already asleep at
// the hang-up fails with EIO itself; one that comes after needs this.
static bool hung_up_terminal()
{
	struct termios mode;
	return tcgetattr(STDIN_FILENO, &mode) < 0 && errno == EIO;
}

// Returns the number of bytes that fgets took into line, zero bytes among
// them included. Needs the buffer free of zero bytes before the read.
static size_t chunk_length(const char *line)
{
	const void *terminator = memrchr(line, '\0', line_buffer_size);
	return static_cast<size_t>(static_cast<const char *>(terminator) - line);
}

// Sends the chunk of length bytes, followed in memory by its terminating
// zero, as one message per zero byte it holds plus one for the rest, if any.
static void send_chunk(Connection *connection, const char *chunk, size_t length)
{
	const char *end = chunk + length;
	for (const char *text = chunk; text < end;) {
		const char *zero = static_cast<const char *>(
		    memchr(text, '\0', static_cast<size_t>(end - text) + 1));
		size_t size = static_cast<size_t>(zero - text) + 1;
		send_to_server(connection, text, size);
		text += size;
	}
}
