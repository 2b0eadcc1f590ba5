"""Rotation of the output file through the built binary: by size under a
flood, by age across a period boundary, beside logrotate, on a full file
system; one writer per file; no wake-up of its own."""

import calendar
import errno
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import time
import unittest

from namespace import MNT_DETACH, MS_BIND, libc, mount, private_mounts, run_forked
from support import (DEADLINE, LINES, PROCWARD, SHIFT_CLOCK, STAMP, ProcwardTestCase, alive, become_subreaper,
                     is_static, numbered, read_file, read_pid, release, status_of, unstamped, wait_exit, wait_for,
                     wait_signal_taken)


def setUpModule():
    become_subreaper()


# Lines of 1 to 4010 bytes, most of them short, each naming its number,
# written in blocks of random sizes; run with SEED COUNT it writes them, the
# test makes the same.
LINES_SCRIPT = r"""
import os, random, sys

def stream(seed, count):
    rng = random.Random(seed)
    return b"".join(b"%d %s\n" % (i, bytes([97 + i % 26]) * rng.randint(0, 4000 if rng.random() < 0.1 else 300))
                    for i in range(count))

if __name__ == "__main__":
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    view = memoryview(stream(seed, count))
    rng = random.Random(seed + 1)
    while view:
        view = view[os.write(1, view[:rng.randint(1, 100000)]):]
"""
_lines = {}
exec(LINES_SCRIPT.replace('"__main__"', '"not run"'), _lines)
random_stream = _lines["stream"]

ARCHIVE = re.compile(r"(?P<base>.+)\.(?P<day>\d{8})T(?P<time>\d{6})Z(?:\.(?P<suffix>[1-9]\d*))?\Z")


def archive_key(name, base):
    """(time, suffix) of an archive of base, None for anything else."""
    match = ARCHIVE.match(name)
    if match is None or match.group("base") != base:
        return None
    return int(match.group("day") + match.group("time")), int(match.group("suffix") or 0)


def rotated_files(directory, base):
    """The archives of base in name order (their time, then the suffix as a
    number), then base itself when it is there."""
    names = os.listdir(directory)
    archives = sorted((key, name) for name in names for key in [archive_key(name, base)] if key)
    return [name for _, name in archives] + ([base] if base in names else [])


def stamp_seconds(match):
    fields = [int(f) for f in match.groups()]
    return calendar.timegm(tuple(fields[:6]) + (0, 0, 0)) + fields[6] / 1e6


def stamps(data):
    """The time of each stamped whole line of data, in order."""
    return [stamp_seconds(STAMP.match(line)) for line in data[:data.rfind(b"\n") + 1].splitlines()]


def archive_time(name):
    match = ARCHIVE.match(name)
    return calendar.timegm(time.strptime(match.group("day") + match.group("time"), "%Y%m%d%H%M%S"))


def context_switches(pid):
    status = status_of(pid)
    return int(status["voluntary_ctxt_switches"]) + int(status["nonvoluntary_ctxt_switches"])


class BySize(ProcwardTestCase):
    def test_a_flood_keeps_the_newest_files_of_whole_lines_none_past_the_size(self):
        seed, count = 24, 6000
        stream = random_stream(seed, count)
        script = self.path("lines.py")
        with open(script, "w") as f:
            f.write(LINES_SCRIPT)
        for stamped in (False, True):
            with self.subTest(stamped=stamped):
                directory = self.path("stamped" if stamped else "plain")
                os.mkdir(directory)
                out = os.path.join(directory, "out.log")
                err = self.path("err")
                with open(err, "wb") as f:
                    supervisor = self.supervise("--rotate-size", "64K", "--rotate-keep", "3", "-o", out,
                                                *(("--log-timestamps",) if stamped else ()),
                                                sys.executable, script, str(seed), str(count), stderr=f)
                self.assert_ended_cleanly(supervisor)
                self.assertEqual(read_file(err), b"")

                files = rotated_files(directory, "out.log")
                self.assertEqual(sorted(files), sorted(os.listdir(directory)), "nothing but the file and archives")
                self.assertEqual(len(files), 4, files)
                self.assertEqual(files[-1], "out.log")
                contents = [read_file(os.path.join(directory, name)) for name in files]
                kept = b""
                for name, data in zip(files, contents):
                    self.assertLessEqual(len(data), 65536, name)
                    self.assertTrue(data.endswith(b"\n"), name)
                    plain = unstamped(data) if stamped else data
                    kept += plain
                    if stamped and name != "out.log":
                        self.assertEqual(archive_time(name), int(stamps(data)[0]), "named for its first line")
                self.assertTrue(stream.endswith(kept))
                self.assertEqual(stream[-len(kept) - 1:-len(kept)], b"\n", "the kept files begin with a whole line")
                # Rotated only when the next line would not fit.
                for data, after in zip(contents, contents[1:]):
                    first = after[:after.index(b"\n") + 1]
                    self.assertGreater(len(data) + len(first), 65536)

    def test_a_file_is_filled_up_to_the_size_and_not_past_it(self):
        # 64 lines of 1024 bytes fill a file exactly; 63 and one of 1023
        # leave a byte, too little for the line "x".
        for stamped in (False, True):
            with self.subTest(stamped=stamped):
                directory = self.path("stamped" if stamped else "plain")
                os.mkdir(directory)
                out = os.path.join(directory, "out.log")
                body = 1024 - (28 if stamped else 0)
                script = ("import sys; w = sys.stdout.buffer.write\n"
                          "for n in [%d] * 64 + [%d] * 63 + [%d]: w(b'y' * (n - 1) + b'\\n')\n"
                          "w(b'x\\n')\n" % (body, body, body - 1))
                supervisor = self.supervise("--rotate-size", "64K", "-o", out,
                                            *(("--log-timestamps",) if stamped else ()),
                                            sys.executable, "-c", script)
                self.assert_ended_cleanly(supervisor)
                sizes = [os.path.getsize(os.path.join(directory, name))
                         for name in rotated_files(directory, "out.log")]
                self.assertEqual(sizes, [65536, 65535, 2 + (28 if stamped else 0)])

    def test_a_file_emptied_by_copytruncate_fills_up_to_the_size_again(self):
        out = self.path("out.log")
        gates = [self.path("gate.%d" % i) for i in (0, 1)]
        for gate in gates:
            os.mkfifo(gate)
        # 40 lines of 1000 bytes, then 30 more once the file was cut.
        script = ('i=0; while [ $i -lt 40 ]; do printf "%0999d\\n" $i; i=$((i+1)); done; read go < "$0"; '
                  'while [ $i -lt 70 ]; do printf "%0999d\\n" $i; i=$((i+1)); done; read go < "$1"')
        supervisor = self.supervise("--rotate-size", "64K", "-o", out, "sh", "-c", script, *gates)
        wait_for(lambda: os.path.getsize(out) == 40000, what="the first lines")
        os.truncate(out, 0)
        release(gates[0])
        wait_for(lambda: os.path.getsize(out) == 30000, what="the lines after the cut")
        self.assertEqual(rotated_files(self.dir, "out.log"), ["out.log"], "no rotation: the file holds 30000 bytes")
        release(gates[1])
        self.assert_ended_cleanly(supervisor)


class Keep(ProcwardTestCase):
    def test_one_rotation_leaves_the_newest_archives_however_many_were_there(self):
        # More archives beyond the count than one look at the directory
        # holds, and than two do.
        cases = [(50, 10), (100, 1)]
        for there, keep in cases:
            with self.subTest(there=there, keep=keep):
                directory = self.path("%d-%d" % (there, keep))
                os.mkdir(directory)
                old = ["out.log.%s" % time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(86400 * 365 * 30 + 3600 * i))
                       for i in range(there)]
                for name in old:
                    with open(os.path.join(directory, name), "wb") as f:
                        f.write(b"old\n")
                # 100 lines of 100 bytes: one rotation at 8 KiB.
                supervisor = self.supervise("--rotate-size", "8K", "--rotate-keep", str(keep), "-o",
                                            os.path.join(directory, "out.log"), "sh", "-c",
                                            'i=0; while [ $i -lt 100 ]; do printf "%099d\\n" $i; i=$((i+1)); done')
                self.assert_ended_cleanly(supervisor)
                files = rotated_files(directory, "out.log")
                self.assertEqual(len(files), keep + 1, files)
                self.assertEqual(files[:keep - 1], old[there - keep + 1:], "the oldest went")
                self.assertNotIn(files[keep - 1], old, "the new archive is kept")
                self.assertEqual(os.path.getsize(os.path.join(directory, files[keep - 1])), 8100)


class ByAge(ProcwardTestCase):
    AGE = 60

    def test_each_line_goes_to_the_file_of_its_period(self):
        out, stop = self.path("out.log"), self.path("stop")
        env = self.env
        if is_static(PROCWARD):
            # No preload: the next boundary of the true clock, a minute at most.
            boundary = (int(time.time()) // self.AGE + 1) * self.AGE
            timeout = self.AGE + DEADLINE
        else:
            # The supervisor's clock is shifted to reach a boundary in 4 s.
            boundary = (int(time.time()) // self.AGE + 10) * self.AGE
            shift = boundary - 4 - time.time()
            env = dict(self.env, LD_PRELOAD=SHIFT_CLOCK, PROCWARD_CLOCK_SHIFT=str(int(shift * 1e9)))
            timeout = 4 + DEADLINE
        script = 'i=0; while [ ! -e "$0" ]; do echo "line $i"; i=$((i+1)); sleep 0.05; done'
        supervisor = self.supervise("--rotate-age", str(self.AGE), "--log-timestamps", "-o", out, "sh", "-c",
                                    script, stop, env=env)

        def after_boundary():
            files = rotated_files(self.dir, "out.log")
            return len(files) == 2 and len(stamps(read_file(out) or b"")) >= 3
        wait_for(after_boundary, timeout=timeout, what="lines after the period boundary")
        open(stop, "w").close()
        self.assert_ended_cleanly(supervisor)

        archive, live = rotated_files(self.dir, "out.log")
        before, after = read_file(self.path(archive)), read_file(out)
        self.assertTrue(stamps(before) and stamps(after))
        for data, period in ((before, boundary // self.AGE - 1), (after, boundary // self.AGE)):
            self.assertEqual({int(t) // self.AGE for t in stamps(data)}, {period})
        self.assertEqual(archive_time(archive), int(stamps(before)[0]))
        lines = (unstamped(before) + unstamped(after)).decode().splitlines()
        self.assertEqual(lines, ["line %d" % i for i in range(len(lines))])

    def test_a_file_there_before_counts_from_its_modification_time(self):
        out = self.path("out.log")
        with open(out, "wb") as f:
            f.write(b"from yesterday\n")
        yesterday = (int(time.time()) // 86400 - 1) * 86400 + 3723
        os.utime(out, (yesterday, yesterday))
        supervisor = self.supervise("--rotate-age", "86400", "-o", out, "echo", "today")
        self.assert_ended_cleanly(supervisor)
        archive = "out.log." + time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(yesterday))
        self.assertEqual(rotated_files(self.dir, "out.log"), [archive, "out.log"])
        self.assertEqual(read_file(self.path(archive)), b"from yesterday\n")
        self.assertEqual(read_file(out), b"today\n")


class BesideLogrotate(ProcwardTestCase):
    def test_logrotate_renames_and_signals_and_nothing_is_lost_or_doubled(self):
        if shutil.which("logrotate") is None:
            self.skipTest("logrotate is not installed")
        out, conf = self.path("out.log"), self.path("logrotate.conf")
        pidfile = self.path("supervisor.pid")
        with open(conf, "w") as f:
            f.write('%s {\n    rotate 100\n    missingok\n    postrotate\n        kill -HUP "$(cat %s)"\n'
                    '    endscript\n}\n' % (out, pidfile))
        # About 2 MB/s of numbered lines: a rotation every 30 ms.
        supervisor = self.supervise("-H", "--rotate-size", "64K", "--rotate-keep", "100000", "-o", out,
                                    LINES, "0", "1000", "38")
        for rotation in (1, 2, 3):
            wait_for(lambda: len(rotated_files(self.dir, "out.log")) > 5 * rotation, what="more archives")
            rotated = subprocess.run(["logrotate", "-f", "-s", self.path("logrotate.state"), conf],
                                     capture_output=True, text=True, timeout=60)
            self.assertEqual((rotated.returncode, rotated.stderr), (0, ""))
            wait_for(lambda: os.path.exists(out), what="the file opened anew")
        for n in (1, 2, 3):
            self.assertTrue(os.path.exists("%s.%d" % (out, n)), "logrotate's own names")
        os.kill(supervisor, signal.SIGTERM)
        self.assert_ended_cleanly(supervisor)

        lines = []
        for name in os.listdir(self.dir):
            if name.startswith("out.log"):
                data = read_file(self.path(name))
                self.assertTrue(data == b"" or data.endswith(b"\n"), name)
                self.assertLessEqual(len(data), 65536, "the size is read again after each reopen")
                lines += data.splitlines(keepends=True)
        lines.sort()
        self.assertEqual(b"".join(lines), numbered(0, len(lines)), "each line once")


class Reopen(ProcwardTestCase):
    def test_a_sighup_that_reopens_the_same_file_keeps_the_time_of_its_first_line(self):
        out = self.path("out.log")
        gates = [self.path("gate.%d" % i) for i in (0, 1)]
        for gate in gates:
            os.mkfifo(gate)
        script = ('echo first; read go < "$0"; echo second; read go < "$1"; '
                  'i=0; while [ $i -lt 70 ]; do printf "%0999d\\n" $i; i=$((i+1)); done')
        supervisor = self.supervise("-H", "--rotate-size", "64K", "--log-timestamps", "-o", out, "sh", "-c",
                                    script, *gates)
        first = wait_for(lambda: stamps(read_file(out) or b""), what="the first line")[0]
        # The second line, and with it the file's modification time, in a
        # later second than the first.
        wait_for(lambda: int(time.time()) > int(first), what="the next second")
        release(gates[0])
        wait_for(lambda: len(stamps(read_file(out))) == 2, what="the second line")
        self.assertGreater(int(stamps(read_file(out))[1]), int(first))
        wait_signal_taken(supervisor, signal.SIGHUP, lambda: os.kill(supervisor, signal.SIGHUP))
        release(gates[1])
        self.assert_ended_cleanly(supervisor)
        archive, _ = rotated_files(self.dir, "out.log")
        self.assertEqual(archive_time(archive), int(first))


class InNamespace(ProcwardTestCase):
    """Scenarios that mount in a private mount namespace: as root only."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("mounts in a private mount namespace need root")
        super().setUp()


class FailedRotation(InNamespace):
    def test_a_failed_rename_warns_once_and_the_old_file_goes_on_until_a_retry_succeeds(self):
        out, err, stop = self.path("out.log"), self.path("err"), self.path("stop")
        open(out, "w").close()

        def body():
            private_mounts()
            # A mount point cannot be renamed (EBUSY).
            mount(out, out, None, MS_BIND)
            pidfile = self.path("supervisor.pid")
            script = ('i=0; while [ ! -e "$0" ]; do printf "%0999d\\n" $i; i=$((i+1)); '
                      '[ $i -gt 100 ] && sleep 0.01; done')
            with open(err, "wb") as f:
                result = self.procward("-P", pidfile, "--rotate-size", "64K", "-o", out, "sh", "-c", script, stop,
                                       stderr=f)
            assert result.returncode == 0, result
            pid = wait_for(lambda: read_pid(pidfile), what="the supervisor's pid")
            wait_for(lambda: os.path.getsize(out) > 100000, what="lines past the size in the old file")
            libc.umount2(out.encode(), MNT_DETACH)
            wait_for(lambda: len(rotated_files(self.dir, "out.log")) == 2, what="the rotation tried again")
            wait_for(lambda: os.path.getsize(out) > 10000, what="lines in the new file")
            open(stop, "w").close()
            wait_for(lambda: not os.path.exists(pidfile) and not alive(pid), what="the supervisor to end")
            return pid

        pid = run_forked(self, body)
        self.assertEqual(wait_exit(pid), 1)
        archive, live = rotated_files(self.dir, "out.log")
        warning = read_file(err).decode()
        # EBUSY, in the C library's words.
        self.assertRegex(warning, r"\Aprocward: rotation: rename %s to %s: [A-Za-z ]*busy\n\Z"
                         % (re.escape(out), re.escape(archive)))
        before, after = read_file(self.path(archive)), read_file(out)
        self.assertGreater(len(before), 100000, "the old file took the lines while the rotation failed")
        self.assertLessEqual(len(after), 65536)
        lines = (before + after).splitlines()
        self.assertEqual(lines, [b"%0999d" % i for i in range(len(lines))])


class FullDisk(InNamespace):
    def full_disk(self, scenario):
        """Runs scenario(small) inside the namespace, small being a tmpfs of
        256 KiB of its own; returns what it returned."""
        small = self.path("small")

        def body():
            private_mounts()
            os.mkdir(small)
            mount("tmpfs", small, "tmpfs", 0, "size=256k,mode=755")
            try:
                return scenario(small)
            finally:
                libc.umount2(small.encode(), MNT_DETACH)
        return run_forked(self, body)

    def start(self, *args):
        """procward -P PIDFILE ARGS; the supervisor's pid and pidfile."""
        pidfile = self.path("supervisor.pid")
        with open(self.path("err"), "wb") as err:
            result = self.procward("-P", pidfile, *args, stderr=err)
        assert result.returncode == 0, result
        return wait_for(lambda: read_pid(pidfile), what="the supervisor's pid"), pidfile

    @staticmethod
    def wait_end(pid, pidfile):
        wait_for(lambda: not os.path.exists(pidfile) and not alive(pid), timeout=DEADLINE * 2,
                 what="the supervisor to end")

    def test_the_oldest_archives_go_first_and_output_goes_on(self):
        count = 30000

        def scenario(small):
            pid, pidfile = self.start("--rotate-size", "64K", "-o", os.path.join(small, "out"), LINES, str(count))
            self.wait_end(pid, pidfile)
            files = rotated_files(small, "out")
            return {"pid": pid, "files": files, "listed": sorted(os.listdir(small)),
                    "contents": [read_file(os.path.join(small, name)).decode() for name in files]}

        got = self.full_disk(scenario)
        self.assertEqual(wait_exit(got["pid"]), 1)
        self.assertEqual(read_file(self.path("err")), b"")
        self.assertEqual(sorted(got["files"]), got["listed"])
        self.assertEqual(got["files"][-1], "out")
        self.assertGreaterEqual(len(got["files"]), 3, got["files"])
        kept = "".join(got["contents"]).encode()
        self.assertLessEqual(len(kept), 256 << 10)
        self.assertTrue(numbered(0, count).endswith(kept), "the newest files are kept, and nothing is missing in them")
        self.assertGreater(len(kept), 3 * 60000, "the file system was full")

    def test_without_archives_a_chunk_that_finds_no_room_is_dropped_with_a_warning(self):
        gates = [self.path("gate.%d" % i) for i in (0, 1)]
        for gate in gates:
            os.mkfifo(gate)
        # One line, then 300 lines of 1000 bytes that find no room, then
        # one more once there is room again.
        script = ('echo first; read go < "$0"; i=0; while [ $i -lt 300 ]; do printf "%0999d\\n" $i; i=$((i+1)); '
                  'done; read go < "$1"; echo last')

        def scenario(small):
            out = os.path.join(small, "out")
            pid, pidfile = self.start("--rotate-size", "64K", "--rotate-keep", "0", "-o", out, "sh", "-c", script,
                                      *gates)
            wait_for(lambda: read_file(out) == b"first\n", what="the first line")
            filler = os.open(os.path.join(small, "filler"), os.O_WRONLY | os.O_CREAT)
            try:
                while os.write(filler, b"f" * 4096):
                    pass
            except OSError as e:
                assert e.errno == errno.ENOSPC, e
            finally:
                os.close(filler)
            release(gates[0])
            wait_for(lambda: b"No space left on device" in read_file(self.path("err")), what="the warning")
            os.unlink(os.path.join(small, "filler"))
            release(gates[1])
            self.wait_end(pid, pidfile)
            return {"pid": pid, "files": rotated_files(small, "out"),
                    "contents": [read_file(os.path.join(small, name)).decode() for name in rotated_files(small, "out")]}

        got = self.full_disk(scenario)
        self.assertEqual(wait_exit(got["pid"]), 1)
        self.assertEqual(got["files"][-1], "out")
        self.assertTrue(got["contents"][-1].endswith("last\n"), "the output goes on")
        self.assertEqual(set(read_file(self.path("err")).splitlines()), {b"procward: write: No space left on device"})


class OneWriter(ProcwardTestCase):
    def test_a_second_procward_rotating_the_same_file_is_refused(self):
        out = self.path("out.log")
        supervisor = self.supervise("--rotate-size", "1M", "-o", out, "sleep", "1000")
        self.child()
        for args in (("--rotate-size", "64K", "-o", out), ("-o", self.path(".") + "/out.log", "--rotate-age", "60")):
            with self.subTest(args=args):
                result = self.procward(*args, "true")
                self.assertEqual(result.returncode, 7)
                self.assertEqual(result.stderr, b"procward: output file ``%s'' is in use: another process holds "
                                                b"its lock\n" % args[args.index("-o") + 1].encode())
        # Without rotation nothing is locked, as before.
        result = self.procward("-o", out, "echo", "plain")
        self.assertEqual(result.returncode, 0)
        wait_for(lambda: read_file(out) == b"plain\n", what="the plain procward's line")
        # A query reads the pidfiles' locks, not this one.
        query = self.procward("--query", "-P", self.path("supervisor.pid"))
        self.assertEqual(query.returncode, 0, query.stdout)
        os.kill(supervisor, signal.SIGTERM)
        self.assert_ended_cleanly(supervisor)

    def test_only_a_regular_file_named_as_given_is_rotated(self):
        fifo, link = self.path("fifo"), self.path("link")
        os.mkfifo(fifo)
        open(self.path("target"), "w").close()
        os.symlink("target", link)
        for path in ("/dev/null", fifo, link):
            with self.subTest(path=path):
                result = self.procward("--rotate-size", "64K", "-o", path, "true")
                self.assertEqual(result.returncode, 7)
                self.assertEqual(result.stderr, b"procward: output file ``%s'' is not a regular file: it cannot be "
                                                b"rotated\n" % path.encode())


class Idle(ProcwardTestCase):
    def test_an_idle_rotating_supervisor_never_wakes(self):
        out = self.path("out.log")
        supervisor = self.supervise("--rotate-size", "64K", "--rotate-age", "60", "-o", out, "sh", "-c",
                                    "echo ready; exec sleep 1000")
        wait_for(lambda: read_file(out) == b"ready\n", what="the first line")

        def settled():
            before = context_switches(supervisor)
            time.sleep(0.2)
            return context_switches(supervisor) == before
        wait_for(lambda: status_of(supervisor)["State"].startswith("S") and settled(), what="the supervisor asleep")
        before = context_switches(supervisor)
        time.sleep(2)
        self.assertEqual(context_switches(supervisor) - before, 0)
        self.assertEqual(rotated_files(self.dir, "out.log"), ["out.log"])
        os.kill(supervisor, signal.SIGTERM)
        self.assert_ended_cleanly(supervisor)


if __name__ == "__main__":
    unittest.main()
