"""run_module.py against small modules of its own: a module that checked
nothing exits with SKIPPED, one that checked something with 0, one with a
fault with 1."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

from run_module import SKIPPED

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run_module.py")


class RunModule(unittest.TestCase):
    def test_status_by_what_the_module_checked(self):
        cases = [
            ("its set-up refuses", """
                def setUpModule():
                    raise unittest.SkipTest("nothing to test here")
                class T(unittest.TestCase):
                    def test_a(self): pass
             """, SKIPPED),
            ("every class's set-up refuses", """
                class T(unittest.TestCase):
                    @classmethod
                    def setUpClass(cls): raise unittest.SkipTest("no")
                    def test_a(self): pass
             """, SKIPPED),
            ("every test skips", """
                class T(unittest.TestCase):
                    def test_a(self): self.skipTest("no")
                    @unittest.skip("no")
                    def test_b(self): pass
             """, SKIPPED),
            ("it has no test", """
                class T(unittest.TestCase):
                    pass
             """, SKIPPED),
            ("one class refuses, a test of another runs", """
                class T(unittest.TestCase):
                    @classmethod
                    def setUpClass(cls): raise unittest.SkipTest("no")
                    def test_a(self): pass
                class U(unittest.TestCase):
                    def test_b(self): pass
             """, 0),
            ("a subtest skips", """
                class T(unittest.TestCase):
                    def test_a(self):
                        for i in (0, 1):
                            with self.subTest(i=i):
                                if i == 0:
                                    self.skipTest("no")
             """, 0),
            ("one test skips, another runs", """
                class T(unittest.TestCase):
                    def test_a(self): self.skipTest("no")
                    def test_b(self): pass
             """, 0),
            ("a test fails beside skips", """
                class T(unittest.TestCase):
                    def test_a(self): self.skipTest("no")
                    def test_b(self): self.fail("fault")
             """, 1),
            ("its set-up fails", """
                def setUpModule():
                    raise AssertionError("fault")
                class T(unittest.TestCase):
                    def test_a(self): pass
             """, 1),
        ]
        with tempfile.TemporaryDirectory() as directory:
            for number, (what, body, status) in enumerate(cases):
                with self.subTest(what):
                    name = "module_%d" % number
                    with open(os.path.join(directory, name + ".py"), "w") as f:
                        f.write("import unittest\n" + textwrap.dedent(body))
                    run = subprocess.run([sys.executable, RUNNER, name], capture_output=True, text=True, timeout=60,
                                         env=dict(os.environ, PYTHONPATH=directory), stdin=subprocess.DEVNULL)
                    self.assertEqual(run.returncode, status, run.stderr)


if __name__ == "__main__":
    unittest.main()
