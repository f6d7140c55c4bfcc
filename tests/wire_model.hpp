// What marrowcaster must send for an input, written independently of the
// program: one pass over the bytes, keeping count of the current chunk.
#ifndef MARROWCASTER_TESTS_WIRE_MODEL_HPP
#define MARROWCASTER_TESTS_WIRE_MODEL_HPP

#include <string>

// A chunk ends after a newline, at its 255th byte or at the end of the
// input; a message ends at a zero byte or at the end of its chunk, where
// a zero byte is added unless the chunk's last byte was one.
inline std::string expected_wire(const std::string &input)
{
	std::string wire;
	size_t in_chunk = 0;
	bool message_open = false;
	for (char byte : input) {
		wire += byte;
		in_chunk++;
		message_open = byte != '\0';
		if (byte == '\n' || in_chunk == 255) {
			if (message_open)
				wire += '\0';
			in_chunk = 0;
			message_open = false;
		}
	}
	if (message_open)
		wire += '\0';
	return wire;
}

#endif
