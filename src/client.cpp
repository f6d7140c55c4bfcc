// marrowcaster: relays standard input to port 7701 of a host as
// zero-terminated messages of at most 256 bytes, one send each.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "line_relay.hpp"
#include "server_connection.hpp"

constexpr char usage[] = "usage: marrowcaster host\n";
constexpr char help[] =
    "usage: marrowcaster host\n"
    "       marrowcaster --help | --version\n"
    "Relays standard input to port 7701 of host as zero-terminated messages.\n";
constexpr char version[] = "marrowcaster " MARROWCASTER_VERSION "\n";

static bool open_standard_descriptors();
static int answer_option(const char *option);

int main(int argc, char *argv[])
{
	if (argc != 2) {
		fwrite(usage, 1, sizeof usage - 1, stderr);
		return 1;
	}
	// No host name begins with a hyphen: such an argument is an option.
	if (argv[1][0] == '-')
		return answer_option(argv[1]);
	if (!open_standard_descriptors()) {
		perror("marrowcaster: /dev/null");
		return 1;
	}

	Connection connection;
	connection.fd = connect_to_server(argv[1]);
	if (connection.fd < 0)
		return 1;
	if (!relay_lines(&connection))
		return 1;
	// Status 0 only once the server's host has acknowledged every byte;
	// the connection closes as the process ends.
	if (!finish_connection(&connection))
		return 1;
	return 0;
}

// Answers --help and --version on standard output; any other option gets
// the usage text on standard error. Returns the exit status: 0 when the
// answer was written, 1 after the usage text or a failed write's diagnostic.
static int answer_option(const char *option)
{
	const char *answer = strcmp(option, "--help") == 0      ? help
	                     : strcmp(option, "--version") == 0 ? version
	                                                        : nullptr;
	if (answer == nullptr) {
		fwrite(usage, 1, sizeof usage - 1, stderr);
		return 1;
	}
	if (fputs(answer, stdout) < 0 || fflush(stdout) != 0) {
		perror("marrowcaster: write");
		return 1;
	}
	return 0;
}

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// the socket never takes one; it is opened so that using it still fails
// (write-only for input, read-only for output). Returns false when it
// cannot be opened.
static bool open_standard_descriptors()
{
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
		if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
			continue;
		// open takes the lowest free descriptor: fd, as those below are open.
		if (open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) < 0)
			return false;
	}
	return true;
}
