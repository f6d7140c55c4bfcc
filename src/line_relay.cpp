#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "line_relay.hpp"
#include "server_connection.hpp"

constexpr std::size_t max_text = line_buffer_size - 1;
constexpr std::size_t input_buffer_size = 65536;	// standard input's stdio buffer
constexpr char fill_byte = '\377';	// any byte but zero: marks bytes no read wrote

static ssize_t read_input(void *, char *buffer, size_t size);
static bool wait_for_input();
static size_t chunk_length(const char *line);
static bool send_chunk(int fd, const char *chunk, size_t length);

bool relay_lines(int fd)
{
	// Standard input through a stream of its own, whose reads never fail
	// for a signal or for a non-blocking descriptor that has nothing yet:
	// stdio's fgets would drop the bytes of a chunk cut short by either.
	cookie_io_functions_t input_functions = {read_input, nullptr, nullptr, nullptr};
	FILE *in = fopencookie(nullptr, "r", input_functions);
	if (in == nullptr) {
		perror("marrowcaster: fopencookie");
		return false;
	}
	// A larger stdio buffer than the default 4 KiB makes reads rare next to
	// sends; a read still returns whatever a pipe or terminal has, so no
	// line waits for the buffer to fill. Without it, stdio's default serves.
	static char input_buffer[input_buffer_size];
	setvbuf(in, input_buffer, _IOFBF, sizeof input_buffer);
	return relay_stream(in, fd);
}

// Reads chunks from in with fgets and sends each as soon as it is read.
// Returns true when in ends, false after writing the diagnostic of a failed
// read (the bytes of that chunk are not sent) or a failed send.
bool relay_stream(FILE *in, int fd)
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
			perror("marrowcaster: read");
			return false;
		}

		// fgets stops after a newline or at max_text bytes, so when the
		// first zero follows a newline or sits at max_text it is the one
		// that fgets put there: the chunk is one message.
		size_t length = strlen(line);
		if (length == max_text || (length > 0 && line[length - 1] == '\n')) {
			if (!send_to_server(fd, line, length + 1))
				return false;
			line[length] = fill_byte;
			continue;
		}

		// The chunk holds a zero byte, or the input ended inside a line.
		length = chunk_length(line);
		if (!send_chunk(fd, line, length))
			return false;
		memset(line, fill_byte, length + 1);
	}
}

// Reads up to size bytes of standard input into buffer for its stream,
// retrying a read that a signal interrupted and waiting for data where a
// non-blocking descriptor has none yet. Returns the count, 0 at the end of
// the input, or -1 with errno set when the read (or the wait) fails.
static ssize_t read_input(void *, char *buffer, size_t size)
{
	for (;;) {
		ssize_t got = read(STDIN_FILENO, buffer, size);
		if (got >= 0)
			return got;
		if (errno == EINTR)
			continue;
		if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_for_input())
			return -1;
	}
}

// Waits until standard input has bytes to read (or its end, or an error).
// Returns false when the wait fails; then errno tells why.
static bool wait_for_input()
{
	struct pollfd input = {STDIN_FILENO, POLLIN, 0};
	while (poll(&input, 1, -1) < 0) {
		if (errno != EINTR)
			return false;
	}
	return true;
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
static bool send_chunk(int fd, const char *chunk, size_t length)
{
	const char *end = chunk + length;
	for (const char *text = chunk; text < end;) {
		const char *zero = static_cast<const char *>(
		    memchr(text, '\0', static_cast<size_t>(end - text) + 1));
		size_t size = static_cast<size_t>(zero - text) + 1;
		if (!send_to_server(fd, text, size))
			return false;
		text += size;
	}
	return true;
}
