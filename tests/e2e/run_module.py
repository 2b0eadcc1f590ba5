"""Runs one end-to-end test module as `python3 -m unittest -v MODULE` does,
and exits with SKIPPED when it checked nothing: every one of its tests was
skipped whole, its module or classes refused to set up, or it has no test.
ctest then reports the module as skipped instead of passed.

    python3 run_module.py MODULE
"""

import sys
import unittest

# ctest's SKIP_RETURN_CODE for these tests, as automake's.
SKIPPED = 77


class StartedResult(unittest.TextTestResult):
    """Notes the id of each test that started. A skip of one subtest, or of
    a module's or class's set-up, is recorded against a stand-in whose id
    never started."""

    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.started = set()

    def startTest(self, test):
        super().startTest(test)
        self.started.add(test.id())


def main(name):
    suite = unittest.defaultTestLoader.loadTestsFromName(name)
    result = unittest.TextTestRunner(verbosity=2, resultclass=StartedResult).run(suite)
    if not result.wasSuccessful():
        return 1
    checked = result.started - {test.id() for test, _ in result.skipped}
    if not checked:
        print("%s: no test checked anything" % name, file=sys.stderr)
        return SKIPPED
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
