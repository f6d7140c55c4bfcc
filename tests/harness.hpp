// Runs the real marrowcaster binary against an in-process receiver on a
// loopback address of its own, so that tests can run in parallel, and two
// runs of the suite at once.
#ifndef MARROWCASTER_TESTS_HARNESS_HPP
#define MARROWCASTER_TESTS_HARNESS_HPP

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../src/connection_rules.hpp"

// The client's bounds, from its one source, and the tests' waits made of
// them: each a bound and a margin of the tests' own.
constexpr double close_bound_s = static_cast<double>(close_bound_ns) / 1e9;
constexpr int silence_bound_s = static_cast<int>(silence_bound_ns / 1'000'000'000);
constexpr double bound_slack_s = 4;	// a bound is met within this
constexpr int prompt_ms = 10000;	// a run that did not wait for the bound
// A run that waited out the close bound has ended this long after it.
constexpr int bound_ms = static_cast<int>(close_bound_ns / 1'000'000) + 15000;

constexpr int refused_line_ms = 2000;	// the client ends this soon after a refused line
constexpr useconds_t acknowledged_us = 250000;	// past the longest that Linux delays an ACK
constexpr useconds_t reaches_client_us = 100000;	// a close or reset on loopback has arrived
constexpr unsigned idle_s = 1;	// an idle stretch whose CPU is measured
// The most CPU an idle stretch may cost; a wait that spins takes nearly all
// of it. Measured in the plain build only: the sanitizers and qemu add
// their own.
constexpr double idle_cpu_s = 0.2;

// The CPU that the client uses while the test sleeps for seconds, or -1
// where the build is not the plain one.
double cpu_while_sleeping(pid_t pid, unsigned seconds);

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start);

// Lines of many lengths, long ones and zero bytes among them.
std::string mixed_input(size_t lines);
// Lines of many lengths, up to size bytes.
std::string lines_of(size_t size);

// A socket bound to port 7701 of an address picked at random in 127.0.0.0/8;
// an address that is taken is skipped, so that a successful bind proves the
// address is this test's own. A listening receiver accepts connections; one
// that does not listen refuses them. A restartable one binds with
// SO_REUSEADDR, as a server that is restarted does: its connections then
// never hold the port against its next start.
class Receiver {
public:
	explicit Receiver(bool listening = true, bool restartable = false);
	~Receiver();
	Receiver(const Receiver &) = delete;
	Receiver &operator=(const Receiver &) = delete;

	const std::string &address() const { return address_; }
	// Waits (up to a hang guard) for the next connection; -1 if none came.
	int accept_connection();
	// True when a connection is waiting to be accepted right now.
	bool connection_pending();
	// Shrinks the receive buffer of the connections still to be accepted.
	void limit_receive_buffer(int bytes);
	// A new TCP socket connected to this receiver, or -1.
	int connect_here() const;
	// Closes the listening socket of a restartable receiver and listens
	// again on the same address. False on failure.
	bool restart();

private:
	int socket_ = -1;
	std::string address_;
};

// Sends a byte every gap_ms on fd until stop is set, as a server that talks.
void trickle(int fd, const std::atomic<bool> &stop, int gap_ms);
// The bytes that the peer of fd, a connection on this machine, has received
// and not yet read (the receive queue of /proc/net/tcp), or -1.
long unread_by_peer(int fd);
// Reads from a connected socket until the peer closes it.
std::string read_to_end(int fd);
// Reads exactly size bytes (fails the test on a premature end or a hang).
std::string read_exactly(int fd, size_t size);
// Closes fd so that the peer gets a reset instead of an orderly close.
void close_with_reset(int fd);

struct Options {
	bool ignore_sigpipe = false;	// start the client with SIGPIPE ignored
	bool deny_inet_sockets = false;	// make socket(AF_INET, ...) fail with EMFILE
	bool deny_write_only_open = false;	// make open(..., O_WRONLY) fail with EACCES
	std::vector<int> closed;	// standard descriptors to start the client without
	std::vector<std::string> environment;	// NAME=value, replacing NAME
	std::vector<std::string> wrapper;	// a command that runs the binary
	// Run in a private mount namespace whose /etc/hosts is this file and
	// whose /etc/nsswitch.conf consults files only (needs root).
	std::string hosts_file;
	std::string nsswitch_file;
	// The run's standard error is the test's own to judge (a wrapper's or a
	// sanitizer's report): Client::wait() then does not hold it to the
	// program's one diagnostic.
	bool own_stderr = false;
};

struct Outcome {
	std::string out;
	std::string err;
	int status = -1;	// raw wait status
	double cpu_seconds = 0;	// user and system time, from wait4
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

	// Waits for the process to end (killing it, and failing the test,
	// after a hang guard) and collects what it wrote. Unless the options
	// said own_stderr, fails the test when standard error is not what the
	// status says (one_diagnostic).
	Outcome wait();
	// True when the process ends within ms milliseconds; wait() collects it.
	bool ends_within(int ms);
	// True while the process has not ended.
	bool running();
	pid_t pid() const { return pid_; }

private:
	pid_t pid_;
	int out_;
	int err_;
	bool own_stderr_;
};

// Empty when err is what a run that ended with the raw wait status must
// write: after status 1, exactly one line, the usage text or a diagnostic
// that begins "marrowcaster: "; after status 0, nothing; after a signal,
// nothing or that one line (a signal may end the run as it ends at its
// failure). Else what is wrong, and any other status is wrong.
std::string one_diagnostic(int status, const std::string &err);

// The number after key (as "pos:" or "rchar:") on a line of /proc/PID/file,
// or -1.
long proc_number(pid_t pid, const std::string &file, const std::string &key);

// The count of bytes that the process has read, from any descriptor.
long bytes_read(pid_t pid);
// The user and system time that the running process has used so far, in
// seconds, or -1.
double cpu_seconds_so_far(pid_t pid);
// The system call that the process sits in and its six arguments, from
// /proc/PID/syscall; empty when it cannot be read.
std::vector<long> system_call_of(pid_t pid);
// Waits until the process has read at least count bytes in all and waits
// for input again, in its wait or in read(). False if that never happens.
bool wait_until_blocked_reading(pid_t pid, long count);

// A pipe whose read end becomes a client's standard input; the test writes
// into it whenever it likes.
struct Pipe {
	int read_end = -1;
	int write_end = -1;
	Pipe();
	~Pipe();
	Pipe(const Pipe &) = delete;
	Pipe &operator=(const Pipe &) = delete;
	void close_read();
	void close_write();
	// Writes bytes whole; false when the reader has gone.
	bool put(const std::string &bytes);
};

// A client on a receiver of its own whose standard input is a pipe that
// the test writes into, and the client's connection to the receiver.
struct PipedClient {
	Receiver receiver;
	Pipe input;
	Client client;
	int connection;
	explicit PipedClient(const Options &options = {}, bool restartable = false);
	~PipedClient();
	PipedClient(const PipedClient &) = delete;
	PipedClient &operator=(const PipedClient &) = delete;

	// Sends line through the client; true when it arrived as one message.
	bool relay(const std::string &line);
};

// Standard input sources.
int input_file(const std::string &bytes);	// a regular file holding bytes
int null_input();	// /dev/null

// A file of the given content, removed when this goes out of scope.
class TempFile {
public:
	explicit TempFile(const std::string &content = "");
	~TempFile();
	TempFile(const TempFile &) = delete;
	TempFile &operator=(const TempFile &) = delete;
	const std::string &path() const { return path_; }
	std::string content() const;

private:
	std::string path_;
};

// The preloaded probe (probe.cpp) in options, with SEND_FAULTS set to
// faults when it is not empty.
Options with_probe(Options options, const std::string &faults = "");

// One send() call: its length and its flags.
using Send = std::pair<size_t, int>;
// The send() calls that a probe's SEND_LOG recorded.
std::vector<Send> recorded_sends(const std::string &log);
// The calls that send each message of wire whole, with flags 0.
std::vector<Send> one_send_per_message(const std::string &wire);

// Runs the client on host (the receiver's address unless given) with input,
// while the receiver accepts one connection and collects the whole stream.
// received is empty and connected false when no connection came. With the
// probe preloaded, sends holds each send() call the client made.
struct Relayed {
	Outcome outcome;
	bool connected = false;
	std::string received;
	std::vector<Send> sends;
};
Relayed run_with_receiver(Receiver &receiver, const std::string &input,
                          const Options &options = {}, const std::string &host = "");
// The same on a receiver of its own, with the probe recording the sends.
Relayed run_with_receiver(const std::string &input, const Options &options = {});

// A client started on receiver with input, its start time, and the
// accepted connection.
struct ClientRun {
	Receiver &receiver;
	Client client;
	Clock::time_point start = Clock::now();
	int connection = -1;
	// Takes input (a descriptor) over, and closes it.
	ClientRun(Receiver &r, int input, const Options &options = {});
	~ClientRun();
	ClientRun(const ClientRun &) = delete;
	ClientRun &operator=(const ClientRun &) = delete;
};

// Empty when this process may give a child a private mount namespace (as
// the private hosts file needs), else why not.
std::string why_no_private_hosts();

// Text followed by its terminating zero byte.
std::string msg(const std::string &text);
// Wait-status helpers for assertions.
bool exited_with(int status, int code);
bool killed_by(int status, int signal);
// A readable form of a byte string, for failure messages.
std::string escaped(const std::string &bytes);
// Success when the streams are equal; otherwise says where they first
// differ, with a little of each around that place.
testing::AssertionResult same_stream(const std::string &received, const std::string &expected);

// Names the instances of a test over the rows of a table by each row's name.
template <typename Row, size_t N>
auto row_names(const Row (&rows)[N])
{
	return [&rows](const testing::TestParamInfo<size_t> &row) {
		return std::string(rows[row.param].name);
	};
}

#endif
