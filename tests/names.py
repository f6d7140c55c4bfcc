#!/usr/bin/env python3
"""Holds the tests' names to what reads them: each GoogleTest suite is
declared in one file of tests/; every ctest name is short enough that the
README's test command prints lines of 100 columns at most; and every name
that tests/mutants.py, .ci/run or the prose gives resolves to a test.
docs/testing.md's table of where the tests live lists each file's suites.

usage: tests/names.py BUILD-DIR    (a build whose tests are discovered)
"""
import fnmatch
import glob
import importlib.util
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COLUMNS = 100
# ctest prints "  7/166 Test   #7: NAME ...   Passed    0.01 sec": the
# counters, then the name padded with a space and dots to the longest
# name and 4 more, then the status and time (21 columns).
AFTER_NAME = 4 + 21

# Where the tests are named, besides the tests themselves.
PROSE = ["README.md", "docs/*.md", "tests/README.md", "tests/*/README.md", "man/*.in", ".ci/run",
         "packaging/*.sh", "tools/*"]
# A test's name as prose writes it: Suite.Test, perhaps with /Row, or with
# * for any part; the suite in CamelCase.
NAMED = re.compile(r"(?<![\w.*\\])([A-Z][A-Za-z0-9]*[a-z][A-Za-z0-9]*\.[A-Z*][A-Za-z0-9*/]*)")

SUITE = re.compile(r"^\s*(?:TEST|TEST_F|TEST_P)\(\s*(\w+)\s*,|"
                   r"^\s*INSTANTIATE_TEST_SUITE_P\(\s*\w*\s*,\s*(\w+)", re.M)


def suites_by_file():
    """Each GoogleTest suite declared in tests/*.cpp, with the files that
    declare it."""
    files = {}
    for path in sorted(glob.glob(os.path.join(ROOT, "tests", "*.cpp"))):
        with open(path) as f:
            for match in SUITE.finditer(f.read()):
                name = match.group(1) or match.group(2)
                files.setdefault(name, set()).add(os.path.relpath(path, ROOT))
    return files


def ctest_names(build):
    """The names of every test in build, as ctest would list them: read
    from the files CMake writes for ctest (CTestTestfile.cmake, and the
    lists of the tests that GoogleTest's discovery wrote). Asking ctest
    itself (ctest -N) would write a new Testing/Temporary/LastTest.log over
    the one of the run that is running this test."""
    names = []
    for directory, _, files in os.walk(build):
        for file in sorted(files):
            if file == "CTestTestfile.cmake" or file.endswith("_tests.cmake"):
                with open(os.path.join(directory, file), errors="replace") as f:
                    names += re.findall(r"^\s*add_test\(\s*\[=\[(.*?)\]=\]", f.read(), re.M)
    return names


def longest_name(count):
    """The longest name that keeps ctest's lines within COLUMNS when it
    runs count tests: its counters take three fields of count's digits."""
    digits = len(str(count))
    return COLUMNS - (3 * digits + len("/ Test #: ")) - AFTER_NAME


def mutant_patterns():
    """The ctest regular expressions that tests/mutants.py names."""
    spec = importlib.util.spec_from_file_location("mutants", os.path.join(ROOT, "tests", "mutants.py"))
    mutants = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mutants)
    return [(m[0], m[4]) for m in mutants.MUTANTS if m[4]]


def suites_in_table():
    """Each test file in docs/testing.md's table of where the tests live,
    with the suites its row gives, and the row's line number."""
    rows = {}
    with open(os.path.join(ROOT, "docs", "testing.md")) as f:
        for number, line in enumerate(f, 1):
            cells = line.split("|")
            file = re.fullmatch(r"\s*`(tests/\w+\.cpp)`\s*", cells[1]) if len(cells) > 3 else None
            if file:
                rows[file.group(1)] = (set(re.findall(r"`(\w+)`", cells[2])), number)
    return rows


def named_in_prose():
    """(file, line number, name) for each test's name the prose gives."""
    found = []
    for pattern in PROSE:
        for path in sorted(glob.glob(os.path.join(ROOT, pattern))):
            if not os.path.isfile(path):
                continue
            with open(path, errors="replace") as f:
                for number, line in enumerate(f, 1):
                    for match in NAMED.finditer(line):
                        found.append((os.path.relpath(path, ROOT), number, match.group(1)))
    return found


def main():
    if len(sys.argv) != 2 or sys.argv[1].startswith("-"):
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    names = ctest_names(sys.argv[1])
    if not names:
        sys.exit(f"names: {sys.argv[1]} has no tests")
    problems = []

    for suite, files in sorted(suites_by_file().items()):
        if len(files) > 1:
            problems.append(f"suite {suite} is declared in {', '.join(sorted(files))}")

    declared = {}
    for suite, files in suites_by_file().items():
        for file in files:
            declared.setdefault(file, set()).add(suite)
    table = suites_in_table()
    for file in sorted(declared.keys() | table.keys()):
        listed, number = table.get(file, (set(), None))
        if number is None:
            problems.append(f"docs/testing.md: {file} has no row in the table of where the tests live")
        elif listed != declared.get(file, set()):
            problems.append(f"docs/testing.md:{number}: {file} declares "
                            f"{', '.join(sorted(declared.get(file, set()))) or 'no suite'}, "
                            f"the table lists {', '.join(sorted(listed)) or 'none'}")

    most = longest_name(len(names))
    for name in names:
        if len(name) > most:
            problems.append(f"{name}: {len(name)} characters, more than the {most} "
                            f"that keep ctest's lines within {COLUMNS} columns")

    for mutant, pattern in mutant_patterns():
        if not any(re.search(pattern, name) for name in names):
            problems.append(f"tests/mutants.py: '{mutant}' names {pattern}, which no test matches")

    for path, number, named in named_in_prose():
        if not any(fnmatch.fnmatchcase(name, named) or fnmatch.fnmatchcase(name, named + "/*")
                   for name in names):
            problems.append(f"{path}:{number}: no test is called {named}")

    for problem in problems:
        print(f"names: {problem}")
    if problems:
        return 1
    print(f"names: {len(names)} tests, the longest name {max(map(len, names))} characters "
          f"(at most {most})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
