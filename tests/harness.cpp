/*
 * Runs the marrowcaster binary in a child process against a TCP peer on a random loopback address,
 * and gathers the stream it sends, its output and its status for the tests to compare. A Receiver
 * must be listening before a Client is started, since the client connects as it runs. The stream
 * is then read to its end before the client is waited for, so a client blocked on a full socket
 * can finish. Other helpers watch a live client through /proc, build deterministic inputs and
 * describe the expected messages. Descriptors and the child process belong to objects whose
 * destructors release them.
 */
#include "harness.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <csignal>
#include <sched.h>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../src/connection_rules.hpp"

#ifndef MARROWCASTER_PATH
#error "MARROWCASTER_PATH must name the binary under test"
#endif

constexpr uint16_t port = server_port;
constexpr int hang_guard_ms = 20000;	// a test that waits this long has failed
constexpr int address_attempts = 1000;	// addresses tried before giving up

// An address in 127.0.0.0/8, picked at random, that is neither the
// network's own nor its broadcast address, nor 127.0.0.1.
static std::string random_loopback_address()
{
	static std::mt19937 random(std::random_device{}());
	std::uniform_int_distribution<int> octet(1, 254);
	return "127." + std::to_string(octet(random)) + "." +
	       std::to_string(octet(random)) + "." + std::to_string(octet(random));
}

// Port 7701 of an IPv4 address given in dotted-decimal form.
static struct sockaddr_in endpoint(const std::string &address)
{
	struct sockaddr_in at;
	memset(&at, 0, sizeof at);
	at.sin_family = AF_INET;
	at.sin_port = htons(port);
	inet_pton(AF_INET, address.c_str(), &at.sin_addr);
	return at;
}

// A socket bound to port 7701 of address, with SO_REUSEADDR when reuse is
// set; -1 with errno set on failure.
static int bound_socket(const std::string &address, bool reuse)
{
	struct sockaddr_in local = endpoint(address);
	int on = 1;
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	// SO_REUSEADDR counts only if it is set before bind, hence the order of the conditions.
	if (fd >= 0 && (!reuse || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) &&
	    bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local) == 0)
		return fd;
	// close may overwrite errno, and the Receiver constructor decides by it whether to try another
	// address.
	int error = errno;
	close(fd);
	errno = error;
	return -1;
}

Receiver::Receiver(bool listening, bool restartable)
{
	// Only EADDRINUSE leads to another attempt; any other error would most likely meet every
	// address alike, so it is reported at once.
	for (int attempt = 0; attempt < address_attempts; attempt++) {
		address_ = random_loopback_address();
		// No SO_REUSEADDR but for a restartable receiver: a bind must fail
		// wherever anyone else is (and SO_REUSEADDR never binds over a
		// socket without it, nor over a listening one).
		int fd = bound_socket(address_, restartable);
		// A receiver that is bound but not listening holds its address and refuses connections,
		// which gives a test a peer that is surely down.
		if (fd >= 0 && (!listening || listen(fd, 8) == 0)) {
			socket_ = fd;
			return;
		}
		int error = errno;
		close(fd);
		if (error != EADDRINUSE) {
			ADD_FAILURE() << "cannot bind " << address_ << ": " << strerror(error);
			return;
		}
	}
	ADD_FAILURE() << "no free address in 127.0.0.0/8";
}

// Closes the listening socket only; connections already accepted belong to whoever called
// accept_connection.
Receiver::~Receiver()
{
	close(socket_);
}

// Gives up after hang_guard_ms and returns -1, so a client that never connects fails its test
// instead of blocking it. The caller owns the descriptor returned.
int Receiver::accept_connection()
{
	struct pollfd ready = {socket_, POLLIN, 0};
	if (poll(&ready, 1, hang_guard_ms) != 1)
		return -1;
	return accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
}

// Polls with a zero timeout and accepts nothing, so a pending connection is still there for
// accept_connection.
bool Receiver::connection_pending()
{
	struct pollfd ready = {socket_, POLLIN, 0};
	return poll(&ready, 1, 0) == 1;
}

// Lets the test itself play the connecting side. Returns a descriptor that the caller must close,
// or -1.
int Receiver::connect_here() const
{
	struct sockaddr_in here = endpoint(address_);
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&here), sizeof here) == 0)
		return fd;
	close(fd);
	return -1;
}

// Listens again on the same address, as a server coming back does. The receiver must have been
// made restartable: connections accepted earlier may still hold the port, and they inherit
// SO_REUSEADDR from the socket that accepted them.
bool Receiver::restart()
{
	// The old socket has to go first, because SO_REUSEADDR does not allow a bind over a listening
	// socket.
	close(socket_);
	socket_ = bound_socket(address_, true);
	if (socket_ >= 0 && listen(socket_, 8) == 0)
		return true;
	ADD_FAILURE() << "cannot listen again on " << address_ << ": " << strerror(errno);
	return false;
}

// Set on the listening socket, whose size later connections inherit, so call it before the client
// connects. A small buffer makes the client's sends block sooner when the test does not read.
void Receiver::limit_receive_buffer(int bytes)
{
	if (setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) < 0)
		ADD_FAILURE() << "SO_RCVBUF: " << strerror(errno);
}

// Waits for fd to become readable; false (and a test failure) on a hang.
static bool wait_readable(int fd)
{
	struct pollfd ready = {fd, POLLIN, 0};
	if (poll(&ready, 1, hang_guard_ms) == 1)
		return true;
	ADD_FAILURE() << "no data within " << hang_guard_ms << " ms";
	return false;
}

// Collects bytes until the peer closes. A reset or another error also ends the loop, and so does a
// hang, which wait_readable reports; in each case what has arrived so far is returned.
std::string read_to_end(int fd)
{
	std::string bytes;
	char buffer[65536];
	while (wait_readable(fd)) {
		ssize_t got = recv(fd, buffer, sizeof buffer, 0);
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0)
			break;
		bytes.append(buffer, static_cast<size_t>(got));
	}
	return bytes;
}

// Returns fewer than size bytes only after a test failure has been recorded, either here for an
// early end or in wait_readable for a hang. Bytes beyond size stay in the socket for the next
// read.
std::string read_exactly(int fd, size_t size)
{
	std::string bytes(size, '\0');
	size_t have = 0;
	while (have < size && wait_readable(fd)) {
		ssize_t got = recv(fd, bytes.data() + have, size - have, 0);
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0) {
			ADD_FAILURE() << "stream ended after " << have << " of "
			              << size << " bytes";
			break;
		}
		have += static_cast<size_t>(got);
	}
	bytes.resize(have);
	return bytes;
}

// Sends one byte per gap until stop is set, so it is meant for a thread of its own. MSG_NOSIGNAL
// keeps a closed peer from killing the test process with SIGPIPE.
void trickle(int fd, const std::atomic<bool> &stop, int gap_ms)
{
	while (!stop) {
		send(fd, "x", 1, MSG_NOSIGNAL);
		// Sleeps in slices of 10 ms so that stop is noticed soon even within a long gap. The gap
		// is rounded up to whole slices: 25 ms takes three, about 30 ms.
		for (int waited = 0; waited < gap_ms && !stop; waited += 10)
			usleep(10000);
	}
}

// ADDR:PORT of an IPv4 socket address as /proc/net/tcp writes it.
static std::string proc_net_address(const struct sockaddr_in &at)
{
	char text[16];
	snprintf(text, sizeof text, "%08X:%04X", at.sin_addr.s_addr, ntohs(at.sin_port));
	return text;
}

// Bytes that have reached the other end of fd but that its process has not read yet, or -1 if they
// cannot be found. Both ends are on this machine, so the peer's socket has a row of its own in the
// table.
long unread_by_peer(int fd)
{
	struct sockaddr_in here, peer;
	socklen_t size = sizeof here;
	if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&here), &size) < 0)
		return -1;
	size = sizeof peer;
	if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer), &size) < 0)
		return -1;
	std::ifstream table("/proc/net/tcp");
	std::string line;
	std::getline(table, line);	// the heading
	while (std::getline(table, line)) {
		std::istringstream fields(line);
		std::string slot, local, remote, state, queues;
		fields >> slot >> local >> remote >> state >> queues;
		// The row wanted is the peer's, so its local address is our remote one and the reverse.
		// The queues field is tx:rx in hex; 00000000:0000001A means 26 bytes waiting to be read.
		if (local == proc_net_address(peer) && remote == proc_net_address(here))
			return strtol(queues.substr(queues.find(':') + 1).c_str(), nullptr, 16);
	}
	return -1;
}

// Lingering for zero seconds makes close drop unsent data and send a reset, where a plain close
// would end the stream in the ordinary way.
void close_with_reset(int fd)
{
	struct linger abort_on_close = {1, 0};
	setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close,
	           sizeof abort_on_close);
	close(fd);
}

#if defined(__x86_64__)
constexpr uint32_t this_audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t this_audit_arch = AUDIT_ARCH_AARCH64;
#endif

// Installs a seccomp filter whose code follows the check of the
// architecture. Runs in the child between fork and exec.
static bool install_filter(std::vector<struct sock_filter> code)
{
	// System call numbers differ between architectures, so the filter compares the architecture
	// before the caller's code looks at any number. A match skips one instruction, the ALLOW, and
	// enters that code; a call from another architecture is allowed.
	code.insert(code.begin(), {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_audit_arch, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	});
	struct sock_fprog program = {static_cast<unsigned short>(code.size()), code.data()};
	// Without no_new_privs the kernel refuses a filter from an unprivileged process. Both settings
	// survive exec, so they hold for the client.
	return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
	       syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// socket(AF_INET, ...) fails with EMFILE, as on a process out of descriptors.
static const std::vector<struct sock_filter> inet_sockets_denied = {
	BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
	BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
	BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
	BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 0, 1),
	BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
	BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
};

// openat(..., O_WRONLY) fails with EACCES; the loader's own reads still work.
static const std::vector<struct sock_filter> write_only_opens_denied = {
	BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
	BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 4),
	BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
	BPF_STMT(BPF_ALU | BPF_AND | BPF_K, O_ACCMODE),
	BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, O_WRONLY, 0, 1),
	BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)),
	BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
};

// The steps of a private hosts file, by what each one needs.
constexpr const char *private_hosts_steps[] = {
	"a mount namespace of its own (unshare)",
	"/ made private in it (which fails where / is no mount point: a chroot not bound onto itself)",
	"a file bound over /etc/hosts (it must exist)",
	"a file bound over /etc/nsswitch.conf (it must exist)",
};

// Gives the process a mount namespace of its own in which hosts and
// nsswitch stand over the system's files. Runs between fork and exec.
// Returns the number of steps that succeeded: all of private_hosts_steps,
// or the index of the one that failed, with errno set.
static size_t use_private_hosts(const std::string &hosts, const std::string &nsswitch)
{
	if (unshare(CLONE_NEWNS) != 0)
		return 0;
	// Mounts in a new namespace may still propagate to the one it was copied from. Making the
	// whole tree private first keeps the two binds below from reaching the system's own files.
	if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		return 1;
	if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
		return 2;
	if (mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)
		return 3;
	return 4;
}

// Returns an empty string if private hosts files work here, otherwise the reason, for a test to
// give when it skips. The trial runs in a forked child, so the test process keeps its own mount
// namespace.
std::string why_no_private_hosts()
{
	// Try it: root in a container may still be refused a mount namespace.
	TempFile hosts("127.0.0.1 localhost\n");
	int report[2];
	if (pipe2(report, O_CLOEXEC) != 0)
		return std::string("cannot make a pipe to find out: ") + strerror(errno);
	pid_t child = fork();
	if (child == 0) {
		// Elements of a braced list are evaluated from left to right, so errno is read after the
		// steps have run. One file serves for both mounts, since only the mounting is tried.
		int result[2] = {static_cast<int>(use_private_hosts(hosts.path(), hosts.path())), errno};
		ssize_t ignored = write(report[1], result, sizeof result);
		(void)ignored;
		_exit(0);
	}
	// With its own write end closed, the parent's read returns 0 instead of blocking forever if
	// the child dies before reporting.
	close(report[1]);
	int result[2] = {-1, 0};
	ssize_t got = read(report[0], result, sizeof result);
	close(report[0]);
	if (child < 0 || waitpid(child, nullptr, 0) != child || got != sizeof result)
		return std::string("cannot fork to find out: ") + strerror(errno);
	if (static_cast<size_t>(result[0]) == std::size(private_hosts_steps))
		return "";
	// A mount namespace of its own is root's: a plain user is refused it.
	std::string who = geteuid() == 0 ? "this machine refuses it to root"
	                                 : "needs root, and this user is refused it";
	return std::string("a private hosts file needs ") +
	       private_hosts_steps[static_cast<size_t>(result[0])] + "; " + who + ": " +
	       strerror(result[1]);
}

// The file exists, with content in it, from construction until the destructor unlinks it, so the
// object must outlive every process that opens it by path.
TempFile::TempFile(const std::string &content)
{
	char name[] = "/tmp/marrowcaster-test-XXXXXX";
	int fd = mkstemp(name);
	if (fd < 0 || write(fd, content.data(), content.size()) !=
	                  static_cast<ssize_t>(content.size()))
		ADD_FAILURE() << "cannot write " << name;
	close(fd);
	path_ = name;
}

TempFile::~TempFile()
{
	unlink(path_.c_str());
}

// Opens the file anew at each call and so sees what another process has written to it since.
std::string TempFile::content() const
{
	std::ifstream file(path_, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(file), {});
}

// The NAME of a NAME=value entry.
static std::string variable_name(const std::string &entry)
{
	return entry.substr(0, entry.find('='));
}

// An anonymous file in memory takes output of any size. With a pipe, a client could block once it
// was full unless the test kept reading.
static int memory_file(const char *name)
{
	int fd = memfd_create(name, MFD_CLOEXEC);
	if (fd < 0)
		ADD_FAILURE() << "memfd_create: " << strerror(errno);
	return fd;
}

static std::string read_file(int fd)
{
	std::string bytes;
	char buffer[4096];
	ssize_t got;
	// The child's descriptor shares its file offset with this one, so after the client has
	// written, the offset stands at the end of the output.
	lseek(fd, 0, SEEK_SET);
	while ((got = read(fd, buffer, sizeof buffer)) > 0)
		bytes.append(buffer, static_cast<size_t>(got));
	return bytes;
}

// Forks and execs the binary, behind options.wrapper if there is one, and returns in the parent
// without waiting. stdin_fd stays the caller's to close. When a step of the setup fails, the child
// exits with 125, 126 or 127, which one_diagnostic reports as a raw status because the client
// itself may only end with 0 or 1.
Client::Client(const std::vector<std::string> &args, int stdin_fd,
               const Options &options)
    : out_(memory_file("stdout")), err_(memory_file("stderr")), own_stderr_(options.own_stderr)
{
	// Everything the child needs is built before fork: after it, the child
	// only makes system calls.
	std::vector<char *> argv;
	for (const std::string &arg : options.wrapper)
		argv.push_back(const_cast<char *>(arg.c_str()));
	argv.push_back(const_cast<char *>(MARROWCASTER_PATH));
	for (const std::string &arg : args)
		argv.push_back(const_cast<char *>(arg.c_str()));
	argv.push_back(nullptr);
	std::vector<char *> envp;
	for (char **entry = environ; *entry != nullptr; entry++) {
		// An inherited variable is dropped if options sets the same name, since duplicate entries
		// would leave it open which one the client reads. With ASAN_OPTIONS in options, for
		// example, the inherited ASAN_OPTIONS is left out.
		bool replaced = false;
		for (const std::string &mine : options.environment)
			replaced = replaced || variable_name(mine) == variable_name(*entry);
		if (!replaced)
			envp.push_back(*entry);
	}
	for (const std::string &entry : options.environment)
		envp.push_back(const_cast<char *>(entry.c_str()));
	envp.push_back(nullptr);

	pid_ = fork();
	if (pid_ < 0)
		ADD_FAILURE() << "fork: " << strerror(errno);
	if (pid_ != 0)
		return;

	// An ignored signal stays ignored across exec, so the disposition is set either way and does
	// not depend on how the test process was started.
	signal(SIGPIPE, options.ignore_sigpipe ? SIG_IGN : SIG_DFL);
	// dup2 clears close-on-exec on the copies, so 0, 1 and 2 survive the exec while the originals
	// are closed. _exit rather than exit keeps the child from flushing stdio buffers copied from
	// the test process.
	if (dup2(stdin_fd, 0) < 0 || dup2(out_, 1) < 0 || dup2(err_, 2) < 0)
		_exit(126);
	// Nothing of the test process's own reaches the client.
	close_range(3, ~0U, 0);
	// Comes after the dup2 calls, so a test can list 0, 1 or 2 here to start the client without
	// that standard stream.
	for (int fd : options.closed)
		close(fd);
	if (options.deny_inet_sockets && !install_filter(inet_sockets_denied))
		_exit(126);
	if (options.deny_write_only_open && !install_filter(write_only_opens_denied))
		_exit(126);
	if (!options.hosts_file.empty() &&
	    use_private_hosts(options.hosts_file, options.nsswitch_file) !=
	        std::size(private_hosts_steps))
		_exit(125);
	// Looks argv[0] up in PATH, which is how a wrapper given as a bare name such as valgrind is
	// found.
	execvpe(argv[0], argv.data(), envp.data());
	_exit(127);
}

// A client that wait has not collected is killed and reaped here, so a test that returns early
// leaves no process behind.
Client::~Client()
{
	if (pid_ > 0) {
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}
	close(out_);
	close(err_);
}

// Collects the ended client, with its output and CPU time; call it once. Unless the client has its
// own stderr or had to be killed here, the output is also held against one_diagnostic, so every
// ordinary run checks that rule.
Outcome Client::wait()
{
	Outcome outcome;
	bool hung = !ends_within(hang_guard_ms);
	if (hung) {
		ADD_FAILURE() << "the client did not end within " << hang_guard_ms << " ms";
		kill(pid_, SIGKILL);
	}
	struct rusage usage = {};
	while (wait4(pid_, &outcome.status, 0, &usage) < 0 && errno == EINTR) {
	}
	outcome.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
	                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
	// The pid may be reused once the process is reaped. Resetting it keeps the destructor from
	// signalling a stranger and makes running return false.
	pid_ = -1;
	outcome.out = read_file(out_);
	outcome.err = read_file(err_);
	if (!own_stderr_ && !hung) {
		std::string problem = one_diagnostic(outcome.status, outcome.err);
		if (!problem.empty())
			ADD_FAILURE() << problem;
	}
	return outcome;
}

// Returns what is wrong with a run's stderr, or an empty string. Status 0 demands silence, status
// 1 exactly one line, and a signal allows either; any other status is a problem in itself.
std::string one_diagnostic(int status, const std::string &err)
{
	constexpr char usage[] = "usage: marrowcaster host\n";
	// The first newline must be the last byte, which rules out both a second line and an
	// unfinished one.
	bool one_line = !err.empty() && err.find('\n') == err.size() - 1 &&
	                (err.rfind("marrowcaster: ", 0) == 0 || err == usage);
	if (exited_with(status, 0) && !err.empty())
		return "stderr after status 0: " + escaped(err);
	// A signal may end the run as it ends at its failure.
	if (WIFSIGNALED(status) && !err.empty() && !one_line)
		return "stderr after signal " + std::to_string(WTERMSIG(status)) + ": " + escaped(err);
	if (WIFEXITED(status) && !exited_with(status, 0) && !exited_with(status, 1))
		return "raw status " + std::to_string(status) + ", stderr " + escaped(err);
	if (exited_with(status, 1) && !one_line)
		return "status 1 without exactly one diagnostic: " + escaped(err);
	return "";
}

// Checks every 10 ms, and once more when the time is up, so ms = 0 still makes one check. It does
// not reap the client; wait must still be called.
bool Client::ends_within(int ms)
{
	for (int waited = 0; waited < ms; waited += 10) {
		if (!running())
			return true;
		usleep(10000);
	}
	return !running();
}

bool Client::running()
{
	// WNOWAIT leaves the ended process to wait() to collect.
	siginfo_t info = {};
	// With WNOHANG, waitid also succeeds when nothing has ended and then leaves si_pid at 0. That
	// zero, not the return value, tells that the client is still running.
	return pid_ > 0 &&
	       waitid(P_PID, static_cast<id_t>(pid_), &info,
	              WEXITED | WNOHANG | WNOWAIT) == 0 &&
	       info.si_pid == 0;
}

// Reads pairs of a name and a number, and stops at the first pair that does not parse, so it suits
// only files, or beginnings of files, in that form. Returns -1 if key is not found or the process
// is gone.
long proc_number(pid_t pid, const std::string &file, const std::string &key)
{
	std::ifstream info("/proc/" + std::to_string(pid) + "/" + file);
	std::string name;
	long number;
	while (info >> name >> number)
		if (name == key)
			return number;
	return -1;
}

// Counts what the process has read from any file, including the loader's reads at start-up, so a
// count of input bytes has to be added to an earlier value.
long bytes_read(pid_t pid)
{
	return proc_number(pid, "io", "rchar:");
}

double cpu_seconds_so_far(pid_t pid)
{
	std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
	std::string line;
	std::getline(stat, line);
	// The command name, in parentheses, may hold spaces: count from after it.
	size_t name_end = line.rfind(')');
	if (name_end == std::string::npos)
		return -1;
	std::istringstream fields(line.substr(name_end + 2));
	std::string field;
	// The text now begins at field 3, the state. Reading 11 fields, 3 to 13, leaves the stream at
	// 14 and 15, the user and system time in clock ticks.
	for (int i = 3; i < 14 && fields >> field; i++) {
	}
	long user = -1, system = -1;
	fields >> user >> system;
	if (user < 0 || system < 0)
		return -1;
	return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The number of the system call the process is blocked in, followed by its six arguments. Fewer
// than seven values mean that it is not blocked in a call.
std::vector<long> system_call_of(pid_t pid)
{
	std::ifstream state("/proc/" + std::to_string(pid) + "/syscall");
	std::vector<long> call;
	std::string field;
	// "running" or a negative number when it sits in none.
	while (call.size() < 7 && state >> field) {
		// Base 0 accepts both the decimal call number and the arguments with their 0x prefix.
		char *end = nullptr;
		long value = strtol(field.c_str(), &end, 0);
		if (end == field.c_str() || *end != '\0')
			break;
		call.push_back(value);
	}
	return call;
}

// Tells whether the client has taken in count bytes and now sits waiting for more, trying about
// every millisecond for some 20 seconds. Both conditions are needed: a blocked client may not have
// had all its input yet, and one that has read it may still be sending.
bool wait_until_blocked_reading(pid_t pid, long count)
{
	for (int i = 0; i < 20000; i++) {
		// The wait for input is the one ppoll on two descriptors: standard
		// input and the connection.
		std::vector<long> call = system_call_of(pid);
		bool waiting = call.size() == 7 &&
		               (call[0] == SYS_read || (call[0] == SYS_ppoll && call[2] == 2));
		if (waiting && bytes_read(pid) >= count)
			return true;
		usleep(1000);
	}
	return false;
}

// Returns a descriptor, to be closed by the caller, from which the client can read bytes as its
// standard input.
int input_file(const std::string &bytes)
{
	int fd = memory_file("stdin");
	if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
		ADD_FAILURE() << "cannot write the input file";
	// The client inherits the offset together with the descriptor; without the rewind it would
	// start at the end and see empty input.
	lseek(fd, 0, SEEK_SET);
	return fd;
}

Pipe::Pipe()
{
	int ends[2];
	// Close-on-exec keeps the write end out of other programs the test starts. A stray copy there
	// would hide the end of input from the client.
	if (pipe2(ends, O_CLOEXEC) < 0)
		ADD_FAILURE() << "pipe2: " << strerror(errno);
	read_end = ends[0];
	write_end = ends[1];
}

Pipe::~Pipe()
{
	close_read();
	close_write();
}

void Pipe::close_read()
{
	if (read_end >= 0)
		close(read_end);
	// The -1 makes a second call harmless: the destructor closes again, and by then the number
	// could belong to another descriptor.
	read_end = -1;
}

void Pipe::close_write()
{
	if (write_end >= 0)
		close(write_end);
	write_end = -1;
}

// Succeeds only if all the bytes went in with one write. The pipe blocks when it is full, so large
// inputs need a client that is reading.
bool Pipe::put(const std::string &bytes)
{
	return write(write_end, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// Members are initialised in the order of their declaration, so receiver and input must be
// declared before client, which uses both.
PipedClient::PipedClient(const Options &options, bool restartable)
    : receiver(true, restartable), client({receiver.address()}, input.read_end, options)
{
	// The client now holds the only read end, so once it ends, the pipe has no reader left and a
	// write fails instead of filling it.
	input.close_read();
	connection = receiver.accept_connection();
	EXPECT_GE(connection, 0) << "no connection";
}

PipedClient::~PipedClient()
{
	if (connection >= 0)
		close(connection);
}

// Passes one line through the client and checks what comes out: hello and a newline go in as 6
// bytes and arrive as 7, with the zero. The line must fit in one message, at most 255 bytes with
// its newline, because a longer one is split and gets more than one zero.
bool PipedClient::relay(const std::string &line)
{
	return input.put(line) && read_exactly(connection, line.size() + 1) == msg(line);
}

int null_input()
{
	return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Works on a copy of options, so the caller's stay as they were. The inherited ASAN_OPTIONS is
// carried over by hand because the entry added here replaces it in the client's environment.
Options with_probe(Options options, const std::string &faults)
{
	std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
	options.environment.push_back(std::string("LD_PRELOAD=") + PROBE_PATH);
	// The sanitizer runtime would insist on being loaded first.
	options.environment.push_back("ASAN_OPTIONS=" + asan + ":verify_asan_link_order=0");
	if (!faults.empty())
		options.environment.push_back("SEND_FAULTS=" + faults);
	return options;
}

// Parses one pair of numbers per call, length and flags, in the order the calls were made, and
// stops at the first text that is not such a pair.
std::vector<Send> recorded_sends(const std::string &log)
{
	std::vector<Send> sends;
	std::istringstream lines(log);
	Send call;
	while (lines >> call.first >> call.second)
		sends.push_back(call);
	return sends;
}

// Each message ends at its zero byte, which counts towards its length. The wire ab, zero, newline,
// zero gives sends of 3 and 2 bytes, both with flags 0; bytes after the last zero would give none.
std::vector<Send> one_send_per_message(const std::string &wire)
{
	std::vector<Send> sends;
	size_t start = 0;
	for (size_t zero = wire.find('\0'); zero != std::string::npos;
	     zero = wire.find('\0', start)) {
		sends.emplace_back(zero + 1 - start, 0);
		start = zero + 1;
	}
	return sends;
}

// An empty host stands for the receiver's own address; a test can pass another name that leads to
// it. The receiver may serve several runs in turn, as each one's connection is closed before the
// return.
Relayed run_with_receiver(Receiver &receiver, const std::string &input,
                          const Options &options, const std::string &host)
{
	Relayed run;
	int in = input_file(input);
	Client client({host.empty() ? receiver.address() : host}, in, options);
	// The child has its own copy from the fork, so the parent's can go at once.
	close(in);
	int connection = receiver.accept_connection();
	if (connection >= 0) {
		run.connected = true;
		run.received = read_to_end(connection);
		close(connection);
	}
	run.outcome = client.wait();
	return run;
}

// Adds the probe and its log to a run with a receiver of its own. The log is read only after the
// client has been waited for, when no more sends can be added to it.
Relayed run_with_receiver(const std::string &input, const Options &options)
{
	Receiver receiver;
	TempFile log;
	Options probed = with_probe(options);
	probed.environment.push_back("SEND_LOG=" + log.path());
	Relayed run = run_with_receiver(receiver, input, probed);
	run.sends = recorded_sends(log.content());
	return run;
}

std::string msg(const std::string &text)
{
	return text + std::string(1, '\0');
}

bool exited_with(int status, int code)
{
	return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool killed_by(int status, int signal_number)
{
	return WIFSIGNALED(status) && WTERMSIG(status) == signal_number;
}

// Makes bytes printable for failure messages. The backslash is escaped as well, so different
// inputs never give the same text; a newline becomes \x0a.
std::string escaped(const std::string &bytes)
{
	std::string text;
	char hex[8];
	for (char c : bytes) {
		// A plain char may be negative, and would then be widened to eight hex digits instead of
		// two.
		auto byte = static_cast<unsigned char>(c);
		if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
			text += static_cast<char>(byte);
		} else {
			snprintf(hex, sizeof hex, "\\x%02x", byte);
			text += hex;
		}
	}
	return text;
}

// For long streams, where printing both in full would bury the difference: shows only the bytes
// around the first one that differs.
testing::AssertionResult same_stream(const std::string &received, const std::string &expected)
{
	if (received == expected)
		return testing::AssertionSuccess();
	constexpr size_t context = 24;
	size_t at = 0;
	while (at < received.size() && at < expected.size() && received[at] == expected[at])
		at++;
	// A difference at byte 100 shows bytes 76 to 123 of each stream. If one stream is a prefix of
	// the other, the difference is at the shorter one's end; from never lies beyond either end, as
	// substr requires.
	size_t from = at > context ? at - context : 0;
	return testing::AssertionFailure()
	       << "received " << received.size() << " bytes, expected " << expected.size()
	       << "; first difference at byte " << at << ":\n  received ..."
	       << escaped(received.substr(from, 2 * context)) << "...\n  expected ..."
	       << escaped(expected.substr(from, 2 * context)) << "...";
}

// CPU time the process uses while the test sleeps, to tell a blocked client from one that spins.
// Sanitized builds sleep too but return -1, which stays below any limit a test sets.
double cpu_while_sleeping(pid_t pid, unsigned seconds)
{
	double before = cpu_seconds_so_far(pid);
	sleep(seconds);
#ifdef MARROWCASTER_SANITIZED
	(void)before;
	return -1;
#else
	return cpu_seconds_so_far(pid) - before;
#endif
}

double seconds_since(Clock::time_point start)
{
	return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string mixed_input(size_t lines)
{
	std::string input;
	for (size_t i = 0; i < lines; i++) {
		input += std::string(i * 37 % 300, static_cast<char>('a' + i % 26));
		if (i % 11 == 0)
			input += std::string(1, '\0') + "after zero";
		input += i % 7 == 0 ? "\r\n" : "\n";
	}
	return input + "no final newline";
}

// Whole lines of 21 to 320 bytes, newline included, until size is reached, so the result may be up
// to 319 bytes longer: a size of 50 gives 21 + 22 + 23 = 66. A size of 0 gives an empty string.
std::string lines_of(size_t size)
{
	std::string input;
	for (int i = 0; input.size() < size; i++)
		input += std::string(static_cast<size_t>(20 + i % 300), static_cast<char>('a' + i % 26)) + "\n";
	return input;
}

// Takes over input and closes it once the client has its copy, so the caller must not use it
// afterwards. The receiver must already be listening and has to outlive the run.
ClientRun::ClientRun(Receiver &r, int input, const Options &options)
    : receiver(r), client({r.address()}, input, options)
{
	close(input);
	connection = receiver.accept_connection();
	EXPECT_GE(connection, 0) << "no connection";
}

ClientRun::~ClientRun()
{
	if (connection >= 0)
		close(connection);
}
