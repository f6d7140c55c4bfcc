#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "line_relay.hpp"

#define MAX_TEXT (LINE_BUFFER_SIZE - 1)
#define INPUT_BUFFER_SIZE 65536	// standard input's stdio buffer
#define FILL_BYTE '\377'	// any byte but zero: marks bytes no read wrote

static size_t chunk_length(const char *line);
static bool send_chunk(int fd, const char *chunk, size_t length);
static bool send_message(int fd, const char *message, size_t length);

bool relay_lines(int fd)
{
	// A larger stdio buffer than the default 4 KiB makes reads rare next to
	// sends; a read still returns whatever a pipe or terminal has, so no
	// line waits for the buffer to fill. Without it, stdio's default serves.
	static char input_buffer[INPUT_BUFFER_SIZE];
	setvbuf(stdin, input_buffer, _IOFBF, sizeof input_buffer);
	return relay_stream(stdin, fd);
}

// Reads chunks from in with fgets and sends each as soon as it is read.
// Returns true when in ends, false after writing the diagnostic of a failed
// read (the bytes of that chunk are not sent) or a failed send.
bool relay_stream(FILE *in, int fd)
{
	// Between reads no byte of the buffer is zero, so the zero that fgets
	// puts after the chunk is the buffer's last zero byte.
	char line[LINE_BUFFER_SIZE];
	memset(line, FILL_BYTE, sizeof line);

	// The program has one thread: the stream needs no lock.
	while (fgets_unlocked(line, sizeof line, in) != nullptr) {
		// fgets stops after a newline or at MAX_TEXT bytes, so when the
		// first zero follows a newline or sits at MAX_TEXT it is the one
		// that fgets put there: the chunk is one message.
		size_t length = strlen(line);
		if (length == MAX_TEXT || (length > 0 && line[length - 1] == '\n')) {
			if (!send_message(fd, line, length + 1))
				return false;
			line[length] = FILL_BYTE;
			continue;
		}

		// The chunk holds a zero byte, or the input ended inside a line.
		length = chunk_length(line);
		if (!send_chunk(fd, line, length))
			return false;
		memset(line, FILL_BYTE, length + 1);
	}
	if (ferror(in)) {
		perror("marrowcaster: read");
		return false;
	}
	return true;
}

// Returns the number of bytes that fgets took into line, zero bytes among
// them included. Needs the buffer free of zero bytes before the read.
static size_t chunk_length(const char *line)
{
	const void *terminator = memrchr(line, '\0', LINE_BUFFER_SIZE);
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
		if (!send_message(fd, text, size))
			return false;
		text += size;
	}
	return true;
}

// Sends all length bytes of message, completing short sends and retrying
// interrupted ones. Returns false after writing the diagnostic of a failure.
static bool send_message(int fd, const char *message, size_t length)
{
	while (length > 0) {
		ssize_t sent = send(fd, message, length, 0);
		if (sent < 0) {
			if (errno == EINTR)
				continue;
			perror("marrowcaster: send");
			return false;
		}
		message += sent;
		length -= static_cast<size_t>(sent);
	}
	return true;
}
