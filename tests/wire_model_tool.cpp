// Writes to standard output what the wire model says marrowcaster must send
// for the whole of standard input, so that other models can be held to it.
#include "wire_model.hpp"

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

int main()
{
	std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
	const std::string wire = expected_wire(input);
	if (std::fwrite(wire.data(), 1, wire.size(), stdout) != wire.size() || std::fflush(stdout) != 0) {
		std::perror("wire_model_tool: write");
		return 1;
	}
	return 0;
}
