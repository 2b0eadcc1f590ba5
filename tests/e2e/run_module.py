"""Runs one end-to-end test module as `python3 -m unittest -v MODULE` does,
and exits with SKIPPED when it checked nothing: every one of its tests was
skipped whole, or its module or classes refused to set up. ctest then
reports the module as skipped instead of passed.

    python3 run_module.py MODULE
"""

import sys
import unittest

# ctest's SKIP_RETURN_CODE for these tests, as automake's.
SKIPPED = 77


class OutcomeResult(unittest.TextTestResult):
    """Notes which tests ran and which of them were skipped whole. A skip
    of one subtest, or of a module's or class's set-up (which unittest
    records against a stand-in, not a test), is no test's whole skip."""

    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.started = set()
        self.skipped_whole = set()

    def startTest(self, test):
        super().startTest(test)
        self.started.add(test.id())

    def addSkip(self, test, reason):
        super().addSkip(test, reason)
        if isinstance(test, unittest.TestCase) and test.id() in self.started:
            self.skipped_whole.add(test.id())


def main(name):
    suite = unittest.defaultTestLoader.loadTestsFromName(name)
    result = unittest.TextTestRunner(verbosity=2, resultclass=OutcomeResult).run(suite)
    if not result.wasSuccessful():
        return 1
    checked = result.started - result.skipped_whole
    if not checked and result.skipped:
        print("%s: every test skipped" % name, file=sys.stderr)
        return SKIPPED
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
