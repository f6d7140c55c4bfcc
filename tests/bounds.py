"""The program's bounds, read from the one place that states them
(src/connection_rules.hpp), for the Python tests: a test's wait that
depends on one is that bound plus a margin of the test's own.

SILENCE   the host's silence after which an unanswered attempt of the
          kernel's ends the run, in seconds
WINDOW    the least time such an attempt is given for its answer
BACKOFF   the longest Linux leaves between two attempts
CLOSE     how long a server that talked is given to close, in seconds
GRACE     the least wait after the end of the stream, in seconds
LOOK      the longest between two looks while bytes await acknowledgement
PORT      the server's port
"""
import os
import re

_HEADER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                       "src", "connection_rules.hpp")


def _constants():
    """{name: value} of the header's integer constexpr constants."""
    with open(_HEADER) as f:
        text = f.read()
    return {name: int(value.replace("'", ""))
            for name, value in re.findall(r"constexpr std::u?int\d+_t (\w+) = ([\d']+);", text)}


_BOUNDS = _constants()
SILENCE = _BOUNDS["silence_bound_ns"] / 1e9
WINDOW = _BOUNDS["least_answer_window_ns"] / 1e9
BACKOFF = _BOUNDS["longest_backoff_ns"] / 1e9
CLOSE = _BOUNDS["close_bound_ns"] / 1e9
GRACE = _BOUNDS["least_grace_ns"] / 1e9
LOOK = _BOUNDS["longest_look_ns"] / 1e9
PORT = _BOUNDS["server_port"]
