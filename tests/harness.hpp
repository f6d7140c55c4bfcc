// Runs the real marrowcaster binary against an in-process receiver on a
// loopback address of its own, so that tests can run in parallel.
#ifndef MARROWCASTER_TESTS_HARNESS_HPP
#define MARROWCASTER_TESTS_HARNESS_HPP

#include <sys/types.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

// A listener on address:7701. Each test uses its own 127.x.y.z address.
class Receiver {
public:
	explicit Receiver(const std::string &address);
	~Receiver();
	Receiver(const Receiver &) = delete;
	Receiver &operator=(const Receiver &) = delete;

	// Waits (up to a hang guard) for the next connection; -1 if none came.
	int accept_connection();
	// True when a connection is waiting to be accepted right now.
	bool connection_pending();
	// Shrinks the receive buffer of the connections still to be accepted.
	void limit_receive_buffer(int bytes);

private:
	int listener_;
};

// Reads from a connected socket until the peer closes it.
std::string read_to_end(int fd);
// Reads exactly size bytes (fails the test on a premature end or a hang).
std::string read_exactly(int fd, size_t size);
// Closes fd so that the peer gets a reset instead of an orderly close.
void close_with_reset(int fd);

struct Options {
	bool ignore_sigpipe = false;	// start the client with SIGPIPE ignored
	bool deny_inet_sockets = false;	// make socket(AF_INET, ...) fail with EMFILE
	std::vector<std::string> environment;	// NAME=value, replacing NAME
	std::vector<std::string> wrapper;	// a command that runs the binary
	// Run in a private mount namespace whose /etc/hosts is this file and
	// whose /etc/nsswitch.conf consults files only (needs root).
	std::string hosts_file;
	std::string nsswitch_file;
};

struct Outcome {
	std::string out;
	std::string err;
	int status = -1;	// raw wait status
};

class Client {
public:
	// Starts the binary with args (argument 0 excluded) and stdin_fd as its
	// standard input; stdin_fd stays the caller's.
	Client(const std::vector<std::string> &args, int stdin_fd,
	       const Options &options = {});
	~Client();
	Client(const Client &) = delete;
	Client &operator=(const Client &) = delete;

	// Waits for the process to end and collects what it wrote.
	Outcome wait();
	// True while the process has not ended.
	bool running();
	pid_t pid() const { return pid_; }

private:
	pid_t pid_;
	int out_;
	int err_;
};

// Standard input sources.
int input_file(const std::string &bytes);	// a regular file holding bytes
int null_input();	// /dev/null

// Runs the client on host (address unless given) with input, while a
// receiver on address accepts one connection and collects the whole
// stream. received is empty and connected false when no connection came.
struct Relayed {
	Outcome outcome;
	bool connected = false;
	std::string received;
};
Relayed run_with_receiver(const std::string &address, const std::string &input,
                          const Options &options = {}, const std::string &host = "");

// A file of the given content, removed when this goes out of scope.
class TempFile {
public:
	explicit TempFile(const std::string &content);
	~TempFile();
	TempFile(const TempFile &) = delete;
	TempFile &operator=(const TempFile &) = delete;
	const std::string &path() const { return path_; }

private:
	std::string path_;
};

// True when this process may make a private mount namespace.
bool can_use_private_hosts();

// Text followed by its terminating zero byte.
std::string msg(const std::string &text);
// Wait-status helpers for assertions.
bool exited_with(int status, int code);
bool killed_by(int status, int signal);
// A readable form of a byte string, for failure messages.
std::string escaped(const std::string &bytes);

// Names the instances of a test over the rows of a table by each row's name.
template <typename Row, size_t N>
auto row_names(const Row (&rows)[N])
{
	return [&rows](const testing::TestParamInfo<size_t> &row) {
		return std::string(rows[row.param].name);
	};
}

#endif
