// How a run fails: where the failure is found, its one diagnostic is
// written and the process ends with status 1, as err(1) does. Nothing of
// the run goes on after it; whatever must still be done first (the reset
// of a connection given up) is done before the call.
#ifndef MARROWCASTER_FAILURE_HPP
#define MARROWCASTER_FAILURE_HPP

#include <cstdio>
#include <cstdlib>

// Writes "marrowcaster: WHAT: REASON" (without a reason, "marrowcaster:
// WHAT") and a newline to standard error, in one write, and ends the run
// with status 1. what is the failed call (or the host whose lookup
// failed), or the failure's own text; reason is the system's text for the
// error, as perror gives it.
[[noreturn]] inline void fail(const char *what, const char *reason = nullptr)
{
	if (reason != nullptr)
		fprintf(stderr, "marrowcaster: %s: %s\n", what, reason);
	else
		fprintf(stderr, "marrowcaster: %s\n", what);
	exit(1);
}

#endif
