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
WORST_GIVE_UP  the latest give-up after the host's last answer: SILENCE +
          BACKOFF + WINDOW

The prose states them too, in README.md and docs/, and only in the phrases
of PHRASES below; run as a script, this checks every such phrase against
the header, and that no figure equal to a bound stands outside them.

usage: tests/bounds.py --check [MANUAL]    (MANUAL: the configured page)
"""
import glob
import os
import re
import sys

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
WORST_GIVE_UP = SILENCE + BACKOFF + WINDOW

# Each phrase in which the prose states a bound, or a figure made of one,
# and what it must say: {} is a figure, and the expression beside it (one
# for each {}) its value, in the phrase's unit, from the names above. A
# phrase without {} relies on the bounds in words; its expression must
# hold. The manual page's phrases are the configured page's.
PHRASES = [
    # The port.
    ("port {} of", "PORT"),
    ("TCP-LISTEN:{}", "PORT"),
    ("TCP\\-LISTEN:{}", "PORT"),
    ("dport = :{}", "PORT"),
    ("Port {} of", "PORT"),
    ("connects to port {}", "PORT"),
    ("src 127.0.0.1:{}", "PORT"),
    ("127.x.y.z:{}", "PORT"),
    ("connection to port {} failed", "PORT"),
    # The collectors' configurations (packaging/collectors/).
    ("TCP port {}", "PORT"),
    ('port="{}"', "PORT"),
    ("port({})", "PORT"),
    ("listens on port {}", "PORT"),
    ("sport = :{}", "PORT"),
    # The silence after which an unanswered attempt ends the run, the
    # window that attempt is given, and the give-up at its latest.
    ("silent for {} s with bytes awaiting", "SILENCE"),
    ("silent for {} seconds with bytes awaiting", "SILENCE"),
    ("silent for {} s, then an attempt", "SILENCE"),
    ("silent for {} seconds, then an", "SILENCE"),
    ("silent for {} seconds while", "SILENCE"),
    ("host silent for {} s", "SILENCE"),
    ("attempt at {} s exactly", "SILENCE"),
    ("give-up after {} s of that silence", "SILENCE"),
    ("can leave {} s in which", "SILENCE"),
    ("unanswered for {} s, or two round trips", "WINDOW"),
    ("unanswered for {} second, or two round trips", "WINDOW"),
    ("unanswered for {} seconds, or two round trips", "WINDOW"),
    ("a round trip under half a second", "WINDOW == 1"),
    ("at most {} s after the host fell silent", "WORST_GIVE_UP"),
    ("acknowledged nothing for {} s", "SILENCE"),
    ("answered nothing for\n{} s", "SILENCE"),
    ("answered nothing for {} s", "SILENCE"),
    ("answer window ({} s", "WINDOW"),
    ("unanswered for {} s.", "SILENCE"),
    ("at most {} seconds after the host fell silent", "WORST_GIVE_UP"),
    ("{} to {} s after the line", ("SILENCE", "WORST_GIVE_UP")),
    # The tests' waits and bounds made of them (tests/end_test.cpp,
    # tests/network/): a give-up is met within 5 s of its latest.
    ("between {} and {} s after the cut", ("SILENCE", "WORST_GIVE_UP + 5")),
    ("between {} and {} s after that line", ("SILENCE", "WORST_GIVE_UP + 5")),
    ("still waits at {} s", "SILENCE + 10"),
    ("after {} s of idle input", "SILENCE + 10"),
    ("pause of {} s", "SILENCE + 10"),
    ("cuts {} s apart", "SILENCE + 5"),
    ("{} s of standing still", "WORST_GIVE_UP + 30"),
    ("never reads for {} to {} s", ("SILENCE + 5", "SILENCE + 15")),
    ("from {} s into a run", "SILENCE - 10"),
    ("the last look at {} s", "SILENCE"),
    # How long a server that talked is given to close.
    ("up to {} s to close", "CLOSE"),
    ("up to {} seconds to close", "CLOSE"),
    ("to close (at most {} s)", "CLOSE"),
    ("{} s after the acknowledgement", "CLOSE"),
    ("status 0 at the {} s bound", "CLOSE"),
    # The grace after the end of the stream.
    ("grace of {} ms", "GRACE * 1000"),
    ("never less than {} ms", "GRACE * 1000"),
    ("({} ms at least", "GRACE * 1000"),
    ("short grace ({} ms", "GRACE * 1000"),
    # The looks while bytes await their acknowledgement.
    ("one look a second", "LOOK == 1"),
    ("look once a second", "LOOK == 1"),
    ("never more than {} second apart", "LOOK"),
    ("never more than {} seconds apart", "LOOK"),
]
# Figures that equal a bound but are none; each must still be found.
NOT_BOUNDS = [
    "held open 0 to 30 s",	# the campaign's pipelines, whatever the bounds
    "stop timeout (90 s)",	# systemd's own
    "hold back the restart 90 s",	# systemd's own
    "RFC 1122 (4.2.3.5), at least 100 s",	# the RFC's floor for the silence bound
    "TCP_RTO_MAX, 120 s",	# Linux's, which the longest back-off follows
    "random.Random(7701)",	# the benchmark's seed
    "collector stopped 30 s",	# a fault of the unit's measured rows, whatever the bounds
    "stopped for 30 s, refusing",	# the same fault
    "up to about 30 s later",	# TCP's retransmission after a silence of 40 s, as measured
]
# The prose held to the phrases: the documents, and the tools, the
# benchmark and the packaging whole. The measurements and the changelogs
# are records of their day.
PROSE = ["README.md", "docs/*.md", "tests/README.md", "tests/*/README.md", "tools/*", "bench/*",
         "packaging/*", "packaging/*/*", "debian/*", "debian/*/*"]
NOT_PROSE = ["docs/measurements.md", "debian/changelog", "packaging/rpmlint.toml"]
# The sources whose comments are held to them (C and C++ comments, and in
# Python and CMake the lines' comments and Python's docstrings).
COMMENTED = ["CMakeLists.txt", "cmake/*.cmake", "src/*", "tests/*.cpp", "tests/*.hpp", "tests/*.py",
             "tests/CMakeLists.txt", "tests/*/*.py", "tests/*/*.cpp", "tests/*/CMakeLists.txt"]
NOT_COMMENTED = ["tests/bounds.py"]
# The manual page's source: its bounds come from the header when CMake
# configures it, so it states none itself.
MANUAL_SOURCE = "man/marrowcaster.1.in"

_FIGURE = r"(\d+(?:\.\d+)?)"
_TIMED = re.compile(r"(?<![\w.])(\d+(?:\.\d+)?)[ -]?(ms|s|seconds?)\b(?!/)")


def _pattern(phrase):
    """The regular expression of phrase: its figures captured, its spaces
    any run of white space, as a line break in the prose falls."""
    pieces = [r"\s+".join(re.escape(word) for word in piece.split(" "))
              for piece in phrase.split("{}")]
    return re.compile(_FIGURE.join(pieces))


def _comments(path, text):
    """text with all but its comments blanked out, its lines kept where
    they are."""
    if path.endswith((".cpp", ".hpp", ".c", ".h")):
        found = r"//[^\n]*|/\*.*?\*/"
    elif path.endswith(".py"):
        found = r'#[^\n]*|"""(?:.|\n)*?"""'
    else:
        found = r"#[^\n]*"
    kept = re.sub(r"[^\n]", " ", text)
    for match in re.finditer(found, text):
        kept = kept[:match.start()] + match.group(0) + kept[match.end():]
    return kept


def _record_cut(path, text):
    """text without what is a record of its day: an RPM spec's changelog."""
    if path.endswith(".spec") and "\n%changelog" in text:
        return text[:text.index("\n%changelog")]
    return text


def _line(text, offset):
    """The number of the line of text that offset falls in."""
    return text.count("\n", 0, offset) + 1


def _check_text(path, text, problems, typed=""):
    """Holds each phrase in text to the header, and reports each figure
    equal to a bound that no phrase holds, into problems as "path:line:
    what". Where typed says why, every figure of a phrase is a problem."""
    names = {name: value for name, value in globals().items() if name.isupper()}
    first = len(problems)
    held = []
    for phrase, expressions in PHRASES + [(p, None) for p in NOT_BOUNDS]:
        for match in _pattern(phrase).finditer(text):
            held.append(match.span())
            if expressions is None:
                continue
            if isinstance(expressions, str):
                expressions = (expressions,)
            where = f"{path}:{_line(text, match.start())}"
            if typed and match.groups():
                problems.append(f"{where}: '{' '.join(match.group(0).split())}' {typed}")
                continue
            values = [eval(e, {}, names) for e in expressions]	# noqa: S307, the table's own
            if not match.groups():
                if not values[0]:
                    problems.append(f"{where}: '{match.group(0)}' is no longer true: "
                                    f"{expressions[0]} fails")
                continue
            for figure, value, expression in zip(match.groups(), values, expressions):
                if abs(float(figure) - value) > 1e-9:
                    problems.append(f"{where}: '{' '.join(match.group(0).split())}' says {figure}, "
                                    f"the header makes it {value:g} ({expression})")

    def unheld(start, end):
        """True when no phrase's match covers text[start:end]."""
        return not any(s <= start and end <= e for s, e in held)

    bounds = {SILENCE, WINDOW, BACKOFF, CLOSE, GRACE, LOOK, WORST_GIVE_UP}
    for match in _TIMED.finditer(text):
        seconds = float(match.group(1)) / (1000 if match.group(2) == "ms" else 1)
        if any(abs(seconds - b) < 1e-9 for b in bounds) and unheld(*match.span()):
            problems.append(f"{path}:{_line(text, match.start())}: '{match.group(0)}' equals a bound "
                            f"but {typed or 'is in no phrase of tests/bounds.py'}")
    for match in re.finditer(rf"(?<!\d){PORT}(?!\d)", text):
        if unheld(*match.span()):
            problems.append(f"{path}:{_line(text, match.start())}: the port {PORT} "
                            f"{typed or 'is in no phrase of tests/bounds.py'}")
    problems[first:] = sorted(problems[first:], key=lambda p: int(p[len(path) + 1:].split(":")[0]))


def check(manual=None):
    """Every problem of the prose, the manual page's source and the
    configured manual page (when given) against the header."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    problems = []

    def files(patterns, skipped):
        skipped = {os.path.join(root, p) for p in skipped}
        return [p for pattern in patterns for p in sorted(glob.glob(os.path.join(root, pattern)))
                if p not in skipped and os.path.isfile(p)]

    for path in files(PROSE, NOT_PROSE) + ([manual] if manual else []):
        with open(path, errors="replace") as f:
            text = f.read()
        name = os.path.relpath(path, root) if path != manual else path
        _check_text(name, _record_cut(name, text), problems)
    for path in files(COMMENTED, NOT_COMMENTED):
        with open(path, errors="replace") as f:
            text = f.read()
        name = os.path.relpath(path, root)
        _check_text(name, _comments(name, text), problems)
    # Each figure let pass is still there to be let pass.
    texts = []
    for path in files(PROSE, NOT_PROSE) + files(COMMENTED, NOT_COMMENTED):
        with open(path, errors="replace") as f:
            texts.append(f.read())
    for phrase in NOT_BOUNDS:
        if not any(_pattern(phrase).search(text) for text in texts):
            problems.append(f"tests/bounds.py: '{phrase}', let pass as no bound, is found nowhere")
    # The source states no bound: each is an @variable@ that CMake fills in.
    with open(os.path.join(root, MANUAL_SOURCE)) as f:
        source = f.read()
    _check_text(MANUAL_SOURCE, source, problems,
                typed="is typed: write the @variable@ that CMake takes from the header")
    return problems


def main():
    if len(sys.argv) not in (2, 3) or sys.argv[1] != "--check":
        print("usage: tests/bounds.py --check [MANUAL]", file=sys.stderr)
        return 2
    problems = check(sys.argv[2] if len(sys.argv) == 3 else None)
    for problem in problems:
        print(f"bounds: {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
