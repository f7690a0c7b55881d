"""The small runner the command-line test scripts share: a table of test
functions, a check that fails a test with a message, and a main that runs
one test by name and says how it went."""
import argparse

# A guard against a hang, not a measurement: no test expects to come near it.
HANG_GUARD_S = 90

TESTS = {}


def test(fn):
    TESTS[fn.__name__] = fn
    return fn


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def main(add_arguments, configure):
    """Parses the script's own options (add_arguments) and the test's name,
    hands the options to configure, runs the test: exit code 0 or 1."""
    parser = argparse.ArgumentParser()
    add_arguments(parser)
    parser.add_argument("test", choices=sorted(TESTS))
    args = parser.parse_args()
    configure(args)
    try:
        TESTS[args.test]()
    except Failure as e:
        print("FAIL %s: %s" % (args.test, e))
        return 1
    print("ok %s" % args.test)
    return 0
