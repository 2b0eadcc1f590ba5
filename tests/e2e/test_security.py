"""What procward gives away: the rights of a command run with -u, and the
permissions of the files procward creates."""

import grp
import os
import pwd
import signal
import stat
import subprocess
import unittest

from support import (FIXTURES, ProcwardTestCase, become_subreaper, parse_report, read_file, status_of, wait_for)

CREDS = os.path.join(FIXTURES, "fault_creds")
ESCAPES = ("setgroups", "setgid", "setegid", "setresgid", "setuid", "seteuid", "setresuid")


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
