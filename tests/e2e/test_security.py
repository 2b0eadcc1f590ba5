"""What procward gives away: the rights of a command run with -u, and the
permissions of the files procward creates."""

import grp
import os
import pwd
import signal
import stat
import subprocess
import unittest

from support import (FIXTURES, PROCWARD, REPORT, ProcwardTestCase, become_subreaper, parse_report, read_file,
                     status_of, wait_exit, wait_for)

CREDS = os.path.join(FIXTURES, "fault_creds")
ESCAPES = ("setgroups", "setgid", "setegid", "setresgid", "setuid", "seteuid", "setresuid")
CAP_SETGID = 6
CAP_SETUID = 7


def without_capabilities(*caps):
    """A preexec_fn that takes caps out of the bounding set of the process
    about to run procward: root's exec gives it no more than that set."""
    import ctypes
    PR_CAPBSET_DROP = 24

    def drop():
        libc = ctypes.CDLL(None, use_errno=True)
        for cap in caps:
            if libc.prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0:
                raise OSError(ctypes.get_errno(), "prctl(PR_CAPBSET_DROP)")
    return drop


def setUpModule():
    become_subreaper()


@unittest.skipUnless(os.geteuid() == 0, "switching to another user needs root")
class UserSwitch(ProcwardTestCase):
    def test_command_run_as_nobody_has_only_what_a_login_of_nobody_has(self):
        user = pwd.getpwnam("nobody")
        group = grp.getgrgid(user.pw_gid).gr_name
        creds = self.copy_for_everyone(CREDS)
        out = self.path("out")
        protected = [self.path("supervisor.pid"), self.path("child.pid"), out]

        login = subprocess.run(["setpriv", "--reuid=nobody", "--regid=" + group, "--init-groups", creds, "0"],
                               capture_output=True)
        expected = parse_report(login.stdout)
        self.assertEqual(expected.get("uid"), "%d,%d,%d" % ((user.pw_uid,) * 3), login.stderr)

        supervisor = self.supervise("-u", "nobody", "-o", out, creds, "60", *protected)
        wait_for(lambda: b"setresuid=" in (read_file(out) or b""), what="the command's report")
        got = parse_report(read_file(out))

        self.assertEqual(got["uid"], "%d,%d,%d" % ((user.pw_uid,) * 3), "real, effective and saved uid")
        self.assertEqual(got["gid"], "%d,%d,%d" % ((user.pw_gid,) * 3), "real, effective and saved gid")
        groups = sorted(set(os.getgrouplist("nobody", user.pw_gid)))
        self.assertEqual(got["groups"], ",".join(map(str, groups)), "the user's supplementary groups")
        for key in ("CapPrm", "CapEff", "CapInh", "CapAmb"):
            self.assertEqual(int(got[key], 16), 0, key)
        for key in ("uid", "gid", "groups", "CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb", "NoNewPrivs",
                    "Seccomp"):
            self.assertEqual(got[key], expected[key], "%s as a login of nobody has it" % key)
        for escape in ESCAPES:
            self.assertEqual(got[escape], "refused", escape + "(0): root cannot be got back")
        for path in protected:
            self.assertEqual(got["write:" + path], "refused", "the command cannot write " + path)

        # The supervisor keeps its own rights.
        mine, its = status_of(os.getpid()), status_of(supervisor)
        self.assertEqual(its["Uid"].split(), ["0"] * 4)
        for key in ("Gid", "Groups", "CapEff", "CapPrm", "CapBnd"):
            self.assertEqual(its[key], mine[key], key)
        self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o600)
        os.kill(supervisor, signal.SIGTERM)
        self.assert_ended_cleanly(supervisor)


@unittest.skipUnless(os.geteuid() == 0, "running procward as nobody, or without capabilities, needs root")
class UserSwitchRights(ProcwardTestCase):
    def setUp(self):
        super().setUp()
        self.nobody = pwd.getpwnam("nobody")
        self.login_groups = os.getgrouplist("nobody", self.nobody.pw_gid)
        self.binary = self.copy_for_everyone(PROCWARD)
        self.report = self.copy_for_everyone(REPORT)
        self.place = self.place_for_nobody("place")

    def place_for_nobody(self, name):
        """A directory where nobody can create files."""
        path = self.path(name)
        os.mkdir(path)
        os.chown(path, self.nobody.pw_uid, self.nobody.pw_gid)
        return path

    def as_nobody(self, groups):
        return dict(user=self.nobody.pw_uid, group=self.nobody.pw_gid, extra_groups=groups)

    def test_a_switch_without_the_right_to_it_is_refused_before_anything_starts(self):
        both = b"needs CAP_SETUID and CAP_SETGID"
        # (who runs procward, the user of -u, why it is refused)
        cases = [
            ("nobody", self.as_nobody(None), "root", both),
            ("nobody without groups", self.as_nobody([]), "root", both),
            ("nobody with root's group", self.as_nobody([0]), "nobody", b"needs CAP_SETGID"),
            ("root without either", dict(preexec_fn=without_capabilities(CAP_SETUID, CAP_SETGID)), "nobody", both),
            ("root without CAP_SETUID", dict(preexec_fn=without_capabilities(CAP_SETUID)), "nobody",
             b"needs CAP_SETUID"),
            ("root without CAP_SETGID", dict(preexec_fn=without_capabilities(CAP_SETGID)), "nobody",
             b"needs CAP_SETGID"),
        ]
        modes = [
            ("supervise", ["-P", "s.pid", "-p", "c.pid", "-o", "out"]),
            ("exec-only", ["-x", "-p", "c.pid"]),
        ]
        for number, (who, run_as, user, why) in enumerate(cases):
            if run_as.get("extra_groups", ()) is None:
                run_as = dict(run_as, extra_groups=self.login_groups)
            for mode, args in modes:
                with self.subTest(who=who, user=user, mode=mode):
                    place = self.place_for_nobody("%d.%s" % (number, mode))
                    result = self.procward("-u", user, *args, "touch", os.path.join(place, "ran"),
                                           binary=self.binary, cwd=place, **run_as)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertEqual(result.stderr, b"procward: cannot switch to user %s: %s\n" % (user.encode(), why))
                    self.assertEqual(os.listdir(place), [], "nothing was created, nothing ran")

    def test_nobody_running_as_nobody_gets_what_a_switch_to_nobody_gives(self):
        """Nothing needs switching: the command gets the login settings and
        the environment of -u, as when root switches to nobody."""
        env = dict(self.env, USER="root", HOME="/root", SHELL="/bin/bash", PATH="/start/bin:/usr/bin:/bin")

        def run(name, **run_as):
            out = os.path.join(self.place, name)
            supervisor = self.start_supervisor("-u", "nobody", "-o", out, self.report, "0",
                                               pidfile=os.path.join(self.place, name + ".pid"), env=env,
                                               binary=self.binary, cwd=self.place, umask=0o077, **run_as)
            self.assertEqual(wait_exit(supervisor), 1)
            return parse_report(read_file(out))

        switched = run("switched")
        self.assertEqual(switched.get("uid"), "%d,%d,%d" % ((self.nobody.pw_uid,) * 3), switched)
        for name, groups in (("login groups", self.login_groups), ("no groups", [])):
            with self.subTest(name):
                got = run(name.replace(" ", "_"), **self.as_nobody(groups))
                for key in ("uid", "gid", "USER", "HOME", "SHELL", "PATH", "umask", "CapEff", "cwd"):
                    self.assertEqual(got.get(key), switched[key], "%s: %r" % (key, got))
                # The primary group counts the same, listed or not.
                self.assertEqual(set(got["groups"].split(",")) - {""} | {str(self.nobody.pw_gid)},
                                 set(switched["groups"].split(",")) | {str(self.nobody.pw_gid)})


class CreatedFiles(ProcwardTestCase):
    # (umask, -M arguments, mode of the new output file)
    OUTPUT_MODES = [
        (0o027, ["-M", "666"], 0o640),
        (0o000, ["-M", "644"], 0o644),
        (0o077, ["-M", "666"], 0o600),
        (0o000, [], 0o600),
        (0o022, [], 0o600),
        (0o027, ["-M", "a=rw"], 0o640),
        (0o022, ["-M", "=rw"], 0o644),
        (0o000, ["-M", "u=rw,g=r"], 0o640),
    ]

    def assert_created_by_procward(self, path, mode):
        info = os.lstat(path)
        self.assertTrue(stat.S_ISREG(info.st_mode), path)
        self.assertEqual((info.st_uid, info.st_gid), (os.geteuid(), os.getegid()), path)
        self.assertEqual(stat.S_IMODE(info.st_mode), mode, "%s: %o" % (path, stat.S_IMODE(info.st_mode)))

    def test_new_files_get_no_more_than_the_mode_and_umask_allow(self):
        for umask, mode_args, mode in self.OUTPUT_MODES:
            with self.subTest(umask="%03o" % umask, args=mode_args):
                out = self.path("out.%03o.%s" % (umask, "".join(mode_args)))
                supervisor = self.supervise("-H", *mode_args, "-o", out, "sh", "-c", "echo up; exec sleep 60",
                                            preexec_fn=lambda: os.umask(umask))
                wait_for(lambda: read_file(out) == b"up\n", what="the output")
                self.assert_created_by_procward(out, mode)
                for pidfile in (self.path("supervisor.pid"), self.child_pidfile):
                    self.assert_created_by_procward(pidfile, 0o600)
                # A reopen creates the file under the same rule.
                os.rename(out, out + ".old")
                os.kill(supervisor, signal.SIGHUP)
                wait_for(lambda: os.path.exists(out), what="the reopened file")
                self.assert_created_by_procward(out, mode)
                os.kill(supervisor, signal.SIGTERM)
                self.assert_ended_cleanly(supervisor)

    def test_existing_output_file_keeps_its_mode_and_content(self):
        for mode in (0o640, 0o600, 0o444):
            with self.subTest(mode="%o" % mode):
                out = self.path("out.%o" % mode)
                with open(out, "wb") as f:
                    f.write(b"old\n")
                os.chmod(out, mode)
                supervisor = self.supervise("-M", "666", "-o", out, "sh", "-c", "echo new",
                                            preexec_fn=lambda: os.umask(0))
                self.assert_ended_cleanly(supervisor)
                self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), mode)
                self.assertEqual(read_file(out), b"old\nnew\n", "appended, nothing truncated")

    def test_pidfile_that_is_a_symbolic_link_is_refused_and_its_target_untouched(self):
        target = self.path("precious")
        with open(target, "wb") as f:
            f.write(b"precious\n")
        os.chmod(target, 0o644)
        os.symlink(target, self.path("link.pid"))
        for option in ("-P", "-p"):
            with self.subTest(option=option):
                result = self.procward(option, self.path("link.pid"), "touch", self.path("ran"))
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(read_file(target), b"precious\n")
                self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o644)
                self.assertFalse(os.path.exists(self.path("ran")))


if __name__ == "__main__":
    unittest.main()
