"""The child's pipe and the kernel's share of pipe memory per user: a
supervisor at rest holds a pipe of the default size, enlarges it while the
child floods it and gives the room back once the flood has passed, so that
resting supervisors leave their user's new pipes at the default size."""

import fcntl
import os
import pwd
import resource
import sys
import unittest

from support import PROCWARD, ProcwardTestCase, become_subreaper, comm, read_file, read_pid, release, wait_for

F_SETPIPE_SZ = 1031
F_GETPIPE_SZ = 1032
FLOOD_SIZE = 256 << 10

# The child: sizes its pipe when told to, waits at its gate, then writes
# lines as fast as it can until the stop file appears, and rests, having
# said so with a file of the stop file's name and ".seen".
CHILD = r"""
import fcntl, os, sys, time
stop, gate, size = sys.argv[1:4]
if int(size):
    fcntl.fcntl(1, 1031, int(size))
with open(gate, "rb") as g:
    g.read()
block = b"%099d\n" % 0 * 655
while not os.path.exists(stop):
    for _ in range(16):
        os.write(1, block)
open(stop + ".seen", "w").close()
time.sleep(1000)
"""


def setUpModule():
    become_subreaper()


def pipe_size(pid):
    """The size of the pipe that is standard output of process pid; None
    while that is not a pipe (yet)."""
    try:
        fd = os.open("/proc/%d/fd/1" % pid, os.O_RDONLY | os.O_NONBLOCK)
    except OSError:
        return None
    try:
        return fcntl.fcntl(fd, F_GETPIPE_SZ)
    except OSError:
        return None
    finally:
        os.close(fd)


def new_pipe_size():
    r, w = os.pipe()
    try:
        return fcntl.fcntl(w, F_GETPIPE_SZ)
    finally:
        os.close(r)
        os.close(w)


def can_enlarge():
    """Whether a pipe of this user may hold FLOOD_SIZE: not past its share."""
    r, w = os.pipe()
    try:
        fcntl.fcntl(w, F_SETPIPE_SZ, FLOOD_SIZE)
        return True
    except OSError:
        return False
    finally:
        os.close(r)
        os.close(w)


def unused_uid():
    """A uid no account has and no process runs as: its share of pipe memory
    is this test's alone."""
    running = set()
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/status" % name) as f:
                    for line in f:
                        if line.startswith("Uid:"):
                            running.update(int(u) for u in line.split()[1:])
            except OSError:
                pass
    for uid in range(0x7ff00000 + os.getpid() % 0x10000, 0x7fffffff):
        try:
            pwd.getpwuid(uid)
        except KeyError:
            if uid not in running:
                return uid
    raise AssertionError("no unused uid")


def plain_pipes(uid, plain, most, hold):
    """How many more pipes of the size plain user uid can make before the
    kernel makes them small: its headroom in plain pipes. Counted in a
    forked process running as uid, with room for that many descriptors,
    which keeps them until the write end of hold, a pipe (or None), is
    closed; the count and the forked process."""
    rd, wr = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(rd)
            if hold is not None:
                os.close(hold[1])
            resource.setrlimit(resource.RLIMIT_NOFILE, (most + 64, most + 64))
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            held = []
            while len(held) < most:
                r, w = os.pipe()
                os.close(w)
                if fcntl.fcntl(r, F_GETPIPE_SZ) < plain:
                    break
                held.append(r)
            os.write(wr, b"%d" % len(held))
            os.close(wr)
            if hold is not None:
                os.read(hold[0], 1)
        finally:
            os._exit(0)
    os.close(wr)
    with os.fdopen(rd, "rb") as f:
        data = f.read()
    if not data:
        os.waitpid(pid, 0)
        raise unittest.SkipTest("cannot make pipes as another user")
    return int(data), pid


def pipes_left(uid, plain, most):
    count, pid = plain_pipes(uid, plain, most, None)
    os.waitpid(pid, 0)
    return count


def hold_share(uid, plain, most):
    """Makes user uid take its whole share of pipe memory, until the
    function returned is called."""
    hold = os.pipe()
    _, pid = plain_pipes(uid, plain, most, hold)
    os.close(hold[0])

    def give_up():
        os.close(hold[1])
        os.waitpid(pid, 0)
    return give_up


class PipeQuota(ProcwardTestCase):
    def start_child(self, name, stop, gate, own_size):
        """A supervisor of CHILD with pidfiles of its own; the child's pid."""
        child_pidfile = self.path(name + ".child.pid")
        self.start_supervisor("-p", child_pidfile, "-o", "/dev/null", sys.executable, "-c", CHILD, stop, gate,
                              str(own_size), pidfile=self.path(name + ".pid"))
        return wait_for(lambda: read_pid(child_pidfile), what="the child's pidfile")

    def test_pipe_is_enlarged_only_while_a_flood_lasts(self):
        default = new_pipe_size()
        # (what, the size the child gives its pipe first, the size at rest)
        cases = [("a plain pipe", 0, default), ("a pipe its writer sized", 2 * default, 2 * default)]
        for number, (what, own_size, rest) in enumerate(cases):
            with self.subTest(what):
                gate, stop = self.path("gate.%d" % number), self.path("stop.%d" % number)
                os.mkfifo(gate)
                child = self.start_child("case.%d" % number, stop, gate, own_size)
                # The supervisor sizes the pipe before the child starts, and
                # the child before its gate.
                wait_for(lambda: pipe_size(child) == rest, what="a pipe of %d bytes at rest" % rest)
                release(gate)
                if can_enlarge():
                    wait_for(lambda: pipe_size(child) == FLOOD_SIZE, what="the pipe to grow under the flood")
                with open(stop, "w"):
                    pass
                wait_for(lambda: os.path.exists(stop + ".seen"), what="the flood to end")
                wait_for(lambda: pipe_size(child) == rest, what="the pipe's size back after the flood")

    def test_resting_supervisors_cost_their_user_a_plain_pipe_each(self):
        # 1000 supervisors of one user at rest then leave its new pipes at
        # the default size under the kernel's default share (16384 pages:
        # 1024 plain pipes). Measured here on a user of this test's own, as
        # the headroom in plain pipes that a few supervisors take, one of
        # them after a flood.
        if os.geteuid() != 0:
            self.skipTest("needs root to run as a user of its own")
        with open("/proc/sys/fs/pipe-user-pages-soft") as f:
            soft_pages = int(f.read())
        if soft_pages == 0:
            self.skipTest("no share of pipe memory per user")
        # Root's: the kernel never makes a pipe of a privileged user small.
        plain = new_pipe_size()
        most = soft_pages * os.sysconf("SC_PAGE_SIZE") // plain + 16
        uid = unused_uid()
        before = pipes_left(uid, plain, most)
        if before >= most:
            self.skipTest("no limit met: pipes are charged otherwise")
        home = self.path("home")
        os.mkdir(home)
        os.chown(home, uid, uid)
        as_user = ("setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups")
        binary = self.copy_for_everyone(PROCWARD)
        # Commands of the system: this test's interpreter may sit where the
        # user cannot reach it.
        stop = self.path("stop")
        commands = [["sleep", "1000"]] * 5 + [["sh", "-c", "while [ ! -e %s ]; do head -c 16M /dev/zero; done; "
                                                "exec sleep 1000" % stop]]
        children = []
        for number, command in enumerate(commands):
            pidfile = os.path.join(home, "child.%d.pid" % number)
            self.start_supervisor("-p", pidfile, "-o", "/dev/null", *command,
                                  pidfile=os.path.join(home, "supervisor.%d.pid" % number), prefix=as_user,
                                  binary=binary)
            children.append(wait_for(lambda: read_pid(pidfile), what="the child's pidfile"))
        flooded = children[-1]
        wait_for(lambda: pipe_size(flooded) == FLOOD_SIZE, what="the pipe to grow under the flood")
        with open(stop, "w"):
            pass
        wait_for(lambda: comm(flooded) == "sleep" and pipe_size(flooded) == plain,
                 what="the pipe's size back after the flood")
        wait_for(lambda: all(pipe_size(child) == plain for child in children), what="every pipe at rest")
        after = pipes_left(uid, plain, most)
        self.assertLessEqual(before - after, len(children),
                             "%d supervisors at rest cost %d plain pipes" % (len(children), before - after))

        # Past its share, the user gets a small pipe, which the kernel
        # refuses to enlarge: a flood goes through it whole, and no warning
        # is written.
        self.addCleanup(hold_share(uid, plain, most))
        out, pidfile = os.path.join(home, "past.out"), os.path.join(home, "child.past.pid")
        flood = bytes((4 << 20) - 1) + b"\n"
        command = "head -c %d /dev/zero; echo; exec sleep 1000" % (len(flood) - 1)
        self.start_supervisor("-p", pidfile, "-o", out, "sh", "-c", command,
                              pidfile=os.path.join(home, "supervisor.past.pid"), prefix=as_user, binary=binary)
        # The supervisor keeps the invoker's standard error.
        stderr = self.path("procward.%d.stderr" % self.runs)
        child = wait_for(lambda: read_pid(pidfile), what="the child's pidfile")
        wait_for(lambda: comm(child) == "sleep" and len(read_file(out) or b"") >= len(flood),
                 what="the flood to be relayed")
        self.assertLess(pipe_size(child), plain)
        self.assertEqual(read_file(out), flood)
        self.assertEqual(read_file(stderr), b"")


if __name__ == "__main__":
    unittest.main()
