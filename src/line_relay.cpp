#include <cerrno>
#include <cstdio>
#include <cstring>
#include <termios.h>
#include <unistd.h>

#include "line_relay.hpp"
#include "server_connection.hpp"

constexpr std::size_t max_text = line_buffer_size - 1;
constexpr std::size_t input_buffer_size = 65536;	// standard input's stdio buffer
constexpr char fill_byte = '\377';	// any byte but zero: marks bytes no read wrote

static ssize_t read_input(void *cookie, char *buffer, size_t size);
static bool hung_up_terminal();
static size_t chunk_length(const char *line);
static bool send_chunk(Connection *connection, const char *chunk, size_t length);

bool relay_lines(Connection *connection)
{
	// Standard input through a stream of its own, whose reads never fail
	// for a signal or for a non-blocking descriptor that has nothing yet:
	// stdio's fgets would drop the bytes of a chunk cut short by either.
	// Each read waits on the connection too: it is the stream's cookie.
	cookie_io_functions_t input_functions = {read_input, nullptr, nullptr, nullptr};
	FILE *in = fopencookie(connection, "r", input_functions);
	if (in == nullptr) {
		perror("marrowcaster: fopencookie");
		return false;
	}
	// A larger stdio buffer than the default 4 KiB makes reads rare next to
	// sends; a read still returns whatever a pipe or terminal has, so no
	// line waits for the buffer to fill. Without it, stdio's default serves.
	static char input_buffer[input_buffer_size];
	setvbuf(in, input_buffer, _IOFBF, sizeof input_buffer);
	return relay_stream(in, connection);
}

// Reads chunks from in with fgets and sends each as soon as it is read.
// Returns true when in ends, false after writing the diagnostic of a failed
// read (the bytes of that chunk are not sent) or a failed send.
bool relay_stream(FILE *in, Connection *connection)
{
	// Between reads no byte of the buffer is zero, so the zero that fgets
	// puts after the chunk is the buffer's last zero byte.
	char line[line_buffer_size];
	memset(line, fill_byte, sizeof line);

	for (;;) {
		// The program has one thread: the stream needs no lock.
		if (fgets_unlocked(line, sizeof line, in) == nullptr) {
			if (!ferror_unlocked(in))
				return true;
			if (connection->failed)
				return false;
			perror("marrowcaster: read");
			return false;
		}

		// fgets stops after a newline or at max_text bytes, so when the
		// first zero follows a newline or sits at max_text it is the one
		// that fgets put there: the chunk is one message.
		size_t length = strlen(line);
		if (length == max_text || (length > 0 && line[length - 1] == '\n')) {
			if (!send_to_server(connection, line, length + 1))
				return false;
			line[length] = fill_byte;
			continue;
		}

		// The chunk holds a zero byte, or the input ended inside a line.
		length = chunk_length(line);
		if (!send_chunk(connection, line, length))
			return false;
		memset(line, fill_byte, length + 1);
	}
}

// Reads up to size bytes of standard input into buffer for its stream,
// once the connection's wait says it is ready, so that the connection is
// watched while the input is idle; a read that a signal interrupted, or
// that a non-blocking descriptor has nothing for, waits again. Returns the
// count, 0 at the end of the input, or -1 with errno set when the read
// fails (a terminal's hang-up among the failures), or when the wait ended
// the run (the connection's failed then says so).
static ssize_t read_input(void *cookie, char *buffer, size_t size)
{
	auto *connection = static_cast<Connection *>(cookie);
	for (;;) {
		if (!wait_for_input(connection)) {
			connection->failed = true;
			return -1;
		}
		ssize_t got = read(STDIN_FILENO, buffer, size);
		if (got > 0)
			return got;
		if (got == 0) {
			if (!hung_up_terminal())
				return 0;
			errno = EIO;
			return -1;
		}
		if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
			return -1;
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
// Returns false after writing the diagnostic of a failed send.
static bool send_chunk(Connection *connection, const char *chunk, size_t length)
{
	const char *end = chunk + length;
	for (const char *text = chunk; text < end;) {
		const char *zero = static_cast<const char *>(
		    memchr(text, '\0', static_cast<size_t>(end - text) + 1));
		size_t size = static_cast<size_t>(zero - text) + 1;
		if (!send_to_server(connection, text, size))
			return false;
		text += size;
	}
	return true;
}
