"""Long and wide runs: a supervisor through many restarts keeps its
descriptors and memory, valgrind finds nothing in a run with restarts, and
many supervisors at once each relay every line."""

import os
import re
import shutil
import signal
import subprocess
import unittest

from support import (DEADLINE, LINES, PROCWARD, ProcwardTestCase, become_subreaper, children_of_this_process,
                     fd_targets, numbered, read_file, read_pid, status_of, wait_exit, wait_for)

PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024


def sanitized():
    """Whether procward is built with a sanitizer: its run time then has
    memory of its own that grows, and valgrind cannot run it."""
    with open(PROCWARD, "rb") as f:
        binary = f.read()
    return b"__asan_init" in binary or b"__ubsan_handle" in binary or b"__tsan_init" in binary


def valgrind_cannot_run():
    """Why valgrind cannot run procward here (a binary of an architecture it
    was not built for, a tool missing), or None when it can."""
    probe = subprocess.run(["valgrind", "--tool=memcheck", "-q", PROCWARD, "-h"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=DEADLINE * 4)
    if probe.returncode == 0:
        return None
    said = " ".join(filter(None, (line.removeprefix("valgrind:").strip()
                                  for line in probe.stderr.decode(errors="replace").splitlines())))
    return "valgrind cannot run %s: %s" % (PROCWARD, said.split(". ")[0] or "status %d" % probe.returncode)


def setUpModule():
    become_subreaper()


class Soak(ProcwardTestCase):
    def test_descriptors_and_memory_stay_the_same_through_restarts(self):
        out = self.path("out")
        stamps = self.path("stamps")
        child_pidfile = self.path("child.pid")
        # Each run lives about 0.1 s and writes all the time.
        run = numbered(0, 1000)
        supervisor = self.start_supervisor("-R", "1", "-p", child_pidfile, "-o", out, "sh", "-c",
                                           'echo >> "$0"; exec "$1" 1000 1000 10', stamps, LINES)

        def in_the_wait_after(runs):
            """Descriptors and memory while the supervisor waits after run
            number `runs`, once two looks in a row agree on being there."""
            def look():
                if (read_file(stamps) or b"").count(b"\n") != runs or read_file(child_pidfile) != b"":
                    return None
                fds = fd_targets(supervisor)
                if any(target.startswith("pipe:") for target in fds.values()):
                    return None  # the next run is being started
                status = status_of(supervisor)
                memory = {key: int(status[key].split()[0]) for key in ("VmRSS", "VmData", "RssAnon")}
                if (read_file(stamps) or b"").count(b"\n") != runs or fd_targets(supervisor) != fds:
                    return None
                return fds, memory
            return wait_for(look, timeout=DEADLINE + 3 * runs, what="the wait after run %d" % runs)

        fds_early, memory_early = in_the_wait_after(5)
        fds_late, memory_late = in_the_wait_after(30)
        self.assertEqual(fds_late, fds_early, "no descriptor gained or lost")
        with self.subTest("memory"):
            if sanitized():
                self.skipTest("the sanitizer run time's own memory grows: memory is compared in a plain build")
            for key in memory_early:
                self.assertLessEqual(abs(memory_late[key] - memory_early[key]), PAGE_KB,
                                     "%s: %d kB at run 5, %d kB at run 30"
                                     % (key, memory_early[key], memory_late[key]))
        os.kill(supervisor, signal.SIGTERM)
        self.assertEqual(wait_exit(supervisor), 1)
        data = read_file(out)
        self.assertTrue(data.startswith(run * 30), "every run relayed whole")
        self.assertTrue(run.startswith(data[len(run) * 30:]))

    @unittest.skipUnless(shutil.which("valgrind"), "valgrind is not installed")
    def test_valgrind_finds_no_errors_and_no_leaks_in_the_supervisor(self):
        if sanitized():
            self.skipTest("procward is built with a sanitizer, which valgrind cannot run")
        reason = valgrind_cannot_run()
        if reason:
            self.skipTest(reason)
        logs = self.path("valgrind")
        os.mkdir(logs)
        # The command runs natively: only procward's own processes are
        # checked, each forked one with a log of its own.
        valgrind = ("valgrind", "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite,indirect",
                    "--errors-for-leak-kinds=definite,indirect", "--trace-children=no",
                    "--child-silent-after-fork=no", "--log-file=" + os.path.join(logs, "vg.%p"))
        out = self.path("out.log")
        known = children_of_this_process()
        result = self.procward("-H", "-r", "-C", "2", "-p", self.path("child.pid"), "-P", self.path("supervisor.pid"),
                               "-o", out, "sh", "-c", "echo run", prefix=valgrind, timeout=DEADLINE * 4)
        self.assertEqual(result.returncode, 0, result.stderr)
        (supervisor,) = wait_for(lambda: children_of_this_process() - known, timeout=DEADLINE * 4,
                                 what="the supervisor under valgrind")
        wait_for(lambda: read_file(out) == b"run\n", timeout=DEADLINE * 4, what="the first run")
        os.rename(out, out + ".1")
        os.kill(supervisor, signal.SIGHUP)
        self.assertEqual(wait_exit(supervisor, timeout=DEADLINE * 4), 1)
        self.assertEqual((read_file(out + ".1") or b"") + (read_file(out) or b""), b"run\n" * 3)
        self.assertFalse(os.path.exists(self.path("supervisor.pid")))

        log = read_file(os.path.join(logs, "vg.%d" % supervisor)).decode(errors="replace")
        self.assertIn("ERROR SUMMARY: 0 errors", log, log)
        for kind in ("definitely", "indirectly"):
            lost = re.findall(r"%s lost: ([\d,]+) bytes" % kind, log)
            self.assertTrue(all(n == "0" for n in lost), "%s lost: %s\n%s" % (kind, lost, log))
        self.assertTrue(re.search(r"definitely lost: 0 bytes|no leaks are possible", log), log)

    def test_many_supervisors_at_once_each_relay_every_line(self):
        count = 200
        gate = self.path("gate")
        os.mkfifo(gate)
        # Held open while the supervisors start: each command then waits on
        # an open gate, and all go at once when it closes.
        hold = os.open(gate, os.O_RDWR)
        try:
            runs = []
            for n in range(count):
                run = {"pidfile": self.path("s.%d.pid" % n), "child_pidfile": self.path("c.%d.pid" % n),
                       "out": self.path("out.%d" % n)}
                result = self.procward("-P", run["pidfile"], "-p", run["child_pidfile"], "-o", run["out"],
                                       "sh", "-c", 'read go < "$0"; exec "$1" 200', gate, LINES)
                self.assertEqual(result.returncode, 0, result.stderr)
                runs.append(run)
            for run in runs:
                run["pid"] = wait_for(lambda: read_pid(run["pidfile"]), what="a supervisor pidfile")
                child = wait_for(lambda: read_pid(run["child_pidfile"]), what="a child pidfile")
                wait_for(lambda: fd_targets(child).get("0") == gate, what="a command at the gate")
        finally:
            os.close(hold)
        for run in runs:
            self.assertEqual(wait_exit(run["pid"], timeout=DEADLINE * 2), 1)
        expected = numbered(0, 200)
        lost = [run["out"] for run in runs if read_file(run["out"]) != expected]
        self.assertEqual(lost, [], "outputs not whole")
        left = [name for name in os.listdir(self.dir) if name.endswith(".pid")]
        self.assertEqual(left, [], "pidfiles left behind")


if __name__ == "__main__":
    unittest.main()
