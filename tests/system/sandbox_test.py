"""The restrictions of the shipped service unit around a real login session, directly and
behind zoderaza-proxy as the balancer's drop-in runs it.

systemd cannot run as PID 1 here, so the test rebuilds what decides whether a session
still works under the unit: the capability bounding set and no_new_privs (setpriv), a
mount namespace with every mount read-only but the unit's ReadWritePaths, a private
/tmp, and the umask. A temporary system account logs in with USER and PASS, so the real
shadow file is read under those restrictions. The session runs under strace, and every
system call it makes must pass the unit's SystemCallFilter as systemd-analyze expands it,
every socket it makes must be of a family RestrictAddressFamilies allows, and no mapping
may be writable and executable at once (MemoryDenyWriteExecute)."""

import os
import poplib
import re
import secrets
import shlex
import shutil
import socket
import subprocess
import sys
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BINARY = os.environ.get("ZODERAZA_BINARY", str(ROOT / "build" / "zoderaza"))
UNIT = Path(os.environ.get("ZODERAZA_UNIT", ROOT / "build" / "tests" /
                           "stagedinstall_usr_local" / "usr" / "local" / "lib" / "systemd" /
                           "system" / "zoderaza@.service"))
# The balancer's drop-in of the same installation, which puts zoderaza-proxy in front.
DROP_IN = Path(os.environ.get("ZODERAZA_DROP_IN", ROOT / "build" / "tests" /
                              "stagedinstall_usr_local" / "usr" / "local" / "share" / "doc" /
                              "zoderaza" / "examples" / "haproxy" / "systemd" /
                              "zoderaza@.service.d" / "balancer.conf"))
# The shipped programs by name, as built.
PROGRAMS = {"zoderaza": BINARY,
            "zoderaza-proxy": os.environ.get("ZODERAZA_PROXY_BINARY",
                                             str(ROOT / "build" / "zoderaza-proxy"))}
HOST = "127.0.0.1"
TOOLS = {"setpriv": "util-linux", "unshare": "util-linux", "strace": "strace",
         "systemd-analyze": "systemd", "useradd": "passwd", "chpasswd": "passwd"}


def unit_settings(*paths):
    """The [Service] settings of a unit and its drop-ins: name -> list of values in order;
    an empty assignment clears the list, as in systemd."""
    settings = {}
    for path in paths:
        section = None
        for line in path.read_text().splitlines():
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                section = line
            elif section == "[Service]":
                name, value = line.split("=", 1)
                if value:
                    settings.setdefault(name, []).append(value)
                else:
                    settings[name] = []
    return settings


def expand_syscalls(names, cache={}):
    """Every system call a list of names and @groups stands for."""
    found = set()
    for name in names:
        if not name.startswith("@"):
            found.add(name)
            continue
        if name not in cache:
            text = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager", name],
                                  capture_output=True, text=True, check=True).stdout
            members = [l.strip() for l in text.splitlines()[1:]
                       if l.strip() and not l.strip().startswith("#")]
            cache[name] = expand_syscalls(members)
        found |= cache[name]
    return found


def allowed_syscalls(filters):
    """What SystemCallFilter= lines allow, read as systemd does: a first allow list, then
    lines that add to it or (with "~") take from it."""
    allowed = set()
    for i, line in enumerate(filters):
        deny = line.startswith("~")
        names = expand_syscalls(line.lstrip("~").split())
        if i == 0 and deny:
            raise AssertionError("the filter is expected to start with an allow list")
        allowed = allowed - names if deny else allowed | names
    return allowed


def mount_points():
    """Mount points outside the API file systems, decoded from mountinfo."""
    points = []
    for line in Path("/proc/self/mountinfo").read_text().splitlines():
        point = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), line.split()[4])
        if not re.match(r"^/(proc|sys|dev)(/|$)", point):
            points.append(point)
    return points


def sandbox_command(settings, command):
    """command inside the unit's restrictions."""
    caps = ",".join("+" + c.lower().removeprefix("cap_")
                    for c in settings["CapabilityBoundingSet"][-1].split())
    script = ["set -e"]
    if settings.get("ProtectSystem") == ["strict"]:
        # Mounts may come and go while the test runs (other tests' namespaces).
        script += [f"mount -o remount,bind,ro {shlex.quote(p)} 2>/dev/null || true"
                   for p in mount_points()]
    for paths in settings.get("ReadWritePaths", []):
        for path in paths.split():
            if path.startswith("-") and not os.path.exists(path[1:]):
                continue  # "-": a path that does not exist is left out
            path = shlex.quote(path.lstrip("-"))
            script += [f"mount --rbind {path} {path}", f"mount -o remount,bind,rw {path}"]
    if settings.get("PrivateTmp") == ["yes"]:
        script += ["mount -t tmpfs -o mode=1777 tmpfs /tmp",
                   "mount -t tmpfs -o mode=1777 tmpfs /var/tmp"]
    script += [f"umask {settings.get('UMask', ['0022'])[-1]}", "cd /",
               'exec setpriv --bounding-set=-all,' + caps +
               (" --no-new-privs" if settings.get("NoNewPrivileges") == ["yes"] else "") +
               ' -- "$@"']
    return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
            "\n".join(script), "sandbox", *command]


class Connected(poplib.POP3):
    """poplib on a socket connected already."""

    def __init__(self, sock):
        self._connected = sock
        super().__init__(HOST, 0, timeout=30)

    def _create_socket(self, timeout):
        self._connected.settimeout(timeout)
        return self._connected


class UnitRestrictions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("a login and the mount namespace need root")
        for tool, package in TOOLS.items():
            if shutil.which(tool) is None:
                raise unittest.SkipTest(f"{tool} is not installed (Debian package {package})")
        cls.settings = unit_settings(UNIT)

    def setUp(self):
        # Under /home, which the unit keeps writable, in a root-owned folder that also
        # takes the trace (root without CAP_DAC_OVERRIDE cannot write in the user's home).
        self.top = Path(f"/home/.zoderaza-sandbox-{os.getpid()}")
        self.top.mkdir(mode=0o755)
        self.addCleanup(shutil.rmtree, self.top, True)
        # The build's programs, copied where the sandbox shows them as an installation's
        # are: a build tree under /tmp is hidden by the private /tmp.
        self.programs = {}
        (self.top / "sbin").mkdir(mode=0o755)
        for name, built in PROGRAMS.items():
            self.programs[name] = str(shutil.copy2(built, self.top / "sbin" / name))
        self.user = f"zdsbx{os.getpid()}"
        self.password = secrets.token_urlsafe(12)
        self.home = self.top / self.user
        subprocess.run(["useradd", "--no-create-home", "--home-dir", str(self.home),
                        "--shell", "/bin/sh", "--comment", "sandbox test", self.user],
                       check=True)
        self.addCleanup(subprocess.run, ["userdel", self.user], check=True)
        subprocess.run(["chpasswd"], input=f"{self.user}:{self.password}\n", text=True,
                       check=True)
        self.maildir = self.home / "Maildir"
        for sub in ("new", "cur", "tmp"):
            (self.maildir / sub).mkdir(parents=True)
        self.messages = [b"Subject: first\n\nkept\n", b"Subject: second\n\n.dotted\n"]
        for i, content in enumerate(self.messages):
            path = self.maildir / "new" / f"17000000{i}.M{i}.sandbox"
            path.write_bytes(content)
            os.utime(path, (1700000000 + i, 1700000000 + i))
        for top, dirs, files in os.walk(self.home):
            for name in [top] + [os.path.join(top, n) for n in dirs + files]:
                os.chown(name, self.uid(), self.uid(group=True))
        os.chmod(self.home, 0o700)

    def uid(self, group=False):
        import pwd
        entry = pwd.getpwnam(self.user)
        return entry.pw_gid if group else entry.pw_uid

    def test_the_sandbox_is_what_the_unit_asks_for(self):
        """A probe in the same wrapper: otherwise the session test proves nothing."""
        marker = Path("/tmp") / f"zoderaza-sandbox-{os.getpid()}"
        marker.write_text("outside")
        self.addCleanup(marker.unlink)
        probe = ("grep -E '^(CapBnd|NoNewPrivs):' /proc/self/status; umask; "
                 "for d in /usr /etc /var /home; do "
                 "  touch $d/.zoderaza-probe-$$ 2>/dev/null && echo $d writable && "
                 "  rm $d/.zoderaza-probe-$$ || echo $d read-only; done; "
                 f"test -e {marker} && echo tmp shared || echo tmp private")
        out = subprocess.run(sandbox_command(self.settings, ["sh", "-c", probe]),
                             capture_output=True, text=True, check=True).stdout.split("\n")
        self.assertEqual(out[:3], ["CapBnd:\t00000000000000c0", "NoNewPrivs:\t1", "0077"])
        self.assertEqual(out[3:8], ["/usr read-only", "/etc read-only", "/var read-only",
                                    "/home writable", "tmp private"])

    def test_login_session_under_the_unit(self):
        self.assert_session_works(self.settings["ExecStart"][-1])

    def test_login_behind_the_balancer_drop_in(self):
        """The drop-in that puts zoderaza-proxy in front, here trusting the test's client,
        which begins with a PROXY header as a balancer does."""
        if not DROP_IN.exists():
            self.skipTest(f"no {DROP_IN}")
        settings = unit_settings(UNIT, DROP_IN)
        self.assertEqual(settings["CapabilityBoundingSet"],
                         self.settings["CapabilityBoundingSet"])
        command = re.sub(r"(-s \S+ ?)+", f"-s {HOST} ", settings["ExecStart"][-1])
        self.assert_session_works(command, b"PROXY TCP4 192.0.2.9 127.0.0.1 40000 110\r\n")

    def assert_session_works(self, exec_start, header=b""):
        """A whole session through the command of an ExecStart= line, with the shipped
        programs replaced by copies of the build's, under the unit's restrictions and strace."""
        trace = self.top / "trace"
        words = [self.programs.get(Path(word).name, word)
                 for word in shlex.split(exec_start.lstrip("-"))]
        listener = socket.create_server((HOST, 0))
        client = socket.create_connection(listener.getsockname())
        connection, _ = listener.accept()
        listener.close()
        command = sandbox_command(self.settings,
                                  ["strace", "-f", "-qq", "-o", str(trace), *words])
        server = subprocess.Popen(command, stdin=connection, stdout=connection,
                                  stderr=subprocess.PIPE)
        connection.close()
        self.addCleanup(lambda: server.poll() is None and server.kill())

        client.sendall(header)
        pop = Connected(client)
        self.assertTrue(pop.getwelcome().startswith(b"+OK "), pop.getwelcome())
        pop.user(self.user)
        self.assertEqual(pop.pass_(self.password),
                         b"+OK maildir: 2 message(s) %d octet(s)" %
                         sum(map(len, self.messages)))
        _, lines, _ = pop.retr(2)
        self.assertEqual(b"".join(l + b"\n" for l in lines), self.messages[1])
        pop.dele(1)
        pop.quit()
        _, errors = server.communicate(timeout=30)
        self.assertEqual(server.returncode, 0, errors)

        # The commit wrote in the home: the first message gone, the second moved.
        self.assertEqual(sorted(os.listdir(self.maildir / "new")), [])
        self.assertEqual(sorted(os.listdir(self.maildir / "cur")),
                         ["170000001.M1.sandbox:2"])

        allowed = allowed_syscalls(self.settings["SystemCallFilter"])
        families = set(self.settings["RestrictAddressFamilies"][-1].split())
        used, made, writable_code = set(), set(), []
        for line in trace.read_text().splitlines():
            call = re.match(r"^\d+\s+(\w+)\((.*)", line)
            if not call:
                continue  # resumed calls, signals and exits
            name, arguments = call.groups()
            used.add(name)
            if name == "socket":
                made.add(arguments.split(",")[0])
            if (name in ("mmap", "mprotect", "pkey_mprotect") and "PROT_WRITE" in arguments
                    and "PROT_EXEC" in arguments):
                writable_code.append(line)
        self.assertIn("setuid", used)  # the trace did follow the login
        self.assertEqual(sorted(used - allowed), [])
        self.assertEqual(sorted(made - families), [])
        self.assertEqual(writable_code, [])


if __name__ == "__main__":
    sys.dont_write_bytecode = True
    outcome = unittest.main(exit=False, verbosity=2).result
    if not outcome.wasSuccessful():
        sys.exit(1)
    if outcome.skipped:
        sys.exit(77)
