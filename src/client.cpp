// marrowcaster: relays standard input to port 7701 of a host as
// zero-terminated messages of at most 256 bytes, one send each.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "connection_rules.hpp"
#include "failure.hpp"
#include "line_relay.hpp"
#include "server_connection.hpp"

constexpr char usage[] = "usage: marrowcaster host\n";
constexpr char version[] = "marrowcaster " MARROWCASTER_VERSION "\n";

static void open_standard_descriptors();
static int answer_option(const char *option);
static bool write_help();

int main(int argc, char *argv[])
{
	if (argc != 2) {
		fwrite(usage, 1, sizeof usage - 1, stderr);
		return 1;
	}
	// No host name begins with a hyphen: such an argument is an option.
	if (argv[1][0] == '-')
		return answer_option(argv[1]);
	// Each step ends the run itself when it fails (status 1, after its
	// one diagnostic).
	open_standard_descriptors();
	Connection connection;
	connection.fd = connect_to_server(argv[1]);
	relay_lines(&connection);
	// Status 0 only once the server's host has acknowledged every byte;
	// the connection closes as the process ends.
	finish_connection(&connection);
	return 0;
}

// Answers --help and --version on standard output; any other option gets
// the usage text on standard error. Returns the exit status: 0 when the
// answer was written, 1 after the usage text or a failed write's diagnostic.
static int answer_option(const char *option)
{
	bool is_help = strcmp(option, "--help") == 0;
	if (!is_help && strcmp(option, "--version") != 0) {
		fwrite(usage, 1, sizeof usage - 1, stderr);
		return 1;
	}
	bool written = is_help ? write_help() : fputs(version, stdout) >= 0;
	if (!written || fflush(stdout) != 0) {
		perror("marrowcaster: write");
		return 1;
	}
	return 0;
}

// Writes the answer to --help on standard output: what the program is for,
// how to see what it sends, its exit statuses and how long it waits on a
// dead path, its figures those that it runs by. Returns false when the
// write fails.
static bool write_help()
{
	constexpr std::int64_t ns_per_s = 1'000'000'000;
	// The latest give-up after the host's last answer: the silence, the
	// longest wait for the kernel's next attempt, and that attempt's window.
	constexpr std::int64_t longest_give_up_ns =
	    silence_bound_ns + longest_backoff_ns + least_answer_window_ns;
	return printf(
	           "usage: marrowcaster host\n"
	           "       marrowcaster --help | --version\n"
	           "Sends standard input to a server that collects lines, such as a log\n"
	           "collector: over one TCP connection to port %u of host (a name or an\n"
	           "IPv4 address), each line as a message that ends in a zero byte, a line\n"
	           "longer than %zu bytes in pieces of that size. Silent when all goes well.\n"
	           "To see what it sends: socat -u TCP-LISTEN:%u - | od -c\n"
	           "Exit status: 0 once the input has ended and the server's host has\n"
	           "acknowledged every byte; 1 otherwise, with one message on standard error.\n"
	           "On a dead path it gives up with \"timed out with N bytes unacknowledged\"\n"
	           "about 108 s after the path broke on Linux's default timers, at most\n"
	           "%lld s after the host's last answer. A host that never answers the\n"
	           "connect is given up by the kernel, 127 to 135 s there.\n"
	           "See marrowcaster(1).\n",
	           static_cast<unsigned>(server_port), line_buffer_size - 1,
	           static_cast<unsigned>(server_port),
	           static_cast<long long>(longest_give_up_ns / ns_per_s)) >= 0;
}

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// the socket never takes one; it is opened so that using it still fails
// (write-only for input, read-only for output). A failure to open it ends
// the run.
static void open_standard_descriptors()
{
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
		if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
			continue;
		// open takes the lowest free descriptor: fd, as those below are open.
		if (open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) < 0)
			fail("/dev/null", strerror(errno));
	}
}
