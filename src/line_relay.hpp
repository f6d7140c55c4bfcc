#ifndef MARROWCASTER_LINE_RELAY_HPP
#define MARROWCASTER_LINE_RELAY_HPP

#include <cstddef>
#include <cstdio>

#include "connection_rules.hpp"

constexpr std::size_t line_buffer_size = 256;	// one chunk of text plus its zero byte

// Sends standard input on the connection as zero-terminated messages until
// it ends; a failed read or send ends the run.
void relay_lines(Connection *connection);

// relay_lines on any stream; the chunking and framing live here.
void relay_stream(FILE *in, Connection *connection);

#endif
