// libFuzzer target: the real chunking and framing code on arbitrary input,
// its sends caught here and checked against the model of the wire format.
//
// The first input byte picks the faults that the caught send injects (0:
// none; otherwise the seed of a schedule of short and interrupted sends);
// the rest is standard input.
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../../src/line_relay.hpp"
#include "../wire_model.hpp"

static std::string wire;
static uint32_t fault_state;
static bool whole_messages;	// every call so far carried exactly one message

static uint32_t next_fault()
{
	fault_state = fault_state * 1103515245u + 12345u;
	return fault_state >> 16;
}

// Stands in for the C library's send: the relay's calls land here.
extern "C" ssize_t send(int, const void *buffer, size_t length, int flags)
{
	if (flags != 0 || length == 0 || length > line_buffer_size)
		abort();
	if (fault_state != 0) {
		uint32_t fault = next_fault();
		if (fault % 4 == 0) {
			errno = EINTR;
			return -1;
		}
		if (fault % 4 == 1)
			length = 1 + fault % length;
	}
	const char *bytes = static_cast<const char *>(buffer);
	if (bytes[length - 1] != '\0' || memchr(bytes, '\0', length - 1) != nullptr)
		whole_messages = false;
	wire.append(bytes, length);
	return static_cast<ssize_t>(length);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	fault_state = data[0];
	std::string input(reinterpret_cast<const char *>(data + 1), size - 1);

	FILE *in = fmemopen(input.data(), input.size(), "r");
	if (in == nullptr)
		abort();
	wire.clear();
	whole_messages = true;
	Connection connection;
	relay_stream(in, &connection);
	fclose(in);

	if (wire != expected_wire(input))
		abort();
	// Without faults, each send is one whole message.
	if (data[0] == 0 && !whole_messages)
		abort();
	return 0;
}
