#!/usr/bin/env python3
"""procward's benchmarks, run by hand: bench.py [--build DIR] relay|lines|syslog|idle|memory|restart|startup|pidfiles|libc|scale|compare|quota|all

Each subcommand prints its figures; see bench/README.md for what they mean.
The driver is a child subreaper, so every supervisor procward detaches is
reparented to it: it can wait for a supervisor's exit exactly and collect
whatever is left, and it stops every supervisor it started before it ends.
"""
import argparse
import ctypes
import fcntl
import os
import pwd
import resource
import shutil
import signal
import socket
import statistics
import sys
import tempfile
import time

PR_SET_CHILD_SUBREAPER = 36
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

started_supervisors = set()


def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("prctl(PR_SET_CHILD_SUBREAPER): %s" % os.strerror(ctypes.get_errno()))


class Build:
    def __init__(self, root):
        self.root = os.path.abspath(root)
        self.procward = os.path.join(self.root, "procward")
        missing = [p for p in [self.procward] + [self.bench(n) for n in
                   ("line_producer", "least_relay", "epoll_relay", "relay_loop", "idle_c", "bare_daemon", "spawn_timer",
                    "dgram_sink")]
                   if not os.access(p, os.X_OK)]
        if missing:
            sys.exit("not built: %s (cmake --build %s)" % (", ".join(missing), self.root))

    def bench(self, name):
        return os.path.join(self.root, "bench", "bench_" + name)


def spawn(argv, stdin=None, stdout=None, stderr=None, cwd=None):
    """posix_spawn with the given descriptors as 0, 1, 2 (/dev/null where None)."""
    null = os.open(os.devnull, os.O_RDWR)
    actions = [(os.POSIX_SPAWN_DUP2, null if fd is None else fd, target)
               for fd, target in ((stdin, 0), (stdout, 1), (stderr, 2))]
    old_cwd = os.getcwd()
    try:
        if cwd is not None:
            os.chdir(cwd)
        return os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    finally:
        os.chdir(old_cwd)
        os.close(null)


def wait_pid(pid):
    """Returns (exit status, rusage) of a child."""
    _, status, usage = os.wait4(pid, 0)
    return os.waitstatus_to_exitcode(status), usage


def collect_all():
    """Waits for every remaining child; returns {pid: (status, rusage)}."""
    done = {}
    while True:
        try:
            pid, status, usage = os.wait4(-1, 0)
        except ChildProcessError:
            return done
        done[pid] = (os.waitstatus_to_exitcode(status), usage)


def poll_until(what, predicate, timeout, interval=0.01):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(interval)


def read_pid(pidfile):
    try:
        with open(pidfile) as f:
            text = f.read().strip()
    except FileNotFoundError:
        return None
    return int(text) if text.isdigit() else None


def children_of(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []


def comm_of(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except FileNotFoundError:
        return None


def start_supervisor(build, options, pidfile, cwd=None, procward=None):
    """Runs procward (the build's, or the binary given) with options (which
    must select supervise mode and write pidfile), waits for the invoker and
    returns the supervisor's pid."""
    invoker = spawn([procward or build.procward] + options, cwd=cwd)
    status, _ = wait_pid(invoker)
    if status != 0:
        raise RuntimeError("procward %s: status %d" % (" ".join(options), status))
    pid = poll_until("pidfile " + pidfile, lambda: read_pid(pidfile), 10)
    started_supervisors.add(pid)
    return pid


def stop_supervisor(pid):
    kids = children_of(pid)
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        poll_until("supervisor %d to stop" % pid, lambda: os.waitpid(pid, os.WNOHANG)[0] == pid, 10)
    except RuntimeError:
        # Its children would be reparented here and keep running.
        for kid in kids + [pid]:
            try:
                os.kill(kid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        reap_exited()
        print("warning: supervisor %d ignored SIGTERM, killed" % pid, file=sys.stderr)
    started_supervisors.discard(pid)


def reap_exited():
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                return
        except ChildProcessError:
            return


def stop_everything():
    for pid in list(started_supervisors):
        stop_supervisor(pid)


def wait_settled(sup, child_comm):
    """Until the supervisor sleeps and its child is child_comm (None: it has
    no child, as in a restart wait), then a little longer for stragglers."""
    def settled():
        kids = children_of(sup)
        if child_comm is None:
            ok = not kids
        else:
            ok = len(kids) == 1 and comm_of(kids[0]) == child_comm
        return ok and proc_state(sup) == "S"
    poll_until("supervisor %d to settle" % sup, settled, 10)
    time.sleep(1)


def proc_state(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def status_fields(pid, names):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in names:
                out[key] = int(value.split()[0])
    return out


def ctxt_switches(pid):
    f = status_fields(pid, ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"))
    return f["voluntary_ctxt_switches"], f["nonvoluntary_ctxt_switches"]


def smaps_rollup(pid):
    out = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3 and parts[-1] == "kB":
                out[parts[0].rstrip(":")] = int(parts[1])
    return out


def private_by_mapping(pid):
    """{mapping name: private KiB}, the mappings of one file summed."""
    out = {}
    name = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            parts = line.split()
            if not parts[0].endswith(":"):
                name = parts[5] if len(parts) > 5 else "[anon]"
                name = os.path.basename(name) if name.startswith("/") else name
            elif parts[0] in ("Private_Clean:", "Private_Dirty:"):
                out[name] = out.get(name, 0) + int(parts[1])
    return out


def cpu_seconds(usage):
    return usage.ru_utime + usage.ru_stime


def switches(usage):
    return usage.ru_nvcsw + usage.ru_nivcsw


# --- relay ---------------------------------------------------------------

def relay_through_pipe(build, consumer, out, producer_args):
    """producer | consumer >> out; returns (seconds, consumer rusage, producer rusage)."""
    fd_out = os.open(out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_APPEND, 0o600)
    rd, wr = os.pipe()
    start = time.perf_counter()
    producer = spawn([build.bench("line_producer")] + producer_args, stdout=wr)
    relay = spawn(consumer, stdin=rd, stdout=fd_out)
    os.close(rd)
    os.close(wr)
    os.close(fd_out)
    done = collect_all()
    elapsed = time.perf_counter() - start
    for pid in (producer, relay):
        if done[pid][0] != 0:
            raise RuntimeError("%s: status %d" % (consumer[0], done[pid][0]))
    return elapsed, done[relay][1], done[producer][1]


def relay_through_procward(build, out, pidfile, producer_args, procward=None):
    """procward -f -P pidfile -o out PRODUCER; timed until the supervisor has
    exited. Returns (seconds, rusage of the supervisor and the producer it reaped)."""
    start = time.perf_counter()
    invoker = spawn([procward or build.procward, "-f", "-P", pidfile, "-o", out, build.bench("line_producer")]
                    + producer_args)
    done = collect_all()
    elapsed = time.perf_counter() - start
    if done.pop(invoker)[0] != 0:
        raise RuntimeError("procward invoker failed")
    if len(done) != 1:
        raise RuntimeError("expected one supervisor, reaped %d" % len(done))
    (status, usage), = done.values()
    if os.path.exists(pidfile):
        raise RuntimeError("supervisor gone but pidfile %s left" % pidfile)
    return elapsed, usage


def bench_relay(build, args):
    mib, rounds = args.mib, args.rounds
    expected = (mib << 20) // 100 * 100
    producer_args = [str(mib), "100", "65536"]
    workdir = tempfile.mkdtemp(prefix="procward-relay-", dir=args.dir)
    out = os.path.join(workdir, "out.log")
    pidfile = os.path.join(workdir, "s.pid")
    names = ["cat", "least_relay", "procward", "relay_loop"]
    times = {n: [] for n in names}
    cpu = {n: [] for n in names}
    csw = {n: [] for n in names}
    producer_cpu = []
    producer_csw = []
    print("relay: %d bytes of 100-byte lines, output %s, %d rounds" % (expected, out, rounds))
    try:
        for r in range(rounds):
            for name in names:
                if os.path.exists(out):
                    os.unlink(out)
                if name == "procward":
                    t, both = relay_through_procward(build, out, pidfile, producer_args)
                    cpu[name].append(cpu_seconds(both))
                    csw[name].append(switches(both))
                else:
                    consumer = {"cat": [shutil.which("cat")],
                                "least_relay": [build.bench("least_relay")],
                                "relay_loop": [build.bench("relay_loop")]}[name]
                    t, c, p = relay_through_pipe(build, consumer, out, producer_args)
                    cpu[name].append(cpu_seconds(c))
                    csw[name].append(switches(c))
                    producer_cpu.append(cpu_seconds(p))
                    producer_csw.append(switches(p))
                size = os.path.getsize(out)
                if size != expected:
                    raise RuntimeError("%s wrote %d bytes, not %d" % (name, size, expected))
                times[name].append(t)
                print("  round %d %-12s %7.3f s  %8.1f MB/s" % (r + 1, name, t, expected / t / 1e6))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    # The supervisor's rusage includes the producer it reaped; take the
    # producer's typical figures off to estimate the relay's own.
    p_cpu = statistics.median(producer_cpu)
    p_csw = statistics.median(producer_csw)
    cpu["procward"] = [c - p_cpu for c in cpu["procward"]]
    csw["procward"] = [c - p_csw for c in csw["procward"]]
    rate = {n: expected / statistics.median(times[n]) / 1e6 for n in names}
    print()
    print("%-12s %10s %9s %10s %12s %12s" % ("relay", "MB/s", "vs cat", "vs least", "relay CPU s",
                                             "relay ctxsw"))
    for n in names:
        note = " (est.)" if n == "procward" else ""
        print("%-12s %10.1f %9.3f %10.3f %12.3f %12d%s" % (n, rate[n], rate[n] / rate["cat"],
              rate[n] / rate["least_relay"], statistics.median(cpu[n]), statistics.median(csw[n]), note))
    print("(median of %d; MB = 10^6 bytes; producer: CPU %.3f s, %d context switches)" % (
        rounds, p_cpu, p_csw))
    print("procward / least_relay = %.3f (goal >= 1)" % (rate["procward"] / rate["least_relay"]))


# --- lines: CPU per GiB in three regimes ----------------------------------

LINE_REGIMES = {
    # name: (line_producer's WRITE, RATE)
    "64 KiB writes": (65536, 0),
    "line per write, flood": (100, 0),
    "line per write, 20000/s": (100, 20000),
}


ROTATING = ["--rotate-size", "2M", "--rotate-keep", "100000"]


def rotated_bytes(out):
    """The bytes of out and of its archives; removes the archives."""
    directory, base = os.path.split(out)
    total = 0
    for name in os.listdir(directory):
        if name == base or name.startswith(base + "."):
            path = os.path.join(directory, name)
            total += os.path.getsize(path)
            if name != base:
                os.unlink(path)
    return total


def own_cpu_from_stat(pid):
    """utime + stime of the process itself (not of its children), in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def producer_cpu(path):
    """The CPU seconds line_producer reported of itself, and forgets them."""
    with open(path) as f:
        user, system, _ = f.read().split()
    os.unlink(path)
    return float(user) + float(system)


def dir_bytes(path):
    return sum(os.path.getsize(os.path.join(top, name)) for top, _, names in os.walk(path) for name in names)


def line_relays(build, workdir):
    """{name: how to run it}; peers only where installed."""
    relays = {
        "cat": ("pipe", [shutil.which("cat") or "cat"]),
        "least_relay": ("pipe", [build.bench("least_relay")]),
        "epoll_relay": ("pipe", [build.bench("epoll_relay")]),
        "procward -f -o": ("procward", [build.procward]),
        "procward stamped": ("procward", [build.procward, "--log-timestamps"]),
        # A new file every 2 MiB, every archive kept so that every byte is
        # checked.
        "procward rotating": ("procward", [build.procward, *ROTATING]),
    }
    s6_log = shutil.which("s6-log")
    if s6_log:
        relays["s6-log"] = ("logdir", [s6_log, "-b", "n1000", "s16777215"])
    multilog = shutil.which("multilog")
    if multilog:
        relays["multilog"] = ("logdir", [multilog, "s16777215", "n1000"])
    if shutil.which("supervisord"):
        relays["supervisord"] = ("supervisord", None)
    missing = [name for name, found in (("s6-log", s6_log), ("multilog", multilog),
                                        ("supervisord", shutil.which("supervisord"))) if not found]
    return relays, missing


def run_pipe_relay(build, argv, out, producer_args, logdir=None):
    """producer | relay, the relay writing to out (or into logdir, given last
    on its command line); returns (seconds, the relay's own CPU, bytes)."""
    rd, wr = os.pipe()
    fd_out = os.open(out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_APPEND, 0o600)
    start = time.perf_counter()
    producer = spawn([build.bench("line_producer")] + producer_args, stdout=wr)
    relay = spawn(argv + ([logdir] if logdir else []), stdin=rd, stdout=fd_out)
    for fd in (rd, wr, fd_out):
        os.close(fd)
    done = collect_all()
    elapsed = time.perf_counter() - start
    for pid in (producer, relay):
        if done[pid][0] != 0:
            raise RuntimeError("%s: status %d" % (argv[0], done[pid][0]))
    return elapsed, cpu_seconds(done[relay][1]), dir_bytes(logdir) if logdir else os.path.getsize(out)


def run_procward_relay(build, out, pidfile, producer_args, rusage_file, command):
    """PROCWARD -f -P pidfile OPTIONS -o out PRODUCER (command: the binary and
    its OPTIONS) until the supervisor has ended; its rusage includes the
    producer it reaped, which reported its own."""
    start = time.perf_counter()
    invoker = spawn([command[0], "-f", "-P", pidfile, *command[1:], "-o", out, build.bench("line_producer")]
                    + producer_args)
    done = collect_all()
    elapsed = time.perf_counter() - start
    if done.pop(invoker)[0] != 0 or len(done) != 1:
        raise RuntimeError("procward: the invoker failed or no single supervisor ended")
    (_, usage), = done.values()
    return elapsed, cpu_seconds(usage) - producer_cpu(rusage_file), os.path.getsize(out)


def run_supervisord_relay(build, workdir, producer_args, expected):
    """supervisord -n running the producer with its stdout logged to a file:
    its own CPU from the producer's start until the log holds every byte."""
    log = os.path.join(workdir, "supervisord-out.log")
    conf = os.path.join(workdir, "supervisord.conf")
    if os.path.exists(log):
        os.unlink(log)
    with open(conf, "w") as f:
        f.write("[supervisord]\nnodaemon=true\nlogfile=%s/supervisord.log\npidfile=%s/supervisord.pid\n"
                "[program:producer]\ncommand=%s %s\nstdout_logfile=%s\nstdout_logfile_maxbytes=0\n"
                "autorestart=false\nstartsecs=0\n" % (workdir, workdir, build.bench("line_producer"),
                                                      " ".join(producer_args), log))
    pid = spawn([shutil.which("supervisord"), "-c", conf])
    try:
        poll_until("supervisord to start the producer", lambda: os.path.exists(log), 30, 0.001)
        base_cpu, base_bytes, start = own_cpu_from_stat(pid), os.path.getsize(log), time.perf_counter()
        poll_until("supervisord to log every byte", lambda: os.path.getsize(log) >= expected, 600, 0.005)
        elapsed = time.perf_counter() - start
        cpu = own_cpu_from_stat(pid) - base_cpu
        size = os.path.getsize(log)
    finally:
        os.kill(pid, signal.SIGTERM)
        collect_all()
    # Only the bytes from the baseline on are charged.
    return elapsed * expected / max(1, size - base_bytes), cpu * expected / max(1, size - base_bytes), size


def regime_bytes(args, rate):
    """(MiB given to line_producer, bytes it writes) in a regime."""
    mib = args.mib if rate == 0 else max(1, rate * 100 * args.steady_seconds >> 20)
    return mib, (mib << 20) // 100 * 100


def line_rounds(build, relays, regimes, args, workdir, alternate=False):
    """args.rounds rounds of every regime, each round every relay in turn
    (in reverse order every other round when alternate); returns
    {(regime, relay): [(seconds, CPU s per GiB) of each round]}."""
    rusage_file = os.path.join(workdir, "producer.rusage")
    os.environ["PRODUCER_RUSAGE"] = rusage_file
    results = {}
    try:
        for regime, (write, rate) in regimes.items():
            mib, expected = regime_bytes(args, rate)
            producer_args = [str(mib), "100", str(write), str(rate)]
            print("%s: %d bytes of 100-byte lines, %d rounds" % (regime, expected, args.rounds))
            for r in range(args.rounds):
                order = list(relays.items())
                if alternate and r % 2:
                    order.reverse()
                for name, (kind, argv) in order:
                    out = os.path.join(workdir, "out.log")
                    logdir = os.path.join(workdir, "logdir")
                    for path in (out, rusage_file):
                        if os.path.exists(path):
                            os.unlink(path)
                    shutil.rmtree(logdir, ignore_errors=True)
                    if kind == "pipe":
                        t, cpu, size = run_pipe_relay(build, argv, out, producer_args)
                    elif kind == "logdir":
                        os.mkdir(logdir)
                        t, cpu, size = run_pipe_relay(build, argv, out, producer_args, logdir)
                    elif kind == "procward":
                        t, cpu, size = run_procward_relay(build, out, os.path.join(workdir, "s.pid"),
                                                          producer_args, rusage_file, argv)
                        if "--rotate-size" in argv:
                            size = rotated_bytes(out)
                    else:
                        t, cpu, size = run_supervisord_relay(build, workdir, producer_args, expected)
                    if os.path.exists(rusage_file):
                        os.unlink(rusage_file)
                    # Stamped: 28 bytes more for each line.
                    want = expected + (expected // 100 * 28 if "--log-timestamps" in (argv or ()) else 0)
                    if size != want:
                        raise RuntimeError("%s wrote %d bytes, not %d" % (name, size, want))
                    results.setdefault((regime, name), []).append((t, cpu / (expected / 2 ** 30)))
            print()
    finally:
        del os.environ["PRODUCER_RUSAGE"]
    return results


def bench_lines(build, args):
    workdir = tempfile.mkdtemp(prefix="procward-lines-", dir=args.dir)
    relays, missing = line_relays(build, workdir)
    if args.relay:
        relays = {name: how for name, how in relays.items() if name in args.relay}
    regimes = {name: how for name, how in LINE_REGIMES.items() if not args.regime or name in args.regime}
    try:
        results = line_rounds(build, relays, regimes, args, workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    stamps = []
    rotating = []
    print("%-24s %-17s %10s %12s %12s %12s %12s" % ("regime", "relay", "MB/s", "CPU s/GiB", "vs cat", "vs epoll",
                                                  "vs s6-log"))
    for regime, (write, rate) in regimes.items():
        _, expected = regime_bytes(args, rate)
        med = {name: (statistics.median(t for t, _ in runs), statistics.median(c for _, c in runs))
               for (reg, name), runs in results.items() if reg == regime}
        for name, (t, cpu) in med.items():
            ratio = lambda other: "%12.3f" % (cpu / med[other][1]) if other in med else "%12s" % "-"
            print("%-24s %-17s %10.1f %12.2f %s %s %s" % (regime, name, expected / t / 1e6, cpu, ratio("cat"),
                                                          ratio("epoll_relay"), ratio("s6-log")))
        if "procward -f -o" in med and "procward stamped" in med:
            (plain_t, plain_cpu), (stamped_t, stamped_cpu) = med["procward -f -o"], med["procward stamped"]
            stamps.append((regime, plain_t / stamped_t, stamped_cpu / plain_cpu))
        if "procward -f -o" in med and "procward rotating" in med:
            (plain_t, plain_cpu), (rotating_t, rotating_cpu) = med["procward -f -o"], med["procward rotating"]
            rotating.append((regime, plain_t / rotating_t, rotating_cpu / plain_cpu))
    print("(median of %d rounds; CPU: the relay's own user + system time, not its children's;"
          " MB = 10^6 bytes)" % args.rounds)
    if missing:
        print("not installed, so not measured: %s" % ", ".join(missing))
    # MB/s and CPU are of the child's bytes, so the stamps' 28 bytes a line
    # count as cost, not as output.
    print("procward stamped: procward -f -o with --log-timestamps")
    for regime, speed, cpu in stamps:
        print("  %-24s bytes/s %.3f of plain procward's (goal >= 0.8), CPU per GiB %.3f of it (goal <= 1.3)" % (
            regime, speed, cpu))
    print("procward rotating: procward -f -o with %s" % " ".join(ROTATING))
    for regime, speed, cpu in rotating:
        print("  %-24s bytes/s %.3f of plain procward's, CPU per GiB %.3f of it (goal <= 1.1)" % (regime, speed, cpu))


# --- syslog --------------------------------------------------------------

def syslog_round(build, mib, options, workdir):
    """procward -S OPTIONS line_producer MIB 100 65536 against a datagram
    sink at /dev/log; returns (seconds, records, bytes received)."""
    pidfile = os.path.join(workdir, "s.pid")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    listener.bind("/dev/log")
    try:
        rd, wr = os.pipe()
        sink = spawn([build.bench("dgram_sink")], stdin=listener.fileno(), stdout=wr)
        os.close(wr)
        start = time.perf_counter()
        invoker = spawn([build.procward, "-f", "-P", pidfile, "-S", *options, build.bench("line_producer"),
                         str(mib), "100", "65536"])
        if wait_pid(invoker)[0] != 0:
            raise RuntimeError("procward invoker failed")
        supervisor = poll_until("the supervisor", lambda: [p for p in children_of(os.getpid()) if p != sink], 10)[0]
        wait_pid(supervisor)
        elapsed = time.perf_counter() - start
        # Behind every record of the supervisor: the sink ends at the empty one.
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as end:
            end.sendto(b"", "/dev/log")
        wait_pid(sink)
        with os.fdopen(rd) as f:
            records, received = (int(x) for x in f.read().split())
    finally:
        listener.close()
        os.unlink("/dev/log")
    return elapsed, records, received


def bench_syslog(build, args):
    """Records per second into a datagram sink, per chunk and per line; in a
    private mount namespace of a forked process, whose /dev/log is the sink's."""
    if os.geteuid() != 0:
        sys.exit("syslog: a private /dev/log needs root")
    sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
    from namespace import private_dev, run_forked
    cases = [("per chunk", []), ("per line", ["--syslog-each-line"]),
             ("chunk <N>", ["--syslog-level-prefix"]), ("line <N>", ["--syslog-each-line", "--syslog-level-prefix"])]
    lines = (args.mib << 20) // 100
    workdir = tempfile.mkdtemp(prefix="procward-syslog-")

    class Failures:
        """What run_forked reports to, in place of a test case."""
        skipTest = fail = staticmethod(lambda message: sys.exit("syslog: " + message))

    def body():
        private_dev(os.path.join(workdir, "realdev"))
        become_subreaper()
        figures = {label: [] for label, _ in cases}
        for _ in range(args.rounds):
            for label, options in cases:
                figures[label].append(syslog_round(build, args.mib, options, workdir))
        return figures
    try:
        figures = run_forked(Failures, body)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    print("syslog: %d 100-byte lines (%d MiB) in 64 KiB writes, procward -S into a datagram sink, %d rounds" % (
        lines, args.mib, args.rounds))
    print("%-10s %10s %12s %12s %10s" % ("mode", "records", "records/s", "lines/s", "MB/s"))
    for label, _ in cases:
        t, records, _ = sorted(figures[label])[len(figures[label]) // 2]
        print("%-10s %10d %12.0f %12.0f %10.1f" % (label, records, records / t, lines / t, lines * 100 / t / 1e6))
    print("(median round by time; lines/s and MB/s of the child's output)")


# --- idle ----------------------------------------------------------------

IDLE_STOP = ["--stop-timeout", "5", "--kill-group", "--forward-signals"]
# label, what follows -P PIDFILE, the child the supervisor settles with
IDLE_CASES = [("child sleeping", ["sleep", "1000"], "sleep"),
              ("restart wait", ["-R", "1000", "true"], None),
              ("stop options", IDLE_STOP + ["sleep", "1000"], "sleep"),
              ("stop opts, wait", IDLE_STOP + ["-R", "1000", "true"], None)]


def idle_switches(build, cases, seconds):
    """Starts every case ((label, procward binary, tail, child)) at once,
    waits until all are settled and counts their context switches over the
    same seconds; returns [(label, voluntary, nonvoluntary, wchan)]."""
    workdir = tempfile.mkdtemp(prefix="procward-idle-")
    sups = []
    try:
        for label, binary, tail, child in cases:
            pidfile = os.path.join(workdir, "s%d.pid" % len(sups))
            sups.append((label, start_supervisor(build, ["-P", pidfile] + tail, pidfile, procward=binary), child))
        for _, sup, child in sups:
            wait_settled(sup, child)
        before = [ctxt_switches(sup) for _, sup, _ in sups]
        time.sleep(seconds)
        after = [ctxt_switches(sup) for _, sup, _ in sups]
        rows = []
        for (label, sup, _), b, a in zip(sups, before, after):
            with open("/proc/%d/wchan" % sup) as f:
                wchan = f.read().strip()
            rows.append((label, a[0] - b[0], a[1] - b[1], wchan))
        return rows
    finally:
        for _, sup, _ in sups:
            stop_supervisor(sup)
        shutil.rmtree(workdir, ignore_errors=True)


def bench_idle(build, args):
    rows = idle_switches(build, [(label, build.procward, tail, child) for label, tail, child in IDLE_CASES],
                         args.seconds)
    print("idle: context switches of the supervisor over %g s" % args.seconds)
    print("%-16s %8s %11s %9s  %s" % ("case", "vol", "nonvol", "growth", "wchan"))
    for label, vol, nonvol, wchan in rows:
        print("%-16s %8d %11d %9d  %s" % (label, vol, nonvol, vol + nonvol, wchan))


# --- memory --------------------------------------------------------------

# Empty lines, the chunks that take the most stamps, and then a long line.
BURST = ("head -c 100000 /dev/zero | tr '\\0' '\\n'; head -c 100000 /dev/zero | tr '\\0' x; echo; "
         "exec sleep 1000")


def memory_cases(out):
    """{label: what follows -P PIDFILE}; out is the output file."""
    return {"procward": ["sleep", "1000"],
            "-t idle": ["--log-timestamps", "-o", out, "sleep", "1000"],
            "-o burst": ["-o", out, "sh", "-c", BURST],
            "-t -o burst": ["--log-timestamps", "-o", out, "sh", "-c", BURST]}


def supervisor_memory(build, cases, workdir):
    """One supervisor at a time, as a second one would share the binary's
    pages: for each case ((label, procward binary, tail)), once settled with
    its sleeping child, [(label, pid, smaps_rollup, private by mapping)]."""
    pidfile = os.path.join(workdir, "s.pid")
    rows = []
    for label, binary, tail in cases:
        sup = start_supervisor(build, ["-P", pidfile] + tail, pidfile, procward=binary)
        try:
            wait_settled(sup, "sleep")
            rows.append((label, sup, smaps_rollup(sup), private_by_mapping(sup)))
        finally:
            stop_supervisor(sup)
    return rows


def bench_memory(build, args):
    workdir = tempfile.mkdtemp(prefix="procward-mem-")
    cases = memory_cases(os.path.join(workdir, "out.log"))
    idle = None
    try:
        idle = spawn([build.bench("idle_c")])
        rows = supervisor_memory(build, [(label, build.procward, tail) for label, tail in cases.items()], workdir)
        rows.append(("idle_c", idle, smaps_rollup(idle), private_by_mapping(idle)))
        print("memory (KiB, from /proc/PID/smaps_rollup), one supervisor at a time:")
        print("  procward: procward -P s.pid sleep 1000")
        print("  -t idle: procward -P s.pid --log-timestamps -o FILE sleep 1000")
        print("  -o burst: procward -P s.pid -o FILE after relaying 100000 empty lines and a 100000-byte line")
        print("  -t -o burst: the same with --log-timestamps")
        print("%-12s %8s %8s %8s %8s %8s" % ("process", "USS", "Priv_Cl", "Priv_Di", "Pss", "Rss"))
        for label, pid, m, _ in rows:
            uss = m["Private_Clean"] + m["Private_Dirty"]
            print("%-12s %8d %8d %8d %8d %8d" % (label, uss, m["Private_Clean"], m["Private_Dirty"],
                                                m["Pss"], m["Rss"]))
        uss = {label: m["Private_Clean"] + m["Private_Dirty"] for label, _, m, _ in rows}
        print("procward USS %d KiB (goal <= 150), %+d KiB over idle_c, ratio %.2f" % (
            uss["procward"], uss["procward"] - uss["idle_c"], uss["procward"] / max(uss["idle_c"], 1)))
        print("--log-timestamps after the burst: %+d KiB over the same burst without it" % (
            uss["-t -o burst"] - uss["-o burst"]))
        for label, _, _, parts in rows:
            parts = sorted(parts.items(), key=lambda kv: -kv[1])
            print("  %s private by mapping: %s" % (label, ", ".join("%s %d" % kv for kv in parts if kv[1])))
    finally:
        if idle is not None:
            os.kill(idle, signal.SIGTERM)
            os.waitpid(idle, 0)
        shutil.rmtree(workdir, ignore_errors=True)


# --- rest: a resting supervisor beside its peers -----------------------------

# Every feature a resting supervisor can have on, as admins run it.
FEATURES = ["--kill-group", "--stop-timeout", "10", "--forward-signals", "--log-timestamps",
            "--rotate-size", "10M", "--rotate-age", "86400", "--restart-backoff", "300",
            "--restart-on", "failure", "--ready=exec", "-H", "-r"]
PEERS = ("runsv", "s6-supervise", "supervise")


# What a supervisor has done before it rests: (label, options, the command
# given to sh -c, how its output is read). The command ends in `exec sleep 1000`.
AFTER = [("after a flood", [], "head -c 64000000 /dev/zero | tr '\\0' '\\n'; " + BURST, "file"),
         ("after a stall", [], "head -c 4000000 /dev/zero | tr '\\0' x | fold -w 100; exec sleep 1000", "fifo"),
         ("after rotations", ["--rotate-size", "64K", "--rotate-keep", "3"],
          "head -c 1000000 /dev/zero | tr '\\0' x | fold -w 100; exec sleep 1000", "file"),
         ("after restarts", ["-r", "-R", "1"],
          "n=$(cat runs 2>/dev/null || echo 0); echo $((n + 1)) > runs; [ $n -ge 4 ] && exec sleep 1000; exit 1",
          "file")]


def fifo_read_late(path):
    """A reader of the FIFO at path that takes nothing for a second, then
    everything: the supervisor's writes stall, then resume."""
    if os.path.exists(path):
        os.unlink(path)
    os.mkfifo(path)
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    os.set_blocking(fd, True)
    try:
        return spawn(["/bin/sh", "-c", "sleep 1; exec cat > /dev/null"], stdin=fd)
    finally:
        os.close(fd)


def rest_rows(build, against, workdir):
    """[(label, start(i) -> pid of a resting supervisor of `sleep 1000`)]:
    procward plain and with its features (this build's, and `against`'s
    when given), after work of each kind, then the peers that are installed."""
    # Copies of their own: a binary that other processes run (a test suite,
    # the other build) shares its pages with them, and they would not count.
    binaries = []
    for suffix, binary in [("", build.procward)] + ([(" (old)", against)] if against else []):
        copy = os.path.join(workdir, "procward" + suffix.strip(" ()"))
        shutil.copy(binary, copy)
        # Written back first: a page of the file still to be written counts as
        # dirty in every process that maps it.
        fd = os.open(copy, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)
        binaries.append((suffix, copy))
    rows = []
    for suffix, binary in binaries:
        cases = [("procward", [], "exec sleep 1000", "file"), ("procward features", FEATURES, "exec sleep 1000", "file"),
                 ("procward features -S", FEATURES + ["-S"], "exec sleep 1000", "file"),
                 ("procward features -C", FEATURES + ["-C", "5", "--restart-window", "60"], "exec sleep 1000", "file")]
        cases += [("procward " + label, tail, command, sink) for label, tail, command, sink in AFTER]
        for label, tail, command, sink in cases:
            def start(i, binary=binary, tail=tail, command=command, sink=sink):
                pidfile = os.path.join(workdir, "s.%d.pid" % i)
                out = os.path.join(workdir, "out.%d" % i)
                for name in os.listdir(workdir):
                    if name.startswith("out.%d" % i) or name == "runs":
                        os.unlink(os.path.join(workdir, name))
                if sink == "fifo":
                    fifo_read_late(out)
                opts = ["-P", pidfile, "-o", out] + tail + ["sh", "-c", command]
                return start_supervisor(build, opts, pidfile, cwd=workdir, procward=binary)
            rows.append((label + suffix, start))
    for peer in PEERS:
        path = shutil.which(peer)
        if path is None:
            continue
        def start(i, path=path, peer=peer):
            svc = os.path.join(workdir, "%s.%d" % (peer, i))
            os.makedirs(svc, exist_ok=True)
            with open(os.path.join(svc, "run"), "w") as f:
                f.write("#!/bin/sh\nexec sleep 1000\n")
            os.chmod(os.path.join(svc, "run"), 0o755)
            pid = spawn([path, svc])
            started_supervisors.add(pid)
            return pid
        rows.append((peer, start))
    return rows


def settle_all(sups):
    for sup in sups:
        poll_until("supervisor %d to settle" % sup,
                   lambda: proc_state(sup) == "S" and len(children_of(sup)) == 1 and
                   comm_of(children_of(sup)[0]) == "sleep", 60)
    time.sleep(1.5)


def bench_rest(build, args):
    """USS and Private_Dirty of one resting supervisor, procward's rows and
    the peers' taken in turn, round by round; then the mean USS of
    args.count of each at once (shared text counts once there)."""
    workdir = tempfile.mkdtemp(prefix="procward-rest-")
    against = os.path.join(os.path.abspath(args.against), "procward") if args.against else None
    rows = rest_rows(build, against, workdir)
    one = {label: [] for label, _ in rows}
    many = {}
    try:
        for _ in range(args.rounds):
            for label, start in rows:
                sup = start(0)
                try:
                    settle_all([sup])
                    m = smaps_rollup(sup)
                    one[label].append((m["Private_Clean"] + m["Private_Dirty"], m["Private_Dirty"],
                                       private_by_mapping(sup)))
                finally:
                    stop_supervisor(sup)
                    reap_exited()
        for label, start in rows:
            if args.count <= 1 or " (old)" in label or label.startswith(("procward features ", "procward after")):
                continue
            sups = []
            try:
                for i in range(args.count):
                    sups.append(start(i))
                settle_all(sups)
                many[label] = statistics.mean(
                    sum(smaps_rollup(sup)[k] for k in ("Private_Clean", "Private_Dirty")) for sup in sups)
            finally:
                for sup in sups:
                    stop_supervisor(sup)
                reap_exited()
    finally:
        stop_everything()
        shutil.rmtree(workdir, ignore_errors=True)
    print("rest: one resting supervisor of `sleep 1000` at a time, KiB, median of %d rounds taken in turn" % args.rounds)
    print("  features: %s" % " ".join(FEATURES))
    print("%-26s %6s %8s %8s   %s" % ("supervisor", "USS", "Priv_Cl", "Priv_Di", "private by mapping (median)"))
    for label, samples in one.items():
        uss = statistics.median(u for u, _, _ in samples)
        dirty = statistics.median(d for _, d, _ in samples)
        names = sorted({n for _, _, parts in samples for n in parts},
                       key=lambda n: -statistics.median(parts.get(n, 0) for _, _, parts in samples))
        parts = ", ".join("%s %g" % (n, statistics.median(p.get(n, 0) for _, _, p in samples)) for n in names
                          if any(p.get(n, 0) for _, _, p in samples))
        print("%-26s %6g %8g %8g   %s" % (label, uss, uss - dirty, dirty, parts))
    if many:
        print("%d at once, mean USS per supervisor (KiB):" % args.count)
        for label, uss in many.items():
            print("  %-24s %8.1f" % (label, uss))


# --- scale: many supervisors side by side ---------------------------------

def bench_scale(build, args):
    """N supervisors of a sleeping child each: the invoker's return time,
    private memory per supervisor, and the time for all to stop on SIGTERM."""
    rows = []
    for n in args.counts:
        workdir = tempfile.mkdtemp(prefix="procward-scale-")
        sups = []
        try:
            invoker_us = []
            pidfiles = [os.path.join(workdir, "s.%d.pid" % i) for i in range(n)]
            for pidfile in pidfiles:
                start = time.perf_counter()
                status, _ = wait_pid(spawn([build.procward, "-P", pidfile, "sleep", "1000"]))
                invoker_us.append((time.perf_counter() - start) * 1e6)
                if status != 0:
                    raise RuntimeError("procward: status %d" % status)
            for pidfile in pidfiles:
                sups.append(poll_until("pidfile " + pidfile, lambda: read_pid(pidfile), 30))
                started_supervisors.add(sups[-1])
            for sup in sups:
                poll_until("supervisor %d to settle" % sup,
                           lambda: proc_state(sup) == "S" and len(children_of(sup)) == 1, 30)
            uss = [sum(smaps_rollup(sup)[k] for k in ("Private_Clean", "Private_Dirty")) for sup in sups]
            start = time.perf_counter()
            for sup in sups:
                os.kill(sup, signal.SIGTERM)
            left = set(sups)
            while left:
                pid, _ = os.waitpid(-1, 0)
                left.discard(pid)
            stop_s = time.perf_counter() - start
            for sup in sups:
                started_supervisors.discard(sup)
            reap_exited()
        finally:
            stop_everything()
            shutil.rmtree(workdir, ignore_errors=True)
        rows.append((n, statistics.median(invoker_us), statistics.mean(uss), stop_s))
    print("scale: N supervisors, each of a sleeping child")
    print("%6s %18s %18s %14s %18s" % ("N", "invoker median µs", "USS KiB / sup.", "all stop, s",
                                      "stop ms / sup."))
    for n, inv, uss, stop in rows:
        print("%6d %18.0f %18.1f %14.3f %18.3f" % (n, inv, uss, stop, stop * 1e3 / n))
    base = rows[0]
    for n, inv, uss, stop in rows[1:]:
        print("N=%d against N=%d: invoker %.2f, USS %.2f, stop per supervisor %.2f" % (
            n, base[0], inv / base[1], uss / base[2], (stop / n) / (base[3] / base[0])))


# --- quota: the pipe memory of resting supervisors -------------------------

F_GETPIPE_SZ = 1032


def as_user(uid, gid, fn):
    """fn() in a forked process running as uid:gid; its result, an int."""
    rd, wr = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(rd)
            os.setgroups([])
            os.setgid(gid)
            os.setuid(uid)
            os.write(wr, b"%d" % fn())
        finally:
            os._exit(0)
    os.close(wr)
    with os.fdopen(rd, "rb") as f:
        data = f.read()
    os.waitpid(pid, 0)
    if not data:
        raise RuntimeError("cannot run as uid %d" % uid)
    return int(data)


def new_pipe_size():
    r, w = os.pipe()
    size = fcntl.fcntl(w, F_GETPIPE_SZ)
    os.close(r)
    os.close(w)
    return size


def plain_pipes_left(plain, most):
    """How many more pipes of the size plain this user can make before the
    kernel makes them small (most at the most)."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (most + 64, most + 64))
    held = []
    while len(held) < most:
        r, w = os.pipe()
        os.close(w)
        if fcntl.fcntl(r, F_GETPIPE_SZ) < plain:
            break
        held.append(r)
    return len(held)


def pipe_size_of(pid):
    """The size of the pipe that is standard output of process pid."""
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


def bench_quota(build, args):
    """N supervisors of a sleeping child started as one user: the sizes of
    their pipes, and of a new pipe of that user while they rest."""
    if os.geteuid() != 0:
        sys.exit("quota: needs root, to start the supervisors as another user")
    user = pwd.getpwnam(args.user)
    uid, gid = user.pw_uid, user.pw_gid
    with open("/proc/sys/fs/pipe-user-pages-soft") as f:
        soft = int(f.read())
    most = soft // 16 + 16 if soft else 1 << 16
    # Root's: the kernel never makes a pipe of a privileged user small.
    plain = new_pipe_size()
    rows = []
    for n in args.counts:
        workdir = tempfile.mkdtemp(prefix="procward-quota-")
        try:
            os.chmod(workdir, 0o755)
            # The build tree may sit where the user cannot reach it.
            binary = os.path.join(workdir, "procward")
            shutil.copy(build.procward, binary)
            os.chmod(binary, 0o755)
            home = os.path.join(workdir, "run")
            os.mkdir(home)
            os.chown(home, uid, gid)
            left_before = as_user(uid, gid, lambda: plain_pipes_left(plain, most))
            setpriv = [shutil.which("setpriv"), "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups"]
            sups, children = [], []
            for i in range(n):
                pidfile, child_pidfile = (os.path.join(home, "%s.%d.pid" % (kind, i)) for kind in ("s", "c"))
                status, _ = wait_pid(spawn(setpriv + [binary, "-P", pidfile, "-p", child_pidfile, "-o", "/dev/null",
                                                      "sleep", "1000"], cwd=home))
                if status != 0:
                    raise RuntimeError("procward: status %d" % status)
                sups.append(poll_until("pidfile " + pidfile, lambda: read_pid(pidfile), 30))
                started_supervisors.add(sups[-1])
                children.append(poll_until("pidfile " + child_pidfile, lambda: read_pid(child_pidfile), 30))
            for child in children:
                poll_until("child %d to sleep" % child, lambda: comm_of(child) == "sleep", 30)
            sizes = {}
            for child in children:
                size = pipe_size_of(child)
                sizes[size] = sizes.get(size, 0) + 1
            new_size = as_user(uid, gid, new_pipe_size)
            left = as_user(uid, gid, lambda: plain_pipes_left(plain, most))
            for sup in sups:
                os.kill(sup, signal.SIGTERM)
            for sup in sups:
                poll_until("supervisor %d to stop" % sup, lambda: os.waitpid(sup, 0)[0] == sup, 30)
                started_supervisors.discard(sup)
        finally:
            stop_everything()
            reap_exited()
            shutil.rmtree(workdir, ignore_errors=True)
        rows.append((n, sizes, new_size, left_before, left))
    print("quota: N supervisors of a sleeping child, run as %s (fs.pipe-user-pages-soft = %d pages)" % (
        args.user, soft))
    print("%6s %-28s %14s %22s" % ("N", "their pipes (KiB x count)", "new pipe KiB", "plain pipes left"))
    for n, sizes, new_size, before, left in rows:
        shown = ", ".join("%d x %d" % (size >> 10, count) for size, count in sorted(sizes.items(), reverse=True))
        print("%6d %-28s %14d %10d (of %d)" % (n, shown, new_size >> 10, left, before))


# --- restart -------------------------------------------------------------

def restart_gaps(build, binaries, restarts):
    """procward -r of each binary at the same time, each in a directory of
    its own, until each has restarted its child restarts times; returns the
    start-to-start intervals in ms of each binary, in order."""
    wanted = restarts + 1
    workdirs = [tempfile.mkdtemp(prefix="procward-restart-") for _ in binaries]
    sups = []

    def stamps(workdir):
        try:
            with open(os.path.join(workdir, "stamps")) as f:
                return [float(x) for x in f.read().split()]
        except FileNotFoundError:
            return []

    try:
        for binary, workdir in zip(binaries, workdirs):
            pidfile = os.path.join(workdir, "s.pid")
            sups.append(start_supervisor(build, ["-P", pidfile, "-r", "sh", "-c", "date +%s.%N >> stamps"],
                                         pidfile, cwd=workdir, procward=binary))
        poll_until("%d stamps" % wanted, lambda: all(len(stamps(w)) >= wanted for w in workdirs),
                   wanted * 1.5 + 10, interval=0.1)
        while sups:
            stop_supervisor(sups.pop())
        gaps = []
        for workdir in workdirs:
            t = stamps(workdir)[:wanted]
            gaps.append([(b - a) * 1000 for a, b in zip(t, t[1:])])
        return gaps
    finally:
        for sup in sups:
            stop_supervisor(sup)
        for workdir in workdirs:
            shutil.rmtree(workdir, ignore_errors=True)


def bench_restart(build, args):
    gaps, = restart_gaps(build, [build.procward], args.restarts)
    print("restart: %d start-to-start intervals of procward -r (ms)" % len(gaps))
    print("mean %.2f  min %.2f  max %.2f  median %.2f  (goal: under 1005)" % (
        statistics.mean(gaps), min(gaps), max(gaps), statistics.median(gaps)))


# --- startup -------------------------------------------------------------

def time_runs(build, command, runs):
    out = os.path.join(tempfile.gettempdir(), "procward-spawn-%d.txt" % os.getpid())
    fd = os.open(out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        status, _ = wait_pid(spawn([build.bench("spawn_timer"), str(runs)] + command, stdout=fd,
                                   stderr=2))
    finally:
        os.close(fd)
    with open(out) as f:
        samples = [int(x) / 1000 for x in f.read().split()]
    os.unlink(out)
    if status != 0:
        raise RuntimeError("%s: runs failed" % " ".join(command))
    return samples


def startup_samples(build, commands, runs):
    """The invoker's return time in µs of each command ((label, argv)), runs
    of each in interleaved batches of 20 after a warm-up: {label: samples}."""
    samples = {label: [] for label, _ in commands}
    for label, cmd in commands:
        time_runs(build, cmd, 20)
    batch = 20
    for _ in range(max(1, runs // batch)):
        for label, cmd in commands:
            samples[label] += time_runs(build, cmd, batch)
    return samples


def takes_ready(binary):
    """Whether this procward has --ready: its usage text names it."""
    r, w = os.pipe()
    pid = spawn([binary, "-h"], stderr=w)
    os.close(w)
    text = b""
    while True:
        chunk = os.read(r, 65536)
        if not chunk:
            break
        text += chunk
    os.close(r)
    wait_pid(pid)
    return b"--ready " in text


def bench_startup(build, args):
    workdir = tempfile.mkdtemp(prefix="procward-startup-", dir=args.dir)
    pidfile = os.path.join(workdir, "s.pid")
    commands = [("procward -f true", [build.procward, "-f", "true"]),
                ("bare_daemon", [build.bench("bare_daemon")]),
                ("procward -x -p F true", [build.procward, "-x", "-p", os.path.join(workdir, "c.pid"), "true"]),
                ("procward -f -P F true", [build.procward, "-f", "-P", pidfile, "true"])]
    if takes_ready(build.procward):
        commands.append(("... --ready=exec", [build.procward, "--ready=exec", "-f", "-P", pidfile, "true"]))
    try:
        samples = startup_samples(build, commands, args.runs)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    base = statistics.median(samples["bare_daemon"])
    print("startup: time until the invoker returns (us), %d runs each, interleaved, pidfiles in %s" %
          (len(samples["bare_daemon"]), args.dir))
    print("%-22s %9s %9s %9s %10s" % ("command", "median", "p10", "p90", "vs bare"))
    for label, _ in commands:
        s = sorted(samples[label])
        med = statistics.median(s)
        print("%-22s %9.1f %9.1f %9.1f %10.3f" % (label, med, s[len(s) // 10], s[len(s) * 9 // 10], med / base))
    print("goal: procward -f true / bare_daemon <= 1.1")


# --- pidfiles ------------------------------------------------------------

def pidfile_state(path):
    """"complete", "empty" (or partial), or "missing", read right now."""
    try:
        with open(path, "rb") as f:
            text = f.read()
    except FileNotFoundError:
        return "missing"
    return "complete" if text.endswith(b"\n") and text[:-1].isdigit() else "empty"


def pidfile_starts(binary, form, runs, workdir):
    """Starts of one form, each read the instant its invoker is reaped:
    {pidfile label: count not complete}, and the starts that failed."""
    supervisor_pid, child_pid = os.path.join(workdir, "s.pid"), os.path.join(workdir, "c.pid")
    argv = {"supervise": [binary, "-f", "-P", supervisor_pid, "-p", child_pid, "sleep", "1000"],
            "--ready=exec": [binary, "--ready=exec", "-f", "-P", supervisor_pid, "-p", child_pid, "sleep", "1000"],
            "-x -p": [binary, "-f", "-x", "-p", child_pid, "sleep", "1000"]}[form]
    files = {"supervisor": supervisor_pid, "child": child_pid} if form != "-x -p" else {"child": child_pid}
    incomplete = {label: 0 for label in files}
    failed = 0
    for _ in range(runs):
        status, _ = wait_pid(spawn(argv))
        states = {label: pidfile_state(path) for label, path in files.items()}
        if status != 0:
            failed += 1
        for label, state in states.items():
            incomplete[label] += state != "complete"
        # The process the start made: the supervisor, or the command itself.
        pid = poll_until("the started process", lambda: read_pid(files.get("supervisor", child_pid)), 10)
        os.kill(pid, signal.SIGTERM if form != "-x -p" else signal.SIGKILL)
        poll_until("process %d to end" % pid, lambda: os.waitpid(pid, os.WNOHANG)[0] == pid, 10)
        reap_exited()
    return incomplete, failed


def bench_pidfiles(build, args):
    """At the instant the invoker returns, are the pidfiles complete?"""
    binaries = [("this build", build.procward)]
    if args.against:
        binaries.append(("against", os.path.join(os.path.abspath(args.against), "procward")))
    burners = [spawn([sys.executable, "-c", "while True: pass"]) for _ in range(args.load)]
    workdir = tempfile.mkdtemp(prefix="procward-pidfiles-", dir=args.dir)
    try:
        print("pidfiles: %d starts of each, read the instant the invoker returns, in %s; %d busy loops beside" %
              (args.runs, args.dir, args.load))
        print("%-14s %-14s %22s %18s %8s" % ("build", "form", "supervisor incomplete", "child incomplete", "failed"))
        for label, binary in binaries:
            for form in ("supervise", "--ready=exec", "-x -p"):
                if form == "--ready=exec" and not takes_ready(binary):
                    continue
                incomplete, failed = pidfile_starts(binary, form, args.runs, workdir)
                print("%-14s %-14s %22s %18s %8d" % (label, form, incomplete.get("supervisor", "-"),
                                                     incomplete["child"], failed))
    finally:
        for pid in burners:
            os.kill(pid, signal.SIGKILL)
            wait_pid(pid)
        shutil.rmtree(workdir, ignore_errors=True)


# --- libc ----------------------------------------------------------------

def stripped_size(binary):
    with tempfile.TemporaryDirectory(prefix="procward-strip-") as workdir:
        copy = os.path.join(workdir, "procward")
        wait_pid(spawn([shutil.which("strip"), "-o", copy, binary]))
        return os.path.getsize(copy)


def uss(pid):
    m = smaps_rollup(pid)
    return m["Private_Clean"] + m["Private_Dirty"]


def bench_libc(build, args):
    binaries = [("glibc", build.procward), ("musl static", os.path.abspath(args.musl))]
    if not os.access(binaries[1][1], os.X_OK):
        sys.exit("no musl binary at %s (cmake -B build-musl --toolchain cmake/x86_64-linux-musl.cmake)" %
                 binaries[1][1])
    figures = {label: {"size": stripped_size(binary)} for label, binary in binaries}

    # Memory: one supervisor alone, then a second beside it, which shares
    # the first one's pages of the binary.
    workdir = tempfile.mkdtemp(prefix="procward-libc-")
    try:
        for label, binary in binaries:
            first = start_supervisor(build, ["-P", os.path.join(workdir, "1.pid"), "sleep", "1000"],
                                     os.path.join(workdir, "1.pid"), procward=binary)
            wait_settled(first, "sleep")
            figures[label]["alone"] = uss(first)
            second = start_supervisor(build, ["-P", os.path.join(workdir, "2.pid"), "sleep", "1000"],
                                      os.path.join(workdir, "2.pid"), procward=binary)
            wait_settled(second, "sleep")
            figures[label]["second"] = uss(second)
            stop_supervisor(second)
            stop_supervisor(first)

        samples = startup_samples(build, [(label, [binary, "-f", "true"]) for label, binary in binaries], args.runs)

        # The relay into a file on tmpfs; the producer's own CPU, measured
        # through cat in the same round, is taken off the supervisor's.
        expected = (args.mib << 20) // 100 * 100
        producer_args = [str(args.mib), "100", "65536"]
        out = os.path.join(args.dir, "procward-libc-%d.log" % os.getpid())
        pidfile = os.path.join(workdir, "relay.pid")
        times = {label: [] for label, _ in binaries}
        cpu = {label: [] for label, _ in binaries}
        producer_cpu = []
        try:
            for _ in range(args.rounds):
                _, _, producer = relay_through_pipe(build, [shutil.which("cat")], out, producer_args)
                producer_cpu.append(cpu_seconds(producer))
                for label, binary in binaries:
                    os.unlink(out)
                    t, usage = relay_through_procward(build, out, pidfile, producer_args, procward=binary)
                    if os.path.getsize(out) != expected:
                        raise RuntimeError("%s relayed %d bytes, not %d" % (label, os.path.getsize(out), expected))
                    times[label].append(t)
                    cpu[label].append(cpu_seconds(usage))
        finally:
            if os.path.exists(out):
                os.unlink(out)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    p_cpu = statistics.median(producer_cpu)
    gib = expected / (1 << 30)
    for label, _ in binaries:
        figures[label]["return"] = statistics.median(samples[label])
        figures[label]["rate"] = expected / statistics.median(times[label]) / 1e6
        figures[label]["cpu"] = (statistics.median(cpu[label]) - p_cpu) / gib

    rows = [("size stripped (bytes)", "size", "%d"), ("USS, one supervisor (KiB)", "alone", "%d"),
            ("USS, a second beside it (KiB)", "second", "%d"), ("invoker returns (us, median)", "return", "%.1f"),
            ("relay (MB/s, median)", "rate", "%.1f"), ("relay CPU per GiB (s, est.)", "cpu", "%.3f")]
    names = [label for label, _ in binaries]
    print("libc: %s against %s, side by side; relay %d MiB x %d rounds, %d invoker runs each" % (
        binaries[1][1], binaries[0][1], args.mib, args.rounds, len(samples[names[0]])))
    print("%-32s %14s %14s %8s" % ("", names[0], names[1], "ratio"))
    for title, key, form in rows:
        a, b = figures[names[0]][key], figures[names[1]][key]
        print("%-32s %14s %14s %8.2f" % (title, form % a, form % b, b / a if a else 0))


# --- compare: two builds of procward -------------------------------------

COMPARE_PARTS = ("lines", "idle", "memory", "restart", "startup")


class CompareTable:
    """Rows of a figure for both builds and the ratio of the first to the
    second, printed as they come so that a long run shows its progress."""

    def __init__(self, labels):
        self.labels = labels
        self.width = max(9, len("%s/%s" % tuple(labels)))
        self.form = "%-42s %12s %12s %" + str(self.width) + "s  %s"

    def header(self, title):
        print("== " + title)
        print(self.form % ("", self.labels[0], self.labels[1], "%s/%s" % tuple(self.labels), ""))

    def row(self, title, new, old, form, note=""):
        ratio = "%.3f" % (new / old) if old else ("-" if not new else "inf")
        print(self.form % (title, form % new, form % old, ratio, note))

    def note(self, text):
        print("   " + text)

    def end(self):
        print()
        sys.stdout.flush()


def spread(ratios):
    return "rounds %.3f..%.3f" % (min(ratios), max(ratios))


def compare_lines(build, binaries, table, args):
    """CPU per GiB of each supervisor in the line regimes, the builds taking
    turns in every round (the first first in odd rounds, last in even ones)."""
    labels = [label for label, _ in binaries]
    regimes = {name: how for name, how in LINE_REGIMES.items() if not args.regime or name in args.regime}
    # Plain, stamped and rotating, as the relays of `lines` run them.
    variants = [("", []), (" stamped", ["--log-timestamps"]), (" rotating", ROTATING)]
    relays = {label + variant: ("procward", [binary, *options])
              for variant, options in variants for label, binary in binaries}
    workdir = tempfile.mkdtemp(prefix="procward-compare-", dir=args.dir)
    try:
        results = line_rounds(build, relays, regimes, args, workdir, alternate=True)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    table.header("lines: procward -f -o FILE, its own CPU (the producer's taken off), median of %d rounds"
                 % args.rounds)
    for variant, _ in variants:
        for regime, (_, rate) in regimes.items():
            _, expected = regime_bytes(args, rate)
            new, old = (results[(regime, label + variant)] for label in labels)
            table.row("CPU s/GiB, " + regime + variant, statistics.median(c for _, c in new),
                      statistics.median(c for _, c in old), "%.2f", spread([a[1] / b[1] for a, b in zip(new, old)]))
            if rate == 0:
                table.row("MB/s, " + regime + variant, expected / statistics.median(t for t, _ in new) / 1e6,
                          expected / statistics.median(t for t, _ in old) / 1e6, "%.1f",
                          spread([b[0] / a[0] for a, b in zip(new, old)]))
    table.end()


def compare_idle(build, binaries, table, args):
    """Every idle case of both builds asleep over the same seconds."""
    rows = idle_switches(build, [("%s %s" % (case, label), binary, tail, child)
                                 for case, tail, child in IDLE_CASES for label, binary in binaries],
                         args.seconds)
    table.header("idle: context switches of a quiet supervisor over %g s (expected: 0)" % args.seconds)
    for (case, _, _), new, old in zip(IDLE_CASES, rows[0::2], rows[1::2]):
        table.row("wake-ups, " + case, new[1] + new[2], old[1] + old[2], "%d", "wchan %s / %s" % (new[3], old[3]))
    table.end()


def compare_memory(build, binaries, table, args):
    """USS of one supervisor at a time, at rest and after a burst, the
    builds in turn, args.rounds times: a page of stack comes and goes."""
    workdir = tempfile.mkdtemp(prefix="procward-compare-")
    cases = memory_cases(os.path.join(workdir, "out.log"))
    labels = [("%s %s" % (case, label), binary, cases[case]) for case in ("procward", "-o burst")
              for label, binary in binaries]
    rows = {label: [] for label, _, _ in labels}
    try:
        for _ in range(args.rounds):
            for label, _, m, parts in supervisor_memory(build, labels, workdir):
                rows[label].append((m["Private_Clean"] + m["Private_Dirty"], m["Private_Dirty"], parts))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    table.header("memory: USS (Private_Clean + Private_Dirty) of one supervisor, KiB, median of %d" % args.rounds)
    table.row("size stripped (bytes)", *(stripped_size(binary) for _, binary in binaries), "%d")
    titles = ("USS at rest (sleep 1000)", "USS after a burst (-o FILE)")
    runs = list(rows.values())
    for title, new, old in zip(titles, runs[0::2], runs[1::2]):
        note = "range %d..%d / %d..%d, Private_Dirty %g / %g" % (
            min(u for u, _, _ in new), max(u for u, _, _ in new), min(u for u, _, _ in old),
            max(u for u, _, _ in old), statistics.median(d for _, d, _ in new), statistics.median(d for _, d, _ in old))
        table.row(title, statistics.median(u for u, _, _ in new), statistics.median(u for u, _, _ in old), "%g", note)
    for label, samples in rows.items():
        names = sorted({name for _, _, parts in samples for name in parts},
                       key=lambda name: -statistics.median(parts.get(name, 0) for _, _, parts in samples))
        table.note("%s, private by mapping (median): %s" % (label, ", ".join(
            "%s %g" % (name, statistics.median(parts.get(name, 0) for _, _, parts in samples)) for name in names
            if any(parts.get(name, 0) for _, _, parts in samples))))
    table.end()


def compare_restart(build, binaries, table, args):
    """Both builds restarting their child over the same seconds."""
    new, old = restart_gaps(build, [binary for _, binary in binaries], args.restarts)
    table.header("restart: %d start-to-start intervals of procward -r, ms (the same seconds for both)"
                 % args.restarts)
    table.row("median interval", statistics.median(new), statistics.median(old), "%.2f",
              "min %.2f / %.2f" % (min(new), min(old)))
    table.row("mean interval", statistics.mean(new), statistics.mean(old), "%.2f",
              "max %.2f / %.2f" % (max(new), max(old)))
    # The 1 s delay is the same for both; what is left is the builds' own.
    table.row("median over the 1 s delay", statistics.median(new) - 1000, statistics.median(old) - 1000, "%.2f")
    table.end()


def compare_startup(build, binaries, table, args):
    """The invoker's return time of both builds, in interleaved batches; a
    form that only one build takes (--ready) is measured for it alone."""
    workdir = tempfile.mkdtemp(prefix="procward-compare-", dir=args.dir)
    pidfile = os.path.join(workdir, "s.pid")
    forms = [("-f true", ["-f", "true"]), ("-x -p F true", ["-x", "-p", os.path.join(workdir, "c.pid"), "true"]),
             ("-f -P F true", ["-f", "-P", pidfile, "true"]),
             ("--ready=exec -f -P F true", ["--ready=exec", "-f", "-P", pidfile, "true"])]
    runs = [((form, label), [binary] + tail) for form, tail in forms for label, binary in binaries
            if "--ready" not in form or takes_ready(binary)]
    try:
        samples = startup_samples(build, runs, args.runs)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    table.header("startup: time until the invoker returns, µs, %d runs each, pidfiles in %s" % (args.runs, args.dir))
    for form, _ in forms:
        new, old = (sorted(samples.get((form, label), [])) for label, _ in binaries)
        if not new or not old:
            only = new or old
            table.note("median, procward %s: %.1f (%s only; p10 %.0f, p90 %.0f)" % (
                form, statistics.median(only), binaries[0 if new else 1][0], only[len(only) // 10],
                only[len(only) * 9 // 10]))
            continue
        table.row("median, procward " + form, statistics.median(new), statistics.median(old), "%.1f",
                  "p10 %.0f / %.0f, p90 %.0f / %.0f" % (new[len(new) // 10], old[len(old) // 10],
                                                      new[len(new) * 9 // 10], old[len(old) * 9 // 10]))
    table.end()


def bench_compare(build, args):
    old = os.path.join(os.path.abspath(args.against), "procward")
    if not os.access(old, os.X_OK):
        sys.exit("no procward in %s (cmake --build %s)" % (args.against, args.against))
    if len(set(args.labels)) != 2:
        sys.exit("compare: the two labels must differ")
    binaries = list(zip(args.labels, (build.procward, old)))
    parts = args.part or COMPARE_PARTS
    print("compare: %s = %s against %s = %s; helpers from %s" % (
        binaries[0][0], binaries[0][1], binaries[1][0], binaries[1][1], os.path.join(build.root, "bench")))
    print()
    table = CompareTable(args.labels)
    run = {"lines": compare_lines, "idle": compare_idle, "memory": compare_memory, "restart": compare_restart,
           "startup": compare_startup}
    for part in COMPARE_PARTS:
        if part in parts:
            run[part](build, binaries, table, args)
    print("%s/%s: above 1, %s takes more (CPU, time, memory, wake-ups) or, for MB/s, relays faster" % (
        args.labels[0], args.labels[1], args.labels[0]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(REPO, "build"),
                        help="build directory holding procward and bench/ (default: %(default)s)")
    sub = parser.add_subparsers(dest="bench", required=True)
    p = sub.add_parser("relay")
    p.add_argument("--mib", type=int, default=256)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--dir", default="/dev/shm", help="tmpfs for the output file")
    p = sub.add_parser("lines")
    p.add_argument("--mib", type=int, default=256, help="size of each flood")
    p.add_argument("--steady-seconds", type=int, default=5, help="length of the steady run")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--dir", default="/dev/shm", help="tmpfs for the output")
    p.add_argument("--regime", action="append", choices=list(LINE_REGIMES), help="only these regimes")
    p.add_argument("--relay", action="append", help="only these relays (by the names in the table)")
    p = sub.add_parser("syslog")
    p.add_argument("--mib", type=int, default=32)
    p.add_argument("--rounds", type=int, default=3)
    p = sub.add_parser("scale")
    p.add_argument("--counts", type=int, nargs="+", default=[10, 100, 1000])
    p = sub.add_parser("quota")
    p.add_argument("--counts", type=int, nargs="+", default=[1000])
    p.add_argument("--user", default="nobody", help="the user the supervisors run as (default: %(default)s)")
    p = sub.add_parser("idle")
    p.add_argument("--seconds", type=float, default=10)
    sub.add_parser("memory")
    p = sub.add_parser("rest", help="a resting supervisor's memory beside runsv, s6-supervise and supervise")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--count", type=int, default=100, help="supervisors of each kind at once (default: %(default)s)")
    p.add_argument("--against", help="another build directory, its procward measured in the same rounds")
    p = sub.add_parser("restart")
    p.add_argument("--restarts", type=int, default=20)
    p = sub.add_parser("startup")
    p.add_argument("--runs", type=int, default=200)
    p.add_argument("--dir", default="/dev/shm", help="where the pidfiles are (default: a tmpfs, as /run is)")
    p = sub.add_parser("pidfiles", help="pidfiles read the instant the invoker returns")
    p.add_argument("--runs", type=int, default=200)
    p.add_argument("--load", type=int, default=0, help="busy loops running beside (a busy machine)")
    p.add_argument("--against", help="another build directory, measured after this one")
    p.add_argument("--dir", default="/dev/shm", help="where the pidfiles are (default: a tmpfs, as /run is)")
    p = sub.add_parser("libc")
    p.add_argument("--musl", default=os.path.join(REPO, "build-musl", "procward"),
                   help="the static musl binary (default: %(default)s)")
    p.add_argument("--mib", type=int, default=256)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--runs", type=int, default=200)
    p.add_argument("--dir", default="/dev/shm", help="tmpfs for the output file")
    p = sub.add_parser("compare", help="this build's procward against another build's")
    p.add_argument("--against", required=True, help="the other build directory (its procward)")
    p.add_argument("--labels", nargs=2, default=["new", "old"], metavar=("THIS", "OTHER"),
                   help="names of the two builds (default: new old)")
    p.add_argument("--part", action="append", choices=COMPARE_PARTS, help="only these parts")
    p.add_argument("--rounds", type=int, default=5, help="rounds of each line regime")
    p.add_argument("--mib", type=int, default=256, help="size of each flood")
    p.add_argument("--steady-seconds", type=int, default=5, help="length of the steady run")
    p.add_argument("--dir", default="/dev/shm", help="tmpfs for the output and the pidfiles of startup")
    p.add_argument("--regime", action="append", choices=list(LINE_REGIMES), help="only these regimes")
    p.add_argument("--seconds", type=float, default=10, help="length of the idle count")
    p.add_argument("--restarts", type=int, default=20)
    p.add_argument("--runs", type=int, default=200, help="invoker runs of each")
    sub.add_parser("all")
    args = parser.parse_args()

    build = Build(args.build)
    become_subreaper()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    table = {"relay": bench_relay, "lines": bench_lines, "syslog": bench_syslog, "idle": bench_idle,
             "memory": bench_memory, "rest": bench_rest, "restart": bench_restart, "startup": bench_startup,
             "pidfiles": bench_pidfiles, "libc": bench_libc,
             "scale": bench_scale, "compare": bench_compare, "quota": bench_quota}
    try:
        if args.bench == "all":
            defaults = argparse.Namespace(mib=256, rounds=3, dir="/dev/shm", seconds=10, restarts=20, runs=200, load=0,
                                          against=None,
                                          musl=os.path.join(REPO, "build-musl", "procward"))
            for name, fn in table.items():
                # lines and scale take minutes, syslog needs root and a
                # namespace, quota root and another user; they are run on
                # their own.
                if name in ("lines", "scale", "syslog", "compare", "quota", "rest") or (name == "libc" and not os.access(defaults.musl, os.X_OK)):
                    continue
                print("==", name)
                fn(build, defaults)
                print()
        else:
            table[args.bench](build, args)
    finally:
        stop_everything()
        reap_exited()


if __name__ == "__main__":
    main()
