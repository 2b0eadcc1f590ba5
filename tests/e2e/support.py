"""Shared pieces of the end-to-end tests: the binary, bounded waits, and a
test case that cleans up every process it started."""

import calendar
import errno
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

PROCWARD = os.environ.get("PROCWARD", os.path.join(os.path.dirname(__file__), "../../build/procward"))
FIXTURES = os.environ.get("PROCWARD_FIXTURES", os.path.join(os.path.dirname(__file__), "../../build/tests"))
REPORT = os.path.join(FIXTURES, "report")
LINES = os.path.join(FIXTURES, "fault_lines")
# Preloaded, holds the creation of the event queue: see fixtures/preload/hold_queue.c.
HOLD_QUEUE = os.path.join(FIXTURES, "hold_queue.so")
# Preloaded, makes each open of PROCWARD_FAIL_OPEN fail: see fixtures/preload/fail_open.c.
FAIL_OPEN = os.path.join(FIXTURES, "fail_open.so")
# Preloaded, shifts procward's wall clock by PROCWARD_CLOCK_SHIFT ns: see fixtures/preload/shift_clock.c.
SHIFT_CLOCK = os.path.join(FIXTURES, "shift_clock.so")

# A run started in the background of a shell without job control, or under
# nohup, inherits SIGINT, SIGQUIT or SIGHUP ignored, and every command the
# tests start would inherit that in turn. The tests start from the default
# dispositions, as a run from a prompt has them. (Python ignores SIGPIPE and
# SIGXFSZ itself and gives them back to what it starts.)
for _sig in signal.valid_signals() - {signal.SIGKILL, signal.SIGSTOP, signal.SIGPIPE, signal.SIGXFSZ}:
    if signal.getsignal(_sig) == signal.SIG_IGN:
        signal.signal(_sig, signal.default_int_handler if _sig == signal.SIGINT else signal.SIG_DFL)


def is_static(path):
    """Whether the ELF file has no program interpreter: a static binary,
    which takes no LD_PRELOAD."""
    import struct
    with open(path, "rb") as f:
        head = f.read(64)
        wide = head[4] == 2
        order = "<" if head[5] == 1 else ">"
        if wide:
            phoff, = struct.unpack_from(order + "Q", head, 0x20)
            phentsize, phnum = struct.unpack_from(order + "HH", head, 0x36)
        else:
            phoff, = struct.unpack_from(order + "I", head, 0x1C)
            phentsize, phnum = struct.unpack_from(order + "HH", head, 0x2A)
        for i in range(phnum):
            f.seek(phoff + i * phentsize)
            if struct.unpack(order + "I", f.read(4))[0] == 3:  # PT_INTERP
                return False
    return True

# Generous: the suite also runs under sanitizers and valgrind.
DEADLINE = float(os.environ.get("PROCWARD_TEST_DEADLINE", "15"))


def wait_for(predicate, timeout=DEADLINE, interval=0.01, what="condition"):
    """Polls until predicate() is truthy and returns its value."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


def numbered(start, stop):
    """What fault_lines writes for lines start .. stop - 1."""
    return b"".join(b"%08d %s\n" % (i, b"x" * (i % 97)) for i in range(start, stop))


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def wait_whole_lines(path, what="whole lines"):
    """The file's bytes once they end with a newline: err() and warn() write
    a report in pieces."""
    def whole():
        data = read_file(path)
        return data if data and data.endswith(b"\n") else None
    return wait_for(whole, what=what)


def read_pid(path):
    data = read_file(path)
    if not data or not data.endswith(b"\n"):
        return None
    return int(data)


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command's name, the state
    letter first, or None once the process is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None


def every_process():
    """The stat fields of every process there is, by pid, zombies included."""
    found = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            fields = stat_fields(int(name))
            if fields is not None:
                found[int(name)] = fields
    return found


def process_state(pid):
    """The state letter of /proc/PID/stat, or None once the process is gone."""
    fields = stat_fields(pid)
    return fields[0] if fields else None


def alive(pid):
    return process_state(pid) not in (None, "Z", "X")


def wait_gone(pid, timeout=DEADLINE):
    wait_for(lambda: not alive(pid), timeout, what="process %d to end" % pid)


def status_of(pid):
    """/proc/PID/status as a dict."""
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            out[key] = value.strip()
    return out


def cmdline(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        return f.read()


def wchan(pid):
    """Where in the kernel the process sleeps."""
    try:
        with open("/proc/%d/wchan" % pid) as f:
            return f.read()
    except OSError:
        return None


def waits_in_event_queue(pid):
    return "epoll_wait" in (wchan(pid) or "")


def wait_signal_taken(pid, sig, send):
    """Calls send(), which makes sig reach process pid, and waits until pid
    has read sig from its event queue, handled it and waits in the queue
    again. Going back to sleep adds a voluntary context switch: that tells a
    signal already taken from one the kernel has not sent yet (a child shows
    as stopped before its parent is told)."""
    def taken():
        status = status_of(pid)
        pending = int(status["SigPnd"], 16) | int(status["ShdPnd"], 16)
        return (int(status["voluntary_ctxt_switches"]) > before and not pending & (1 << (sig - 1))
                and waits_in_event_queue(pid))

    wait_for(lambda: waits_in_event_queue(pid), what="process %d to wait in its event queue" % pid)
    before = int(status_of(pid)["voluntary_ctxt_switches"])
    send()
    wait_for(taken, what="process %d to take signal %d" % (pid, sig))


def fd_targets(pid):
    """What each open descriptor of the process refers to."""
    out = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            out[fd] = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except FileNotFoundError:
            pass
    return out


def release(gate):
    """Lets a command that waits with `read go < GATE` past its FIFO."""
    def open_writer():
        try:
            return [os.open(gate, os.O_WRONLY | os.O_NONBLOCK)]
        except OSError as e:
            if e.errno == errno.ENXIO:
                return None
            raise
    (fd,) = wait_for(open_writer, what="the command to wait at its gate")
    os.write(fd, b"\n")
    os.close(fd)


# What --log-timestamps puts before a line: UTC, microseconds, one space.
STAMP = re.compile(rb"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{6})Z ")
STAMP_LEN = 28


def unstamped(data, since=None, until=None):
    """The bytes of a stamped output file without their stamps. Fails unless
    a well-formed stamp, of a time in [since, until] when given (seconds
    since the epoch), begins every line of it, the last partial one too,
    and nothing else is a stamp's."""
    plain = []
    at = 0
    while at < len(data):
        match = STAMP.match(data, at)
        if match is None:
            raise AssertionError("no stamp at byte %d: %r" % (at, data[at:at + 40]))
        fields = [int(f) for f in match.groups()]
        when = calendar.timegm(tuple(fields[:6]) + (0, 0, 0)) + fields[6] / 1e6
        if (since is not None and when < since - 1e-6) or (until is not None and when > until):
            raise AssertionError("stamp %r outside [%s, %s]" % (match.group(), since, until))
        at += STAMP_LEN
        end = data.find(b"\n", at)
        end = len(data) if end == -1 else end + 1
        if end == at:
            raise AssertionError("a stamp without its line at byte %d" % at)
        plain.append(data[at:end])
        at = end
    return b"".join(plain)


def parse_report(data):
    """The key=value lines the report fixture prints."""
    out = {}
    for line in data.decode(errors="replace").splitlines():
        key, sep, value = line.partition("=")
        if sep:
            out[key] = value
    return out


class ProcwardTestCase(unittest.TestCase):
    """Each test gets a scratch directory; every process that carries the
    test's mark in its environment, and its session, is killed at the end."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="procward-e2e-")
        os.chmod(self.dir, 0o755)
        self.env = dict(os.environ, PROCWARD_TEST_MARK=self.dir)
        self.addCleanup(self._clean_up)

    def path(self, name):
        return os.path.join(self.dir, name)

    def copy_for_everyone(self, program):
        """A copy of `program` in the test's directory, which every user can
        run: the build tree may sit where another user cannot reach it."""
        copy = self.path(os.path.basename(program))
        shutil.copy(program, copy)
        os.chmod(copy, 0o755)
        return copy

    def procward(self, *args, env=None, stdout=None, stderr=None, timeout=DEADLINE, cwd=None, prefix=(),
                 binary=PROCWARD, **kw):
        """Runs procward (or the copy `binary`) to the end of the invoking
        process, in the test's directory. Streams not given go to scratch files, not pipes: the
        detached process keeps them, and a pipe would not end with the
        invoker. Their contents up to the invoker's end are in the result."""
        self.runs = getattr(self, "runs", 0) + 1
        scratch = {}
        for name, given in (("stdout", stdout), ("stderr", stderr)):
            if given is None:
                scratch[name] = open(self.path("procward.%d.%s" % (self.runs, name)), "w+b")
        try:
            result = subprocess.run([*prefix, binary, *args], stdin=subprocess.DEVNULL,
                                    stdout=stdout if stdout is not None else scratch["stdout"],
                                    stderr=stderr if stderr is not None else scratch["stderr"],
                                    env=env or self.env, timeout=timeout, cwd=cwd or self.dir, **kw)
            for name, f in scratch.items():
                f.seek(0)
                setattr(result, name, f.read())
        finally:
            for f in scratch.values():
                f.close()
        return result

    def start_supervisor(self, *args, pidfile=None, **kw):
        """Runs procward with a supervisor pidfile and returns the
        supervisor's pid. In a subreaper the supervisor is found as the new
        child it becomes, so a short run that has already removed its pidfile
        is found as well."""
        pidfile = pidfile or self.path("supervisor.pid")
        known = children_of_this_process() if SUBREAPER else set()
        result = self.procward("-P", pidfile, *args, **kw)
        self.assertEqual(result.returncode, 0, result.stderr)
        if SUBREAPER:
            (pid,) = wait_for(lambda: {pid for pid in children_of_this_process() - known if comm(pid) == "procward"},
                              what="the supervisor")
        else:
            pid = wait_for(lambda: read_pid(pidfile), what="supervisor pidfile")
        self.supervisors = getattr(self, "supervisors", set()) | {(pid, start_time(pid))}
        return pid

    def supervise(self, *args, **kw):
        """Starts a supervisor with both pidfiles and returns its pid."""
        self.child_pidfile = self.path("child.pid")
        return self.start_supervisor("-p", self.child_pidfile, *args, **kw)

    def child(self):
        """The running child's pid, from its pidfile."""
        return wait_for(lambda: read_pid(self.child_pidfile), what="child pidfile")

    def assert_ended_cleanly(self, supervisor, timeout=DEADLINE):
        """The supervisor ended with status 1 and removed both pidfiles."""
        self.assertEqual(wait_exit(supervisor, timeout), 1, "every end of the supervisor has status 1")
        self.assertFalse(os.path.exists(self.path("supervisor.pid")))
        self.assertFalse(os.path.exists(self.child_pidfile))

    def _marked_processes(self):
        mark = ("PROCWARD_TEST_MARK=" + self.dir).encode()
        found = set()
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % name, "rb") as f:
                    if mark in f.read().split(b"\0"):
                        pid = int(name)
                        found.add(pid)
                        found.add(os.getsid(pid))
            except (OSError, ProcessLookupError):
                pass
        for top, _, files in os.walk(self.dir):
            for entry in files:
                if entry.endswith(".pid"):
                    try:
                        pid = read_pid(os.path.join(top, entry))
                    except (ValueError, OSError):
                        pid = None
                    if pid:
                        found.add(pid)
        # A supervisor the test has not seen end, if its pid still names it.
        found |= {pid for pid, started in getattr(self, "supervisors", ()) if started and start_time(pid) == started}
        found.discard(os.getpid())
        found.discard(os.getsid(0))
        return found

    def _clean_up(self):
        for pid in self._marked_processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        # Collect the supervisors that were reparented to this process.
        for pid, _ in getattr(self, "supervisors", ()):
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass
        shutil.rmtree(self.dir, ignore_errors=True)


PR_SET_CHILD_SUBREAPER = 36
SUBREAPER = False


def become_subreaper():
    """Makes orphaned descendants, the detached supervisor among them, this
    process's children, so that their exit statuses can be collected."""
    import ctypes
    global SUBREAPER
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")
    SUBREAPER = True


def start_time(pid):
    """When the process started, in clock ticks since boot: tells a pid from
    a later process that reuses it."""
    fields = stat_fields(pid)
    return int(fields[19]) if fields else None


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return None


def children_of_this_process():
    """Pids whose parent is this process, zombies included."""
    me = os.getpid()
    return {pid for pid, fields in every_process().items() if int(fields[1]) == me}


def wait_exit(pid, timeout=DEADLINE):
    """The exit status of a descendant that was reparented to this process,
    or -N when a signal N ended it."""
    end = time.monotonic() + timeout
    while True:
        try:
            done, status = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            raise AssertionError("process %d is not a child of the test" % pid)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for process %d to exit" % pid)
        time.sleep(0.01)
