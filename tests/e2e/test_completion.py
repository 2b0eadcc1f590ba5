"""The zsh and fish completions as their shells load them from an installed
tree (`cmake --install`): zsh's compinit from its fpath at a prompt on a
pseudo-terminal, fish's `complete -C` for procward found on PATH. Each is
asked, as at a prompt, for a prefix of an option, an option's value, the
command and the command's own words. And the three completions beside the
usage text: an option that one of them does not know, or whose value it does
not skip, fails here."""

import filecmp
import os
import pty
import pwd
import select
import shutil
import subprocess
import tempfile
import unittest

from support import PROCWARD, wait_for
from test_install import BASH_COMPLETION, BUILD, SOURCE, install_build, names_listed_for, usage_options

PREFIX = None
ZSH_COMPLETIONS = ("share", "zsh", "vendor-completions")
FISH_COMPLETIONS = ("share", "fish", "vendor_completions.d")

# procward's words at the prompt, in a folder that holds these two files
# alone; fakecmd is a command on PATH whose completion offers alpha and beta.
CASES = [
    ("procward --re", {"--ready", "--ready-timeout", "--restart", "--restart-backoff", "--restart-count",
                       "--restart-delay", "--restart-on", "--restart-stable", "--restart-window"}),
    ("procward --st", {"--stop-timeout"}),
    ("procward --kill-group --fo", {"--foreground", "--forward-signals"}),
    ("procward --restart-on ", {"always", "failure", "abnormal"}),
    ("procward --restart-on f", {"failure"}),
    ("procward -l ", set(names_listed_for("-l"))),
    ("procward --syslog-facility=loc", {"local%d" % i for i in range(8)}),
    ("procward -s ", set(names_listed_for("-s"))),
    ("procward -fs e", {"emerg", "err", "error"}),
    ("procward -m ", {"0", "1", "2", "3"}),
    ("procward --ready ", {"exec", "fd:", "notify"}),
    ("procward --ready n", {"notify"}),
    ("procward -o ou", {"out.log"}),
    ("procward -x -p oth", {"other.pid"}),
    ("procward --supervisor-pidfile ", {"other.pid", "out.log"}),
    ("procward --query -", {"-P", "-p", "-x", "-h", "--supervisor-pidfile", "--child-pidfile", "--execute-only",
                            "--help"}),
    ("procward --query -P s.pid tru", set()),
    ("procward -r fakecmd al", {"alpha"}),
    ("procward -l daemon fakecmd -x al", {"alpha"}),
    ("procward --user=root -o log fakecmd al", {"alpha"}),
    ("procward -r fakecmd --query al", {"alpha"}),
]

# Lines whose completion offers the word given, among others.
OFFERING = [
    ("procward tru", "true"),
    ("procward fake", "fakecmd"),
    ("procward -f -o x.log -u root tru", "true"),
    ("procward --output-file=x.log -- tru", "true"),
    ("procward --ready fd:3 -r tru", "true"),
    ("procward -u " + pwd.getpwuid(os.getuid()).pw_name[:2], pwd.getpwuid(os.getuid()).pw_name),
]


def setUpModule():
    global PREFIX
    PREFIX = install_build("procward-completion-")


def tearDownModule():
    if PREFIX:
        shutil.rmtree(PREFIX, ignore_errors=True)


def usage_words():
    return {name for short, long, _ in usage_options() for name in (short, long) if name}


def option_lines():
    """A line for each form of each option, and a value where it takes
    one, that ends at the start of a command: "procward -R 0 tru"."""
    lines = []
    for short, long, takes_value in usage_options():
        for option in filter(lambda option: option not in (None, "--query"), (short, long)):
            lines.append("procward %s%s tru" % (option, " 0" if takes_value else ""))
    return lines


class Prompt:
    """A folder to complete in and a PATH that finds procward, as installed,
    and fakecmd."""

    def __init__(self, shell):
        if shutil.which(shell) is None:
            raise unittest.SkipTest("%s is not installed" % shell)
        self.dir = tempfile.mkdtemp(prefix="procward-%s-" % shell)
        self.home = os.path.join(self.dir, "home")
        self.cwd = os.path.join(self.dir, "cwd")
        bin_dir = os.path.join(self.dir, "bin")
        for path in (self.home, self.cwd, bin_dir):
            os.mkdir(path)
        for name in ("out.log", "other.pid"):
            open(os.path.join(self.cwd, name), "w").close()
        fake = os.path.join(bin_dir, "fakecmd")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(fake, 0o755)
        self.env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                        XDG_DATA_HOME=os.path.join(self.home, ".local", "share"),
                        XDG_DATA_DIRS=os.path.join(PREFIX, "share"),
                        PATH=os.pathsep.join((os.path.join(PREFIX, "sbin"), bin_dir, os.environ["PATH"])))

    def complete_all(self, lines):
        return [self.complete(line) for line in lines]

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Zsh(Prompt):
    """An interactive zsh on a pseudo-terminal whose Tab runs the completion
    and writes each match that the completion functions add to a file."""

    ZSHRC = r"""
fpath=($PROCWARD_ZSH_FPATH $fpath)
autoload -Uz compinit && compinit -u -D
_fakecmd() { compadd alpha beta }
compdef _fakecmd fakecmd
# Every match added, as compadd would add it; calls that only ask
# (-O, -A, -D) are the completion system's own.
compadd() {
    if (( ${@[(I)-[OAD]*]} )); then
        builtin compadd "$@"
        return
    fi
    local -a found
    builtin compadd -O found "$@"
    hits+=($found)
    builtin compadd "$@"
}
_procward_test_complete() {
    hits=()
    zle complete-word
    print -rl -- $hits > $PROCWARD_ZSH_OUT.new
    mv $PROCWARD_ZSH_OUT.new $PROCWARD_ZSH_OUT
    BUFFER=
}
zle -N _procward_test_complete
bindkey '^I' _procward_test_complete
print ready > $PROCWARD_ZSH_OUT
"""

    def __init__(self):
        super().__init__("zsh")
        self.out = os.path.join(self.dir, "matches")
        with open(os.path.join(self.home, ".zshenv"), "w") as f:
            f.write("unsetopt global_rcs\n")
        with open(os.path.join(self.home, ".zshrc"), "w") as f:
            f.write(self.ZSHRC)
        self.master, slave = pty.openpty()
        env = dict(self.env, ZDOTDIR=self.home, TERM="dumb", PROCWARD_ZSH_OUT=self.out,
                   PROCWARD_ZSH_FPATH=os.path.join(PREFIX, *ZSH_COMPLETIONS))
        self.process = subprocess.Popen(["zsh", "-i"], stdin=slave, stdout=slave, stderr=slave, cwd=self.cwd,
                                        env=env, start_new_session=True)
        os.close(slave)
        self.screen = b""
        self.result()

    def result(self):
        def written():
            # The terminal is read all along, so that zsh never waits on it.
            while select.select([self.master], [], [], 0)[0]:
                try:
                    self.screen = (self.screen + os.read(self.master, 65536))[-4096:]
                except OSError:
                    break
            return os.path.exists(self.out)

        wait_for(written, what="zsh's completion (the screen ends %r)" % self.screen[-300:])
        with open(self.out) as f:
            text = f.read()
        os.unlink(self.out)
        return text

    def complete(self, line):
        os.write(self.master, line.encode() + b"\t")
        return {word for word in self.result().split("\n") if word}

    def close(self):
        self.process.kill()
        self.process.wait()
        os.close(self.master)
        super().close()


class Fish(Prompt):
    """fish's own `complete -C`, which loads procward's completion from the
    vendor folder of XDG_DATA_DIRS as it finds procward on PATH."""

    SCRIPT = r"""
complete -c fakecmd -f -a 'alpha beta'
for line in $argv
    complete -C $line
    echo \x1e
end
"""

    def __init__(self):
        super().__init__("fish")

    def complete_all(self, lines):
        result = subprocess.run(["fish", "-c", self.SCRIPT, *lines], capture_output=True, text=True, timeout=120,
                                cwd=self.cwd, env=self.env)
        if result.returncode != 0:
            raise AssertionError("fish: %s" % result.stderr)
        replies = result.stdout.split("\x1e\n")[:-1]
        found = []
        for line, reply in zip(lines, replies):
            words = {entry.split("\t")[0] for entry in reply.split("\n") if entry}
            # A value in the word of its option comes with the option.
            current = line.rsplit(" ", 1)[-1]
            if current.startswith("--") and "=" in current:
                option = current[:current.index("=") + 1]
                words = {word[len(option):] if word.startswith(option) else word for word in words}
            found.append(words)
        return found

    def complete(self, line):
        return self.complete_all([line])[0]


class Bash(Prompt):
    """bash with bash-completion, the installed completion as
    bash-completion loads it for procward: only for the options it names."""

    SCRIPT = r"""
source "$BASH_COMPLETION"
if declare -F _comp_load >/dev/null; then _comp_load procward; else __load_completion procward; fi
for line in "$@"; do
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$line COMP_POINT=${#line}
    COMPREPLY=()
    _procward
    printf '%s\n' "${COMPREPLY[@]}" $'\x1e'
done
"""

    def __init__(self):
        if not os.path.exists(BASH_COMPLETION):
            raise unittest.SkipTest("bash-completion is not installed")
        super().__init__("bash")

    def complete_all(self, lines):
        env = dict(self.env, BASH_COMPLETION=BASH_COMPLETION)
        result = subprocess.run(["bash", "--norc", "--noprofile", "-c", self.SCRIPT, "bash", *lines],
                                capture_output=True, text=True, timeout=120, cwd=self.cwd, env=env)
        if result.returncode != 0:
            raise AssertionError("bash: %s" % result.stderr)
        return [{word for word in reply.split("\n") if word} for reply in result.stdout.split("\x1e\n")[:-1]]


class ShellCompletion:
    """The cases above in one shell."""

    shell = None

    @classmethod
    def setUpClass(cls):
        cls.prompt = cls.shell()

    @classmethod
    def tearDownClass(cls):
        cls.prompt.close()

    def test_prefixes_values_and_the_command(self):
        for (line, expected), found in zip(CASES, self.prompt.complete_all([line for line, _ in CASES])):
            with self.subTest(line=line):
                self.assertEqual(found, expected)
        for (line, word), found in zip(OFFERING, self.prompt.complete_all([line for line, _ in OFFERING])):
            with self.subTest(line=line):
                self.assertIn(word, found)

    def test_installed_where_the_shell_looks(self):
        installed = os.path.join(PREFIX, *self.folder)
        self.assertEqual(os.listdir(installed), [self.name])
        self.assertTrue(filecmp.cmp(os.path.join(installed, self.name), os.path.join(SOURCE, "completions", self.name),
                                    shallow=False))


class ZshCompletion(ShellCompletion, unittest.TestCase):
    shell = Zsh
    folder = ZSH_COMPLETIONS
    name = "_procward"


class FishCompletion(ShellCompletion, unittest.TestCase):
    shell = Fish
    folder = FISH_COMPLETIONS
    name = "procward.fish"


class SameOptions(unittest.TestCase):
    """bash, zsh and fish offer the options of the usage text, no more and
    no fewer, and each skips the value of each option that takes one: after
    any form of any option, with its value, the command follows."""

    def test_each_completion_knows_each_option(self):
        expected = usage_words()
        self.assertIn("--restart-delay", expected)
        lines = ["procward -", "procward --"] + option_lines()
        for shell in (Bash, Zsh, Fish):
            with self.subTest(shell=shell.__name__):
                try:
                    prompt = shell()
                except unittest.SkipTest as skip:
                    self.skipTest(str(skip))
                try:
                    found = prompt.complete_all(lines)
                finally:
                    prompt.close()
                offered = {word for word in found[0] | found[1] if word not in ("-", "--")}
                self.assertEqual(offered, expected)
                for line, words in zip(lines[2:], found[2:]):
                    with self.subTest(line=line):
                        self.assertIn("true", words)


if __name__ == "__main__":
    unittest.main()
