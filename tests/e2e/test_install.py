"""procward as installed: `cmake --install` puts the program, its manual
page and its bash completion in place; the page renders cleanly and
documents what the program offers; the completion completes; the examples
of the page work against the built binary."""

import filecmp
import gzip
import os
import pwd
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import unittest

from support import (PROCWARD, ProcwardTestCase, alive, become_subreaper, read_file, read_pid, unstamped, wait_exit,
                     wait_for)

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.path.dirname(os.path.abspath(PROCWARD))
MAN_SOURCE = os.path.join(SOURCE, "doc", "procward.8")
COMPLETION_SOURCE = os.path.join(SOURCE, "completions", "procward")
UNITS = os.path.join(SOURCE, "doc", "examples")
README = os.path.join(SOURCE, "README.md")
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"

PREFIX = None


def install_build(prefix):
    """The build installed by `cmake --install` into a new folder whose name
    begins with prefix: its path. Outside a CMake build tree the module that
    asks is skipped."""
    if not os.path.exists(os.path.join(BUILD, "cmake_install.cmake")):
        raise unittest.SkipTest("%s is not a CMake build tree" % BUILD)
    folder = tempfile.mkdtemp(prefix=prefix)
    result = subprocess.run(["cmake", "--install", ".", "--prefix", folder], cwd=BUILD, capture_output=True,
                            text=True, timeout=120)
    if result.returncode != 0:
        raise AssertionError("cmake --install failed:\n" + result.stdout + result.stderr)
    return folder


def setUpModule():
    global PREFIX
    become_subreaper()
    PREFIX = install_build("procward-install-")


def tearDownModule():
    if PREFIX:
        shutil.rmtree(PREFIX, ignore_errors=True)


def installed(*parts):
    return os.path.join(PREFIX, *parts)


def installed_man_page():
    return installed("share", "man", "man8", "procward.8.gz")


def installed_completion():
    return installed("share", "bash-completion", "completions", "procward")


def usage_text():
    result = subprocess.run([PROCWARD, "-h"], capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result
    return result.stderr


def usage_options():
    """(short, long, takes a value) for each option line of the usage text;
    short is None for a long option alone."""
    found = set()
    for line in usage_text().splitlines():
        match = re.match(r"  (--[a-z-]+) +(-[a-zA-Z])? +(<\w+>)?", line)
        if match:
            found.add((match.group(2), match.group(1), match.group(3) is not None))
    return found


def roff_text(text):
    """Plain text of roff source: escapes of fonts and characters resolved."""
    text = re.sub(r"\\f[BIRP]", "", text)
    for escape, plain in ((r"\-", "-"), (r"\~", " "), (r"\|", ""), (r"\e", "\\"), (r"\(lq", '"'),
                          (r"\(rq", '"'), (r"\c", "")):
        text = text.replace(escape, plain)
    return text


def macro_text(line):
    """The text a font macro line such as `.BR \\-o ", " file` sets: its
    arguments, quoted or not, run together as the alternating macros do."""
    arguments = line.split(None, 1)[1] if " " in line else ""
    return roff_text("".join(quoted or bare for quoted, bare in re.findall(r'"([^"]*)"|(\S+)', arguments)))


def man_sections():
    """Section name -> its source lines."""
    sections = {}
    current = None
    with open(MAN_SOURCE) as f:
        for line in f.read().splitlines():
            if line.startswith(".SH "):
                current = line[4:].strip('"')
                sections[current] = []
            elif current:
                sections[current].append(line)
    return sections


def tagged_items(lines):
    """The tag lines of .TP items, as text."""
    return [macro_text(lines[i + 1]) for i, line in enumerate(lines[:-1]) if line == ".TP"]


def names_listed_for(option):
    """The names the OPTIONS item of `option` lists after "one of", up to
    the one that ends the list (`local0 to local7` spelt out)."""
    lines = man_sections()["OPTIONS"]
    head = ".BR " + option.replace("-", "\\-") + ' ", "'
    start = next(i for i, line in enumerate(lines) if line.startswith(head))
    first = next(i for i in range(start, len(lines)) if re.search(r"\bone of$", lines[i])) + 1
    names = []
    for line in lines[first:]:
        match = re.fullmatch(r"\.BR? (\w+)(?: (\S+))?", line)
        if match:
            names.append(match.group(1))
            if match.group(2) in (".", ";"):
                break
    if "local0" in names and "local7" in names:
        names = [n for n in names if not n.startswith("local")] + ["local%d" % i for i in range(8)]
    return names


def examples():
    """The .EX blocks of EXAMPLES, as the reader sees them."""
    blocks, block = [], None
    for line in man_sections()["EXAMPLES"]:
        if line == ".EX":
            block = []
        elif line == ".EE":
            blocks.append("\n".join(block) + "\n")
            block = None
        elif block is not None:
            block.append(roff_text(line))
    return blocks


def shipped_units():
    return sorted(name for name in os.listdir(UNITS) if name.endswith(".service"))


def page_blocks():
    """Every .EX block of the page, as the reader sees it."""
    blocks, block = [], None
    with open(MAN_SOURCE) as f:
        for line in f.read().splitlines():
            if line == ".EX":
                block = []
            elif line == ".EE":
                blocks.append("\n".join(block) + "\n")
                block = None
            elif block is not None:
                block.append(roff_text(line[2:] if line.startswith("\\&") else line))
    return blocks


def example_with(word):
    (block,) = [b for b in examples() if word in b]
    return block


class Install(unittest.TestCase):
    def test_install_puts_each_file_in_place(self):
        program = installed("sbin", "procward")
        self.assertTrue(os.access(program, os.X_OK), program)
        self.assertTrue(filecmp.cmp(program, PROCWARD, shallow=False), "the installed program is the built one")
        with gzip.open(installed_man_page()) as f:
            self.assertEqual(f.read(), read_file(MAN_SOURCE), "the installed page is doc/procward.8")
        self.assertTrue(filecmp.cmp(installed_completion(), COMPLETION_SOURCE, shallow=False))
        examples_dir = installed("share", "doc", "procward", "examples")
        self.assertEqual(sorted(os.listdir(examples_dir)), shipped_units())
        for unit in shipped_units():
            self.assertTrue(filecmp.cmp(os.path.join(examples_dir, unit), os.path.join(UNITS, unit), shallow=False))
            self.assertEqual(os.stat(os.path.join(examples_dir, unit)).st_mode & 0o777, 0o644)

    def test_page_names_the_project_version(self):
        with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
            version = re.search(r"^project\(procward VERSION ([\d.]+)", f.read(), re.M).group(1)
        with open(MAN_SOURCE) as f:
            title = f.readline()
        self.assertRegex(title, r'^\.TH PROCWARD 8 \d{4}-\d\d-\d\d "procward %s" ' % re.escape(version))


class ManualPage(unittest.TestCase):
    def run_tool(self, argv, **kw):
        if shutil.which(argv[0]) is None:
            self.skipTest("%s is not installed" % argv[0])
        return subprocess.run(argv, capture_output=True, text=True, timeout=60, **kw)

    def test_page_renders_and_lints_cleanly(self):
        page = installed_man_page()
        cases = [
            (["man", "-l", "--warnings", page], dict(os.environ, MANWIDTH="80", LANG="C.UTF-8"), True),
            (["man", "-l", "--warnings", page], dict(os.environ, MANWIDTH="80", LANG="C"), True),
            (["mandoc", "-Tlint", "-W", "warning", page], None, False),
            (["groff", "-ww", "-z", "-man", MAN_SOURCE], None, False),
        ]
        for argv, env, renders in cases:
            with self.subTest(argv=argv[0], lang=env and env["LANG"]):
                result = self.run_tool(argv, env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")
                if renders:
                    self.assertRegex(result.stdout, r"procward\s+-\s+run a command detached from the terminal")
                else:
                    self.assertEqual(result.stdout, "")

    def test_options_match_the_usage_text(self):
        documented = set()
        for tag in tagged_items(man_sections()["OPTIONS"]):
            match = re.fullmatch(r"(?:(-[a-zA-Z]), )?(--[a-z-]+)( \w+)?", tag)
            self.assertIsNotNone(match, "an OPTIONS item that is no option: %r" % tag)
            documented.add((match.group(1), match.group(2), match.group(3) is not None))
        self.assertEqual(documented, usage_options())

    def test_the_units_shown_are_the_shipped_ones(self):
        with open(README) as f:
            readme = f.read()
        self.assertEqual(len(shipped_units()), 3)
        for unit in shipped_units():
            with self.subTest(unit=unit):
                with open(os.path.join(UNITS, unit)) as f:
                    text = f.read()
                self.assertIn(text, page_blocks(), "the page shows %s as it is shipped" % unit)
                indented = "".join("    " + line if line.strip() else line for line in text.splitlines(True))
                self.assertIn(indented, readme, "README shows %s as it is shipped" % unit)

    def test_synopsis_is_the_usage_synopsis(self):
        usage = usage_text()
        synopsis = usage[:usage.index("command arguments ...")]
        lines = man_sections()["SYNOPSIS"]
        self.assertEqual([roff_text(line[4:]) for line in lines if line.startswith(".OP ")],
                         re.findall(r"\[([^\]]+)\]", synopsis))
        self.assertIn(".I command arguments\\~.\\|.\\|.", lines)

    def test_listed_names_are_the_ones_procward_takes(self):
        # Faults are found in command-line order: a name that is taken lets
        # parsing reach the bad -C that follows it, status 6.
        cases = [("-l", 5, {"daemon", "local7", "kern", "mark"}), ("-s", 4, {"notice", "none", "panic"})]
        for option, refused, some in cases:
            with self.subTest(option=option):
                names = names_listed_for(option)
                self.assertTrue(some <= set(names), names)
                self.assertEqual(len(names), len(set(names)))
                for name in names + ["bogus"]:
                    result = subprocess.run([PROCWARD, option, name, "-C", "-1", "true"], capture_output=True,
                                            timeout=30)
                    self.assertEqual(result.returncode, refused if name == "bogus" else 6, (name, result.stderr))


class Completion(unittest.TestCase):
    """The installed completion, run as bash runs it: COMP_WORDS as readline
    splits the line (an = of a long option is a word of its own), the
    function that `complete -p procward` names."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="procward-completion-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        for name in ("out.log", "other.pid"):
            open(os.path.join(self.dir, name), "w").close()

    def complete(self, *words, library=True, line=True):
        """COMPREPLY for the line of `words`, the cursor at the end of the
        last one; with library, bash-completion is loaded first; with line,
        COMP_LINE and COMP_POINT are set as well."""
        if library and not os.path.exists(BASH_COMPLETION):
            self.skipTest("bash-completion is not installed")
        script = """
            [ -n "$LIBRARY" ] && source "$BASH_COMPLETION" 2>/dev/null
            source "$COMPLETION"
            _fakecmd() { COMPREPLY=($(compgen -W "alpha beta" -- "${COMP_WORDS[COMP_CWORD]}")); }
            complete -F _fakecmd fakecmd
            spec=$(complete -p procward)
            function=${spec#*-F }
            function=${function%% *}
            COMP_WORDS=("$@")
            COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
            if [ -n "$LINE" ]; then
                COMP_LINE=$LINE_TEXT
                COMP_POINT=${#COMP_LINE}
            fi
            "$function"
            printf '%s\\n' "${COMPREPLY[@]}"
        """
        text = ""
        for i, word in enumerate(words):
            text += word if word == "=" or (i > 0 and words[i - 1] == "=") or i == 0 else " " + word
        env = dict(os.environ, BASH_COMPLETION=BASH_COMPLETION, COMPLETION=installed_completion(),
                   LIBRARY="1" if library else "", LINE="1" if line else "", LINE_TEXT=text)
        result = subprocess.run(["bash", "--norc", "--noprofile", "-c", script, "bash", *words],
                                capture_output=True, text=True, timeout=60, env=env, cwd=self.dir)
        self.assertEqual(result.returncode, 0, result.stderr)
        return [reply for reply in result.stdout.split("\n") if reply]

    def test_options_and_their_values(self):
        user = pwd.getpwuid(os.getuid()).pw_name
        in_dir = lambda name: os.path.join(self.dir, name)
        facilities = names_listed_for("-l")
        priorities = names_listed_for("-s")
        cases = [
            (("procward", "--re"), ["--ready", "--ready-timeout", "--restart", "--restart-backoff", "--restart-count",
                                    "--restart-delay", "--restart-on", "--restart-stable", "--restart-window"]),
            (("procward", "--restart-on", "f"), ["failure"]),
            (("procward", "--syslog-f"), ["--syslog-facility"]),
            (("procward", "-l", ""), facilities),
            (("procward", "--syslog-facility", "=", "loc"), ["local%d" % i for i in range(8)]),
            (("procward", "--syslog-fac", "=", ""), facilities),
            (("procward", "-s", ""), priorities),
            (("procward", "--syslog-priority", "w"), ["warn", "warning"]),
            (("procward", "-fs", "e"), ["emerg", "err", "error"]),
            (("procward", "-m", ""), ["0", "1", "2", "3"]),
            (("procward", "-o", in_dir("ou")), [in_dir("out.log")]),
            (("procward", "-x", "-p", in_dir("oth")), [in_dir("other.pid")]),
            (("procward", "--supervisor-pidfile", in_dir("")), [in_dir("other.pid"), in_dir("out.log")]),
            (("procward", "-t", "title", "-T", ""), []),
            (("procward", "--st"), ["--stop-timeout"]),
            (("procward", "--kill-group", "--fo"), ["--foreground", "--forward-signals"]),
            (("procward", "--stop-timeout", ""), []),
            (("procward", "--rea"), ["--ready", "--ready-timeout"]),
            (("procward", "--ready", ""), ["exec", "fd:", "notify"]),
            (("procward", "--ready", "=", "n"), ["notify"]),
            (("procward", "--ready-timeout", ""), []),
            (("procward", "--qu"), ["--query"]),
            (("procward", "--rot"), ["--rotate-age", "--rotate-keep", "--rotate-size"]),
            (("procward", "-o", "x.log", "--rotate-size", ""), []),
            (("procward", "--rotate-k", "=", "3", "-o", in_dir("ou")), [in_dir("out.log")]),
            (("procward", "--query", "-P", in_dir("oth")), [in_dir("other.pid")]),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(sorted(self.complete(*words)), sorted(expected))
        self.assertIn(user, self.complete("procward", "-u", user[:2]))
        self.assertIn(user, self.complete("procward", "--user", "=", user[:2]))

    def test_every_option_of_the_usage_text_is_offered(self):
        expected = {name for short, long, _ in usage_options() for name in (short, long) if name}
        self.assertEqual(set(self.complete("procward", "-")), expected)
        self.assertEqual(set(self.complete("procward", "-c", "-R", "5", "-")), expected)

    def test_a_query_is_offered_its_options_and_no_command(self):
        query_options = ["-P", "-p", "-x", "-h", "--supervisor-pidfile", "--child-pidfile", "--execute-only", "--help"]
        for words in (("procward", "--query", ""), ("procward", "--query", "-"), ("procward", "--que", "-x", ""),
                      ("procward", "-P", "s.pid", "--query", "-p", "c.pid", "")):
            with self.subTest(words=words):
                self.assertEqual(sorted(self.complete(*words)), sorted(query_options))
        self.assertEqual(self.complete("procward", "--query", "--ch"), ["--child-pidfile"])
        self.assertEqual(self.complete("procward", "--query", "-P", "s.pid", "tru"), [])
        # After a command, --query is one of its words.
        self.assertEqual(self.complete("procward", "-r", "fakecmd", "--query", "al"), ["alpha"])

    def test_the_command_and_its_own_completion(self):
        cases = [
            (("procward", "tru"), "true"),
            (("procward", "-f", "-o", "x.log", "-u", "root", "tru"), "true"),
            (("procward", "--output-file", "=", "x.log", "--", "tru"), "true"),
            # fd:N is three words when : breaks words.
            (("procward", "--ready", "fd", ":", "3", "tru"), "true"),
            (("procward", "--ready", "=", "fd", ":", "3", "-r", "tru"), "true"),
        ]
        # Each option's value is skipped, whichever form the option has; a
        # query has no command (see above).
        for short, long, takes_value in usage_options():
            for option in filter(lambda option: option not in (None, "--query"), (short, long)):
                cases.append((("procward", option, *(("0",) if takes_value else ()), "tru"), "true"))
        for words, command in cases:
            with self.subTest(words=words):
                self.assertIn(command, self.complete(*words))
        # Past the command name, its own completion; options are its own.
        for words in (("procward", "-r", "fakecmd", "al"), ("procward", "-l", "daemon", "fakecmd", "-x", "al"),
                      ("procward", "--user", "=", "root", "-o", "log", "fakecmd", "al")):
            with self.subTest(words=words):
                self.assertEqual(self.complete(*words), ["alpha"])
        # Without bash-completion's helpers, files.
        self.assertEqual(self.complete("procward", "-r", "fakecmd", os.path.join(self.dir, "ou"), library=False),
                         [os.path.join(self.dir, "out.log")])

    def test_bare_completion_words_are_enough(self):
        for library in (True, False):
            with self.subTest(library=library):
                self.assertEqual(sorted(self.complete("procward", "--re", library=library, line=False)),
                                 ["--ready", "--ready-timeout", "--restart", "--restart-backoff", "--restart-count",
                                  "--restart-delay", "--restart-on", "--restart-stable", "--restart-window"])


class Examples(ProcwardTestCase):
    """The EXAMPLES of the page, run with the built binary, in a scratch
    directory standing in for /run, /var/log and /usr/local/bin."""

    def localise(self, text):
        for path, local in (("/run/mydaemon", self.path("run")), ("/var/log/mydaemon.log", self.path("mydaemon.log")),
                            ("/usr/local/bin/mydaemon", self.path("mydaemon")),
                            ("procward --query ", "%s --query " % PROCWARD), ("exec procward ", "exec %s " % PROCWARD)):
            text = text.replace(path, local)
        return text

    def sh(self, script, *args):
        return subprocess.run(["sh", "-c", script, "sh", *args], capture_output=True, text=True, env=self.env,
                              cwd=self.dir, stdin=subprocess.DEVNULL, timeout=60)

    def lines(self):
        """Every line the service wrote, over the log and its rotations,
        without the stamps of --log-timestamps (each file begins with one).
        The service writes whole lines: a partial one is a write still going on."""
        data = b""
        for name in sorted(os.listdir(self.dir), reverse=True):
            if name.startswith("mydaemon.log"):
                path = self.path(name)
                content = gzip.open(path).read() if name.endswith(".gz") else read_file(path)
                data += unstamped(content[:content.rfind(b"\n") + 1])
        return data.decode().splitlines()

    def test_start_script_status_action_and_log_rotation(self):
        with open(self.path("mydaemon"), "w") as f:
            f.write('#!/bin/sh\n[ "$1" = --foreground ] || exit 2\n'
                    'i=0; while :; do echo "line $i"; i=$((i+1)); sleep 0.01; done\n')
        os.chmod(self.path("mydaemon"), 0o755)
        control = self.localise(example_with("start)"))
        rotation = self.localise(example_with("postrotate"))
        supervisor_pidfile = self.path("run/supervisor.pid")

        status = self.sh(control, "status")
        self.assertEqual((status.returncode, status.stdout, status.stderr), (3, "state=down\n", ""))
        started = self.sh(control, "start")
        self.assertEqual((started.returncode, started.stderr), (0, ""))
        supervisor = wait_for(lambda: read_pid(supervisor_pidfile), what="the supervisor pidfile")
        child = wait_for(lambda: read_pid(self.path("run/child.pid")), what="the child pidfile")
        self.assertNotEqual(child, supervisor)
        status = self.sh(control, "status")
        self.assertEqual((status.returncode, status.stderr), (0, ""))
        self.assertRegex(status.stdout, r"^state=running supervisor=%d supervisor_up=\d+ child=%d child_up=\d+\n$"
                         % (supervisor, child))
        mask = os.umask(0)
        os.umask(mask)
        self.assertEqual(os.stat(self.path("mydaemon.log")).st_mode & 0o777, 0o640 & ~mask)

        if shutil.which("logrotate") is None:
            self.skipTest("logrotate is not installed")
        with open(self.path("logrotate.conf"), "w") as f:
            f.write(rotation)
        for rotations in (1, 2):
            wait_for(lambda: len(self.lines()) >= 30 * rotations, what="more lines")
            rotated = subprocess.run(["logrotate", "--force", "--state", self.path("logrotate.state"),
                                      self.path("logrotate.conf")], capture_output=True, text=True, timeout=60)
            self.assertEqual((rotated.returncode, rotated.stderr), (0, ""))
            wait_for(lambda: (read_file(self.path("mydaemon.log")) or b"").count(b"\n") >= 5,
                     what="lines in the reopened log")
        self.assertTrue(os.path.exists(self.path("mydaemon.log.1")))
        self.assertTrue(os.path.exists(self.path("mydaemon.log.2.gz")))

        stopped = self.sh(control, "stop")
        self.assertEqual((stopped.returncode, stopped.stderr), (0, ""))
        self.assertEqual(wait_exit(supervisor), 1)
        self.assertFalse(alive(child))
        self.assertFalse(os.path.exists(supervisor_pidfile))
        status = self.sh(control, "status")
        self.assertEqual((status.returncode, status.stdout, status.stderr), (3, "state=down\n", ""))
        lines = self.lines()
        self.assertEqual(lines, ["line %d" % i for i in range(len(lines))], "each line once, in order")

    def test_monitoring_check(self):
        check = self.localise(example_with("case $?"))
        supervisor_pidfile, child_pidfile = self.path("run/supervisor.pid"), self.path("run/child.pid")
        os.mkdir(self.path("run"))

        def checked():
            result = self.sh(check)
            return result.returncode, result.stdout

        self.assertEqual(checked(), (2, "CRITICAL mydaemon: not running\n"))
        self.assertEqual(self.procward("-R", "60", "-P", supervisor_pidfile, "-p", child_pidfile, "sleep", "60").returncode,
                         0)
        supervisor = wait_for(lambda: read_pid(supervisor_pidfile), what="the supervisor pidfile")
        child = wait_for(lambda: read_pid(child_pidfile), what="the child pidfile")
        status, out = checked()
        self.assertEqual(status, 0)
        self.assertRegex(out, r"^OK mydaemon: state=running supervisor=%d supervisor_up=\d+ child=%d child_up=\d+\n$"
                         % (supervisor, child))
        os.kill(child, signal.SIGKILL)
        wait_for(lambda: read_file(child_pidfile) == b"", what="the wait between runs")
        self.assertEqual(checked(), (1, "WARNING mydaemon: between runs\n"))
        os.kill(supervisor, signal.SIGKILL)
        self.assertEqual(wait_exit(supervisor), -signal.SIGKILL)
        self.assertEqual(checked(), (2, "CRITICAL mydaemon: its supervisor has died\n"))
        os.unlink(supervisor_pidfile)
        os.mkdir(supervisor_pidfile)
        self.assertEqual(checked(), (3, "UNKNOWN mydaemon: state=unknown\n"))

    def test_syslog_example_parses(self):
        # What reaches syslog is shown by the syslog tests; here the example's
        # options must be taken as written: a bad -C after them is the first fault.
        words = shlex.split(example_with(" -S ").replace("\\\n", " "))
        self.assertEqual(words[0], "procward")
        options = words[1:words.index("/usr/local/bin/mydaemon")]
        result = subprocess.run([PROCWARD, *options, "-C", "-1", "true"], capture_output=True, text=True, timeout=30)
        self.assertEqual((result.returncode, result.stderr), (6, "procward: invalid restart count: too small\n"))

    def test_rotation_example_parses(self):
        words = shlex.split(example_with("--rotate-size").replace("\\\n", " "))
        self.assertEqual(words[0], "procward")
        options = words[1:words.index("/usr/local/bin/mydaemon")]
        self.assertIn("--rotate-age", options)
        result = subprocess.run([PROCWARD, *options, "-C", "-1", "true"], capture_output=True, text=True, timeout=30)
        self.assertEqual((result.returncode, result.stderr), (6, "procward: invalid restart count: too small\n"))

    def test_stopped_for_sure_example_gives_the_child_less_time_than_the_supervisor(self):
        start, stop = example_with("--stop-timeout").replace("\\\n", " ").strip().split("\n")
        words = shlex.split(start)
        options = words[words.index("--") + 1:words.index("/usr/local/bin/mydaemon")]
        timeout = int(options[options.index("--stop-timeout") + 1])
        retry = shlex.split(stop)[-1].split("/")
        self.assertEqual(retry[0], "TERM")
        self.assertGreater(int(retry[1]), timeout + 1, "the supervisor outlives the kill of its child")
        result = subprocess.run([PROCWARD, *options, "-C", "-1", "true"], capture_output=True, text=True, timeout=30)
        self.assertEqual((result.returncode, result.stderr), (6, "procward: invalid restart count: too small\n"))


if __name__ == "__main__":
    unittest.main()
