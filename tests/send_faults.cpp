// Preloaded into marrowcaster by the tests: makes send() short or
// interrupted at chosen calls. SEND_FAULTS holds one letter per call,
// repeated once it runs out:
//   .  the real send        e  fail with EINTR, nothing sent
//   h  send half the bytes  1  send one byte
#include <sys/socket.h>

#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

using send_function = ssize_t (*)(int, const void *, size_t, int);

extern "C" ssize_t send(int fd, const void *buffer, size_t length, int flags)
{
	static auto real_send = reinterpret_cast<send_function>(dlsym(RTLD_NEXT, "send"));
	static const char *faults = getenv("SEND_FAULTS");
	static size_t calls = 0;

	char fault = '.';
	if (faults != nullptr && *faults != '\0')
		fault = faults[calls++ % strlen(faults)];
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
