"""A private mount namespace whose /dev is a tmpfs holding the real devices
again, for tests that put their own socket at /dev/log or their own small
file systems in place."""

import ctypes
import errno
import json
import os
import re
import select
import signal
import socket
import traceback

from support import DEADLINE, wait_for

CLONE_NEWNS = 0x00020000
MS_BIND = 4096
MS_REC = 16384
MS_PRIVATE = 1 << 18
MNT_DETACH = 2

# daemon() insists on the real /dev/null character device.
DEVICES = ("null", "zero", "full", "random", "urandom", "tty")
LINKS = {"fd": "/proc/self/fd", "stdin": "/proc/self/fd/0", "stdout": "/proc/self/fd/1",
         "stderr": "/proc/self/fd/2"}

libc = ctypes.CDLL(None, use_errno=True)
libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p]
libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]


class NamespaceUnavailable(Exception):
    pass


def checked(result, what):
    if result != 0:
        code = ctypes.get_errno()
        raise OSError(code, "%s: %s" % (what, os.strerror(code)))


def mount(source, target, fstype, flags, data=None):
    encode = lambda s: s.encode() if s is not None else None
    checked(libc.mount(encode(source), encode(target), encode(fstype), flags, encode(data)), "mount " + target)


def private_mounts():
    """A mount namespace of the calling process's own, nothing shared back."""
    try:
        checked(libc.unshare(CLONE_NEWNS), "unshare(CLONE_NEWNS)")
        mount(None, "/", None, MS_REC | MS_PRIVATE)
    except OSError as e:
        if e.errno in (errno.EPERM, errno.EACCES, errno.EINVAL):
            raise NamespaceUnavailable(str(e))
        raise


def private_dev(scratch):
    """Unshares the mount namespace and covers /dev with a tmpfs that holds
    the real devices again, bound from a view of the old /dev kept at scratch."""
    private_mounts()
    os.mkdir(scratch)
    mount("/dev", scratch, None, MS_BIND)
    mount("tmpfs", "/dev", "tmpfs", 0, "mode=755")
    for name in DEVICES:
        if os.path.exists(os.path.join(scratch, name)):
            open("/dev/" + name, "w").close()
            mount(os.path.join(scratch, name), "/dev/" + name, None, MS_BIND)
    for name, target in LINKS.items():
        os.symlink(target, "/dev/" + name)
    checked(libc.umount2(scratch.encode(), MNT_DETACH), "umount " + scratch)


# glibc: "<PRI>Mmm dd hh:mm:ss TAG[PID]: MESSAGE", the message as given.
DATAGRAM = re.compile(rb"<(\d+)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d ([^\[]*)\[(\d+)\]: (.*)\Z", re.DOTALL)


def parse_datagram(data):
    match = DATAGRAM.match(data)
    if match is None:
        raise AssertionError("not a syslog datagram: %r" % data)
    priority, tag, pid, message = match.groups()
    return int(priority), tag.decode(), int(pid), message


def run_forked(test, body):
    """Runs body() in a forked process, which may make a namespace of its own,
    and returns what body returned, passed back as JSON. A
    NamespaceUnavailable raised by body skips the test."""
    rd, wr = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 0
        try:
            os.close(rd)
            try:
                outcome = {"result": body()}
            except NamespaceUnavailable as e:
                outcome = {"skip": str(e)}
            except BaseException:
                outcome = {"error": traceback.format_exc()}
            with os.fdopen(wr, "w") as f:
                json.dump(outcome, f)
        except BaseException:
            status = 1
        finally:
            os._exit(status)

    os.close(wr)
    data = b""
    try:
        # The scenario's own waits are bounded; this only keeps a stuck one
        # from hanging the suite.
        while True:
            ready, _, _ = select.select([rd], [], [], DEADLINE * 8)
            if not ready:
                os.kill(pid, signal.SIGKILL)
                test.fail("the namespace scenario did not finish")
            chunk = os.read(rd, 65536)
            if not chunk:
                break
            data += chunk
    finally:
        os.close(rd)
        os.waitpid(pid, 0)
    outcome = json.loads(data) if data else {"error": "the namespace process reported nothing"}
    if "skip" in outcome:
        test.skipTest("no private mount namespace: " + outcome["skip"])
    if "error" in outcome:
        test.fail("in the namespace:\n" + outcome["error"])
    return outcome["result"]


def receive(listener, got, until):
    """Gathers the datagrams of a listener into got until until() holds."""
    listener.settimeout(0.05)

    def done():
        try:
            got.append(listener.recv(65536))
        except socket.timeout:
            pass
        return until()
    wait_for(done, interval=0, what="syslog messages")
