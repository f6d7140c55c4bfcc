// Preloaded into marrowcaster by the tests, to watch and disturb it.
//
// SEND_FAULTS makes send() short or interrupted at chosen calls: one letter
// per call, repeated once it runs out:
//   .  the real send        e  fail with EINTR, nothing sent
//   h  send half the bytes  1  send one byte
// POLL_FAULTS and READ_FAULTS do the same with 'e' for ppoll() and for
// read() of standard input: a signal that interrupts the wait or the read;
// in READ_FAULTS, 'a' fails the read with EAGAIN, as a non-blocking input
// whose bytes another reader took after the wait.
// SEND_LOG names a file to which each send() call appends "LENGTH FLAGS\n".
// FD_LOG names a file to which the process, as it exits, writes the number
// of each descriptor above 2 that is still open, one per line.
// LOOK_LOG names a file to which each getsockopt(TCP_INFO) call appends the
// time it returned, in nanoseconds on the monotonic clock.
// TCP_INFO_OLDER=1 cuts what getsockopt(TCP_INFO) returns where an older
// kernel's struct tcp_info ended, before tcpi_bytes_acked; TCP_INFO_LENGTH=N
// cuts it to N bytes (qemu-user returns the first 4).
// TCP_INFO_RTT_US=N makes it report a smoothed round trip of N microseconds,
// and TCP_INFO_ACKED_CAP=N no more than N acknowledged bytes.
// FOPENCOOKIE_FAILS=1 makes fopencookie() fail with ENOMEM.
// READ_LOG names a file to which the process, as it exits, writes the
// number of read() calls it made on its standard input.
// END_LOG names a file to which each shutdown() call appends its time, as
// LOOK_LOG does.
// TCP_USER_TIMEOUT_MS=N gives each socket that connect() connects a
// TCP_USER_TIMEOUT of N ms: the kernel gives the connection up itself
// (ETIMEDOUT) once data has gone unacknowledged that long.
// WALL_CLOCK_STEP_S=N puts each reading of CLOCK_REALTIME N seconds behind
// the one before it, as a wall clock stepped back between any two.
// AFTER_CLOSE_LOG names a file to which each call on a socket that the
// process has closed (send, recv, getsockopt, setsockopt, shutdown, or a
// ppoll that watches it) appends "CALL FD\n".
#include <linux/tcp.h>
#include <sys/socket.h>

#include <netinet/in.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>

using send_function = ssize_t (*)(int, const void *, size_t, int);
using getsockopt_function = int (*)(int, int, int, void *, socklen_t *);
using shutdown_function = int (*)(int, int);
using read_function = ssize_t (*)(int, void *, size_t);
using ppoll_function = int (*)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *);
using recv_function = ssize_t (*)(int, void *, size_t, int);
using setsockopt_function = int (*)(int, int, int, const void *, socklen_t);
using close_function = int (*)(int);
using clock_gettime_function = int (*)(clockid_t, struct timespec *);
using connect_function = int (*)(int, const struct sockaddr *, socklen_t);

static unsigned long input_reads = 0;
constexpr int tracked_descriptors = 1024;
static bool closed_socket[tracked_descriptors];	// sockets that close() has closed

// Appends text to the file named by the environment variable, keeping errno.
static void append(const char *variable, const char *text)
{
	const char *path = getenv(variable);
	if (path == nullptr)
		return;
	int saved = errno;
	int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
	if (fd >= 0) {
		ssize_t ignored = write(fd, text, strlen(text));
		(void)ignored;
		close(fd);
	}
	errno = saved;
}

// Appends the time on the monotonic clock, in nanoseconds, as a line.
static void append_time(const char *variable)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	char record[64];
	snprintf(record, sizeof record, "%lld\n",
	         static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
	append(variable, record);
}

// The fault of the next call that a pattern of faults (as SEND_FAULTS)
// governs, counting calls; '.' when there is none.
static char next_fault(const char *faults, size_t *calls)
{
	if (faults == nullptr || *faults == '\0')
		return '.';
	return faults[(*calls)++ % strlen(faults)];
}

// Notes in AFTER_CLOSE_LOG a call named call on fd when fd is a socket
// that the process has closed.
static void check_not_closed(const char *call, int fd)
{
	if (fd < 0 || fd >= tracked_descriptors || !closed_socket[fd])
		return;
	char record[64];
	snprintf(record, sizeof record, "%s %d\n", call, fd);
	append("AFTER_CLOSE_LOG", record);
}

extern "C" int close(int fd)
{
	static auto real_close = reinterpret_cast<close_function>(dlsym(RTLD_NEXT, "close"));
	static auto real_getsockopt =
	    reinterpret_cast<getsockopt_function>(dlsym(RTLD_NEXT, "getsockopt"));
	int type;
	socklen_t size = sizeof type;
	int saved = errno;
	bool is_socket = fd >= 0 && fd < tracked_descriptors &&
	              real_getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0;
	errno = saved;
	int result = real_close(fd);
	if (is_socket && result == 0)
		closed_socket[fd] = true;
	return result;
}

extern "C" int connect(int fd, const struct sockaddr *address, socklen_t length)
{
	static auto real_connect = reinterpret_cast<connect_function>(dlsym(RTLD_NEXT, "connect"));
	static auto real_setsockopt =
	    reinterpret_cast<setsockopt_function>(dlsym(RTLD_NEXT, "setsockopt"));
	static const char *user_timeout = getenv("TCP_USER_TIMEOUT_MS");
	int result = real_connect(fd, address, length);
	if (result == 0 && user_timeout != nullptr) {
		unsigned ms = static_cast<unsigned>(strtoul(user_timeout, nullptr, 10));
		int saved = errno;
		if (real_setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms) < 0)
			abort();
		errno = saved;
	}
	return result;
}

extern "C" ssize_t recv(int fd, void *buffer, size_t length, int flags)
{
	static auto real_recv = reinterpret_cast<recv_function>(dlsym(RTLD_NEXT, "recv"));
	check_not_closed("recv", fd);
	return real_recv(fd, buffer, length, flags);
}

extern "C" int setsockopt(int fd, int level, int name, const void *value, socklen_t length)
{
	static auto real_setsockopt =
	    reinterpret_cast<setsockopt_function>(dlsym(RTLD_NEXT, "setsockopt"));
	check_not_closed("setsockopt", fd);
	return real_setsockopt(fd, level, name, value, length);
}

extern "C" ssize_t send(int fd, const void *buffer, size_t length, int flags)
{
	static auto real_send = reinterpret_cast<send_function>(dlsym(RTLD_NEXT, "send"));
	static const char *faults = getenv("SEND_FAULTS");
	static size_t calls = 0;
	check_not_closed("send", fd);

	char record[64];
	snprintf(record, sizeof record, "%zu %d\n", length, flags);
	append("SEND_LOG", record);

	char fault = next_fault(faults, &calls);
	switch (fault) {
	case 'e':
		errno = EINTR;
		return -1;
	case 'h':
		length = (length + 1) / 2;
		break;
	case '1':
		length = length > 0 ? 1 : 0;
		break;
	default:
		break;
	}
	return real_send(fd, buffer, length, flags);
}

extern "C" int getsockopt(int fd, int level, int name, void *value, socklen_t *length)
{
	static auto real_getsockopt =
	    reinterpret_cast<getsockopt_function>(dlsym(RTLD_NEXT, "getsockopt"));
	static const bool older = getenv("TCP_INFO_OLDER") != nullptr;
	check_not_closed("getsockopt", fd);
	if (level != IPPROTO_TCP || name != TCP_INFO)
		return real_getsockopt(fd, level, name, value, length);

	static const char *rtt = getenv("TCP_INFO_RTT_US");
	static const char *acked_cap = getenv("TCP_INFO_ACKED_CAP");

	static const char *cut = getenv("TCP_INFO_LENGTH");
	if (older && length != nullptr && *length > offsetof(tcp_info, tcpi_bytes_acked))
		*length = offsetof(tcp_info, tcpi_bytes_acked);
	if (cut != nullptr && length != nullptr && *length > strtoul(cut, nullptr, 10))
		*length = static_cast<socklen_t>(strtoul(cut, nullptr, 10));
	int result = real_getsockopt(fd, level, name, value, length);
	// Logged after the call, as close as it can be to the time the client
	// takes for the look: writing the log takes time of its own.
	append_time("LOOK_LOG");
	auto *info = static_cast<tcp_info *>(value);
	auto has = [length](size_t offset, size_t size) {
		return length != nullptr && offset + size <= *length;
	};
	if (result == 0 && rtt != nullptr && has(offsetof(tcp_info, tcpi_rtt), sizeof info->tcpi_rtt))
		info->tcpi_rtt = static_cast<__u32>(strtoul(rtt, nullptr, 10));
	if (result == 0 && acked_cap != nullptr &&
	    has(offsetof(tcp_info, tcpi_bytes_acked), sizeof info->tcpi_bytes_acked)) {
		__u64 cap = strtoull(acked_cap, nullptr, 10);
		if (info->tcpi_bytes_acked > cap)
			info->tcpi_bytes_acked = cap;
	}
	return result;
}

extern "C" int clock_gettime(clockid_t clock, struct timespec *time)
{
	static auto real_clock_gettime =
	    reinterpret_cast<clock_gettime_function>(dlsym(RTLD_NEXT, "clock_gettime"));
	static const char *step = getenv("WALL_CLOCK_STEP_S");
	static long long steps = 0;
	int result = real_clock_gettime(clock, time);
	if (result == 0 && step != nullptr && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE))
		time->tv_sec -= static_cast<time_t>(++steps * strtoll(step, nullptr, 10));
	return result;
}

extern "C" int shutdown(int fd, int how)
{
	static auto real_shutdown = reinterpret_cast<shutdown_function>(dlsym(RTLD_NEXT, "shutdown"));
	check_not_closed("shutdown", fd);
	append_time("END_LOG");
	return real_shutdown(fd, how);
}

extern "C" ssize_t read(int fd, void *buffer, size_t size)
{
	static auto real_read = reinterpret_cast<read_function>(dlsym(RTLD_NEXT, "read"));
	static const char *faults = getenv("READ_FAULTS");
	static size_t calls = 0;
	if (fd != STDIN_FILENO)
		return real_read(fd, buffer, size);
	input_reads++;
	char fault = next_fault(faults, &calls);
	if (fault == 'e' || fault == 'a') {
		errno = fault == 'e' ? EINTR : EAGAIN;
		return -1;
	}
	return real_read(fd, buffer, size);
}

extern "C" int ppoll(struct pollfd *fds, nfds_t count, const struct timespec *timeout,
                     const sigset_t *mask)
{
	static auto real_ppoll = reinterpret_cast<ppoll_function>(dlsym(RTLD_NEXT, "ppoll"));
	static const char *faults = getenv("POLL_FAULTS");
	static size_t calls = 0;
	for (nfds_t i = 0; i < count; i++)
		check_not_closed("ppoll", fds[i].fd);
	if (next_fault(faults, &calls) == 'e') {
		errno = EINTR;
		return -1;
	}
	return real_ppoll(fds, count, timeout, mask);
}

extern "C" FILE *fopencookie(void *cookie, const char *mode, cookie_io_functions_t functions)
{
	using fopencookie_function = FILE *(*)(void *, const char *, cookie_io_functions_t);
	static auto real_fopencookie =
	    reinterpret_cast<fopencookie_function>(dlsym(RTLD_NEXT, "fopencookie"));
	if (getenv("FOPENCOOKIE_FAILS") != nullptr) {
		errno = ENOMEM;
		return nullptr;
	}
	return real_fopencookie(cookie, mode, functions);
}

__attribute__((destructor)) static void count_input_reads()
{
	char record[32];
	snprintf(record, sizeof record, "%lu\n", input_reads);
	append("READ_LOG", record);
}

__attribute__((destructor)) static void list_open_descriptors()
{
	if (getenv("FD_LOG") == nullptr)
		return;
	DIR *fds = opendir("/proc/self/fd");
	if (fds == nullptr)
		return;
	char open_ones[4096] = "";
	while (struct dirent *entry = readdir(fds)) {
		int fd = atoi(entry->d_name);
		if (entry->d_name[0] == '.' || fd <= 2 || fd == dirfd(fds))
			continue;
		size_t used = strlen(open_ones);
		snprintf(open_ones + used, sizeof open_ones - used, "%d\n", fd);
	}
	closedir(fds);
	append("FD_LOG", open_ones);
}
