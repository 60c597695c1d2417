"""The Maildir tree on a replica-3 GlusterFS volume, as a site that outgrows one host runs
it: three storage hosts with a brick each, two backends that mount the volume with FUSE
and run the shipped tcpserver run script with zoderaza-proxy in front of the server,
HAProxy with the shipped configuration in front of them, and clients. Every host is a
network namespace of the test's own (gluster_volume.py tells how glusterd runs there).

Sessions on one backend have their calls delayed, failed or cut off by strace (each
backend starts the server through a wrapper that reads strace's arguments from a file
the test writes), and bricks are killed (SIGKILL) or stopped (SIGSTOP) under sessions.

Each test has a mailbox of its own, and finds every brick up: what a failed test leaves
fails no other. The bricks lie in memory, and the clients give a host up after GlusterFS's
default time-out, so a machine busy with other work neither stalls a brick behind its
disk nor gets a host that answers late taken for failed; only the test that stops a host
on purpose mounts the volume with a short ping time-out.

Skips (status 77) where network namespaces or FUSE cannot be had, or a program is
missing."""

import contextlib
import itertools
import os
import poplib
import re
import shutil
import signal
import sys
import time
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
from gluster_volume import Mount, Volume, become_subreaper, reap_orphans  # noqa: E402
from hosts import Network  # noqa: E402
from support import (BINARY, CONTRIB, Account, ClassCleanups, ServerLog,  # noqa: E402
                     as_received, interleave_two_sessions, require, run_tests, start_daemon,
                     temporary_directory)

PROXY = os.environ.get("ZODERAZA_PROXY_BINARY",
                       str(Path(BINARY).resolve().parent / "zoderaza-proxy"))
NAME, PASSWORD = Account.NAME, Account.PASSWORD
NET = "10.78.0."
BALANCER = NET + "1"
BACKENDS = {"pop1": NET + "11", "pop2": NET + "12"}
STORAGE = {"st1": NET + "21", "st2": NET + "22", "st3": NET + "23"}
CLIENTS = [NET + str(n) for n in range(101, 201)]  # each session its own address
# The clients of the volume give up a storage host that has not answered for this long:
# GlusterFS's default, which a host on a busy machine meets.
DEFAULT_PING_TIMEOUT = 42
# In the test that stops a storage host, the mounts that its session uses give it up after
# this; the default would make it wait minutes. Sites choose 10 s for the whole volume (see
# the manual page, SCALING OUT).
PING_TIMEOUT = 3
OPTIONS = {"network.ping-timeout": DEFAULT_PING_TIMEOUT, "performance.open-behind": "off"}
STORAGE_FAILURE = b"-ERR unable to read maildir, try again later"
HOME_FAILURE = b"-ERR unable to access homedir"
BIG = 50 * 1024 * 1024
# How long a client waits for a reply: a QUIT of 400 moves takes seconds here and can take
# a minute on a machine busy with other work; the shipped balancer waits 120 s.
CLIENT_TIMEOUT = 90


class Client(poplib.POP3):
    """poplib from the client namespace with a source address of its own, to the balancer
    or straight to one backend (whose reader then takes the client for itself)."""

    def __init__(self, network, source, address=BALANCER):
        self.network, self.source = network, source
        super().__init__(address, 110, timeout=CLIENT_TIMEOUT)

    def _create_socket(self, timeout):
        return self.network.connect("client", self.source, self.host, self.port, timeout)


class GlusterFS(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require("tcpserver", "haproxy", "glusterd", "glusterfs", "strace", "nsenter", "unshare")
        if os.geteuid() != 0:
            raise unittest.SkipTest("namespaces and FUSE mounts need root")
        try:
            os.close(os.open("/dev/fuse", os.O_RDWR))
        except OSError as error:
            raise unittest.SkipTest(f"FUSE cannot be had here: /dev/fuse: {error.strerror}")
        become_subreaper()
        cls.addClassCleanup(reap_orphans)  # runs last: after every process is stopped
        cls.base = Path(temporary_directory(ClassCleanups(cls), "gluster"))
        hosts = {"client": CLIENTS, **{role: [address] for role, address in
                                       {**BACKENDS, **STORAGE}.items()}}
        cls.network = Network("lb", BALANCER, hosts, tag="zg")
        cls.addClassCleanup(cls.network.remove)
        cls.network.build()
        cls.volume = Volume(cls.network, STORAGE, cls.base, bricks_in_memory=True)
        cls.addClassCleanup(cls.volume.stop)
        cls.volume.start(OPTIONS)
        # Each backend's mount, and one of the test's own on the balancer's host, through
        # which it delivers and inspects mail as a third client of the volume. Each backend
        # has a second mount, whose client gives a host up after PING_TIMEOUT, for the test
        # that stops one. All are made before the backends start, whose super-servers run in
        # mount namespaces of their own that see only the mounts there were then.
        cls.mounts, cls.quick_mounts = {}, {}
        for role, ping_timeout, path in [*((role, None, "volume") for role in [*BACKENDS, "lb"]),
                                         *((role, PING_TIMEOUT, "quick") for role in BACKENDS)]:
            mount = Mount(cls.network, role, STORAGE["st1"], cls.base / role / path,
                          cls.base / role / f"{path}.log", ping_timeout)
            cls.addClassCleanup(mount.stop)
            mount.start()
            (cls.quick_mounts if ping_timeout else cls.mounts)[role] = mount.path
        cls.account = Account(cls.base)
        cls.homes = itertools.count(1)
        cls.traces = itertools.count(1)
        cls.sources = iter(CLIENTS[:-1])  # the last one probes the balancer
        cls.logs = {}
        for role in BACKENDS:
            cls.start_backend(role)
        cls.start_balancer()

    @classmethod
    def point_home(cls, role, home):
        """Makes home the account's home for the sessions that start on backend role."""
        passwd = cls.base / role / "passwd"
        written = passwd.with_suffix(".new")
        written.write_text(cls.account.files["passwd"].read_text().replace(
            str(cls.account.home), str(home)))
        written.replace(passwd)  # whole, for a server that starts meanwhile

    @classmethod
    def start_backend(cls, role):
        """The shipped run script in the backend's namespace, trusting the balancer; the
        account's home lies on the backend's mount. The server is started by a wrapper
        that puts it under strace while the file inject holds strace's arguments."""
        directory = cls.base / role
        passwd = directory / "passwd"
        cls.point_home(role, cls.mounts[role] / NAME)
        wrapper = directory / "zoderaza"
        wrapper.write_text(f"#!/bin/sh\nset -f\nif [ -s {directory}/inject ]; then\n"
                           f"    exec strace -qq -o /dev/null $(cat {directory}/inject) -- "
                           f"{BINARY} \"$@\"\nfi\nexec {BINARY} \"$@\"\n")
        wrapper.chmod(0o755)
        cls.logs[role] = ServerLog(directory)
        env = dict(cls.logs[role].env(cls.account), NSS_WRAPPER_PASSWD=str(passwd),
                   IP="0.0.0.0", PORT="110", BALANCERS=BALANCER, ZODERAZA=str(wrapper),
                   ZODERAZA_PROXY=PROXY)
        start_daemon(ClassCleanups(cls), cls.network.command(
            role, str(CONTRIB / "haproxy" / "tcpserver" / "run")),
            directory / "tcpserver.log", r"status: 0/", env)

    @classmethod
    def start_balancer(cls):
        """The shipped configuration with the test's addresses, quicker checks and POP3
        only, in the foreground."""
        text = (CONTRIB / "haproxy" / "haproxy.cfg").read_text()
        cls.timeouts = {side: int(re.search(rf"(?m)^\s*timeout {side} (\d+)s$", text).group(1))
                        for side in ("client", "server")}
        text = re.sub(r"(?m)^\s*(log /dev/log.*|user .*|group .*|daemon)$", "", text)
        text = text.replace("bind :110", f"bind {BALANCER}:110")
        text = re.sub(r"(?ms)^frontend pop3s\n.*?(?=^\S)", "", text)
        text = re.sub(r"\b(inter|fastinter|downinter) \d+s\b", r"\1 300ms", text)
        for role, address in BACKENDS.items():
            text = re.sub(rf"(?m)^(\s*server {role}) \S+", rf"\1 {address}:110", text)
        config = cls.base / "haproxy.cfg"
        config.write_text(text)
        start_daemon(ClassCleanups(cls), cls.network.command("lb", "haproxy", "-db", "-f",
                                                             str(config)),
                     cls.base / "haproxy.log", lambda: cls.balancer_answers())

    @classmethod
    def balancer_answers(cls):
        try:
            with cls.network.connect("client", CLIENTS[-1], BALANCER, timeout=2) as probe:
                return probe.recv(100).startswith(b"+OK")
        except OSError:
            return False

    def setUp(self):
        """A mailbox of the test's own, the account's home on every backend, and every
        brick up, whatever an earlier test left."""
        if (self.volume.bricks_online() != set(STORAGE) or
                not self.volume.connected(self.clients())):
            self.restart_bricks()
        self.home = f"home{next(self.homes)}"
        self.maildir = self.mounts["lb"] / self.home / "Maildir"
        for sub in ("new", "cur", "tmp"):
            (self.maildir / sub).mkdir(parents=True)
        for path in (self.maildir.parent, self.maildir, *(self.maildir / s for s in
                                                          ("new", "cur", "tmp"))):
            os.chown(path, self.account.uid, self.account.gid)
        # Gone with the test, or with the volume should the test's mount be lost.
        self.addCleanup(shutil.rmtree, self.maildir.parent, True)
        self.use_mounts(self.mounts)

    def use_mounts(self, mounts):
        """Puts the account's home for the sessions on each backend on its mount in mounts."""
        for role in BACKENDS:
            self.point_home(role, mounts[role] / self.home)

    # --- Mail, as the test's own client of the volume sees it ---------------------------

    def deliver(self, count, tag, content=None, mtime=1800000000):
        """count new messages, written into tmp/ and renamed into new/ as a delivery does;
        their contents, oldest first."""
        def one(number):
            body = content or f"Subject: {tag} {number}\n\n{tag} body {number}\n".encode()
            name = f"{mtime + number}.M{number}P1.{tag}"
            path = self.maildir / "tmp" / name
            path.write_bytes(body)
            os.utime(path, (mtime + number, mtime + number))
            os.chown(path, self.account.uid, self.account.gid)
            path.rename(self.maildir / "new" / name)
            return body
        with ThreadPoolExecutor(16) as pool:
            return list(pool.map(one, range(count)))

    def names(self, sub):
        return sorted(os.listdir(self.maildir / sub))

    def contents(self):
        return sorted((self.maildir / sub / name).read_bytes()
                      for sub in ("new", "cur") for name in self.names(sub))

    # --- Sessions -----------------------------------------------------------------------

    def session(self, backend=None):
        """A client logged in through the balancer, or straight at one backend."""
        client = Client(self.network, next(self.sources),
                        BACKENDS[backend] if backend else BALANCER)
        self.addCleanup(client.close)
        self.assertTrue(client.getwelcome().startswith(b"+OK"))
        self.assertEqual(client.user(NAME), b"+OK")
        return client

    def log_in(self, backend=None):
        client = self.session(backend)
        reply = client.pass_(PASSWORD)
        self.assertTrue(reply.startswith(b"+OK maildir: "), reply)
        return client

    def served_by(self, client):
        return [role for role in BACKENDS
                if f"connection from {client.source}" in self.logs[role].lines()]

    def logged(self, client):
        """What the backend that served client has logged since the client's connection."""
        [role] = self.served_by(client)
        lines = self.logs[role].lines()
        return lines[lines.index(f"connection from {client.source}"):]

    @contextlib.contextmanager
    def strace(self, backend, *arguments):
        """Sessions on backend that start meanwhile run under strace with these arguments;
        yields a function that gives the files strace writes what it traces to, one for
        each session, the balancer's checks too."""
        inject = self.base / backend / "inject"
        output = self.base / backend / f"trace{next(self.traces)}"
        inject.write_text("\n".join([*arguments, "-ff", "-o", str(output)]) + "\n")
        try:
            yield lambda: sorted(output.parent.glob(output.name + ".*"))
        finally:
            inject.write_text("")

    def wait_until_held(self, traces, call, seconds=30):
        """Waits until a session traced into one of traces() has entered call and is held
        there: strace writes a call's line up to its arguments as the call starts, and
        ends it once the call returns."""
        deadline = time.monotonic() + seconds
        while not any(re.match(rf"{call}\(", trace.read_text(errors="replace").rpartition(
                "\n")[2]) for trace in traces()):
            if time.monotonic() > deadline:
                self.fail(f"no session held in {call} within {seconds} s: " +
                          "; ".join(trace.read_text(errors="replace")[-300:]
                                    for trace in traces()))
            time.sleep(0.05)

    def server_processes(self, backend):
        """The pids of the servers that run for the account on backend."""
        network = os.stat(f"/run/netns/{self.network.ns(backend)}").st_ino
        # The file, not its name: seen from another mount namespace (ip netns exec makes
        # one) the name is that namespace's, which in a chroot is not the test's.
        binary = os.stat(BINARY)
        found = []
        for entry in filter(str.isdigit, os.listdir("/proc")):
            try:
                status = Path(f"/proc/{entry}/status").read_text()
                exe = os.stat(f"/proc/{entry}/exe")
                if ((exe.st_dev, exe.st_ino) == (binary.st_dev, binary.st_ino) and
                        os.readlink(f"/proc/{entry}/ns/net") == f"net:[{network}]" and
                        re.search(rf"(?m)^Uid:\s+{self.account.uid}\s", status)):
                    found.append(int(entry))
            except OSError:
                continue
        return found

    def uids(self, client):
        return [line.split()[1].decode() for line in client.uidl()[1]]

    # --- The tests ----------------------------------------------------------------------

    def test_two_clients_through_different_backends_lose_and_duplicate_nothing(self):
        contents = self.deliver(12, "shared")
        first, second = self.log_in(), self.log_in()
        # Held open together: least-connections gives them different backends.
        self.assertEqual(sorted(self.served_by(first) + self.served_by(second)),
                         sorted(BACKENDS))
        interleave_two_sessions(self, first, second, contents)
        self.assertEqual(self.contents(), sorted(contents[6:]))
        self.assertEqual(self.names("new"), [])

    def test_a_move_into_cur_is_one_step_for_every_other_session(self):
        # The moving session is held just before the call that moves, and a session on
        # the other backend opens the mailbox meanwhile.
        [content] = self.deliver(1, "held")

        def held(seconds):
            return ["-e", "trace=rename,unlink",
                    "-e", f"inject=rename,unlink:delay_enter={seconds * 1000000}"]
        with self.strace("pop1", *held(2)) as trace:
            mover = self.log_in("pop1")
            mover._putcmd("QUIT")
            self.wait_until_held(trace, "rename")
            other = self.log_in("pop2")
            self.assertEqual(other.stat(), (1, len(content)))
            other.dele(1)
            self.assertEqual(other.quit(), b"+OK maildir: 0 message(s) 0 octet(s)")
            self.assertTrue(mover._getresp().startswith(b"+OK maildir: 1 message(s)"))
        # The deletion stands.
        self.assertEqual(self.contents(), [])
        self.assertEqual(self.log_in().stat(), (0, 0))

        # A session killed where it is held leaves the message in one place. It is held
        # for longer than any machine takes to kill it there.
        [content] = self.deliver(1, "killed")
        with self.strace("pop1", *held(60)) as trace:
            running = set(self.server_processes("pop1"))
            mover = self.log_in("pop1")
            [pid] = set(self.server_processes("pop1")) - running
            mover._putcmd("QUIT")
            self.wait_until_held(trace, "rename")
            os.kill(pid, signal.SIGKILL)
        after = self.log_in("pop2")
        self.assertEqual(after.stat(), (1, len(content)))
        after.quit()
        self.assertEqual(self.names("new"), [])
        self.assertEqual(self.contents(), [content])

    def test_the_two_names_an_interrupted_move_left_are_one_message(self):
        [content] = self.deliver(1, "pair")
        [name] = self.names("new")
        os.link(self.maildir / "new" / name, self.maildir / "cur" / (name + ":2"))
        client = self.log_in()
        self.assertEqual(client.stat(), (1, len(content)))
        self.assertEqual(self.uids(client), [name])
        client.quit()
        self.assertEqual(self.names("new"), [])
        self.assertEqual(self.names("cur"), [name + ":2"])
        self.assertEqual(self.contents(), [content])

    def test_a_file_moved_during_the_scan_is_listed_once(self):
        contents = self.deliver(30, "moving")
        # The scan on pop1 stops 2 s before it opens cur/, having read new/; meanwhile a
        # session on pop2 moves every message into cur/.
        with self.strace("pop1", "-P", "cur", "-e", "trace=openat",
                         "-e", "inject=openat:delay_enter=2000000") as trace:
            scanning = self.session("pop1")
            scanning._putcmd("PASS " + PASSWORD)
            self.wait_until_held(trace, "openat")
            self.log_in("pop2").quit()
            self.assertEqual(self.names("new"), [])
            reply = scanning._getresp()
        self.assertTrue(reply.startswith(b"+OK maildir: 30 message(s)"), reply)
        uids = self.uids(scanning)
        self.assertEqual(len(uids), len(set(uids)))
        for number, content in enumerate(contents, 1):
            _, lines, _ = scanning.retr(number)
            self.assertEqual(b"".join(line + b"\n" for line in lines), content)
        scanning.quit()
        self.assertEqual(self.contents(), sorted(contents))

    def test_storage_that_fails_refuses_the_session_and_commits_nothing(self):
        self.deliver(3, "kept")
        new = self.names("new")
        # A listing cut short by the network filesystem.
        listing = self.mounts["pop1"] / self.home / "Maildir" / "new"
        with self.strace("pop1", "-P", str(listing), "-e", "trace=getdents64",
                         "-e", "inject=getdents64:error=ENOTCONN"):
            client = self.session("pop1")
            with self.assertRaises(poplib.error_proto) as refused:
                client.pass_(PASSWORD)
            self.assertEqual(refused.exception.args[0], STORAGE_FAILURE)
        self.assertIn(f"[{client.source}][{NAME}] unable to read directory {listing}: "
                      "Transport endpoint is not connected", self.logs["pop1"].lines())
        # Two of the three bricks lost: the volume answers nothing. Whether the home's
        # lookup or the Maildir's reading meets that first depends on how long ago the
        # backend's mount looked the home up (its cache of entries lasts a second), so
        # either refusal is the one for the storage, with its own line in the log.
        self.volume.signal_brick("st2", signal.SIGKILL)
        self.volume.signal_brick("st3", signal.SIGKILL)
        try:
            client = self.session()
            with self.assertRaises(poplib.error_proto) as refused:
                client.pass_(PASSWORD)
        finally:
            self.restart_bricks()
        logged = {STORAGE_FAILURE: f"[{client.source}][{NAME}] unable to read directory ",
                  HOME_FAILURE: "unable to access home directory "}
        self.assertIn(refused.exception.args[0], logged)
        self.assertTrue(any(line.startswith(logged[refused.exception.args[0]])
                            for line in self.logged(client)), self.logged(client))
        self.assertEqual(self.names("new"), new)
        self.assertEqual(self.log_in().stat()[0], 3)

    def test_a_brick_lost_mid_retr_and_mid_quit_loses_nothing(self):
        big = b"".join(b"line %08d of a message of fifty megabytes\n" % n
                       for n in range(BIG // 42))
        [big] = self.deliver(1, "big", big, mtime=1700000000)
        small = self.deliver(400, "small")
        client = self.log_in()
        # RETR: st2's brick fails after the first tenth of the message.
        self.assertEqual(self.retr_while(client, 1, lambda: self.volume.signal_brick(
            "st2", signal.SIGKILL)), as_received(big))
        self.restart_bricks()
        # QUIT moves the 400 new messages; st3's brick fails half a second in.
        with ThreadPoolExecutor(1) as pool:
            quit_reply = pool.submit(client.quit)
            time.sleep(0.5)
            self.volume.signal_brick("st3", signal.SIGKILL)
            reply = quit_reply.result()
        self.assertTrue(reply.startswith(b"+OK maildir: 401 message(s)"), reply)
        self.restart_bricks()
        self.assertEqual(self.names("new"), [], self.logged(client))
        self.assertEqual(self.contents(), sorted([big, *small]))

    def test_a_storage_host_that_stops_answering_stalls_a_session_past_no_time_out(self):
        line = b"x" * 999 + b"\n"
        [big] = self.deliver(1, "stall", line * (BIG // len(line)), mtime=1700000000)
        self.deliver(100, "small")
        self.use_mounts(self.quick_mounts)
        # The session's file calls are traced with the time each took.
        with contextlib.ExitStack() as traced:
            traces = {role: traced.enter_context(self.strace(role, "-T", "-e", "trace=%file"))
                      for role in BACKENDS}
            client = self.log_in()
        [backend] = self.served_by(client)
        # The session's trace is the one that shows its Maildir, which checks never open.
        [trace] = [trace for trace in traces[backend]()
                   if "Maildir" in trace.read_text(errors="replace")]
        # RETR: the brick that serves the reads stops after the first tenth.
        reads = {role: self.volume.brick_reads(role) for role in STORAGE}
        stopped, gaps = [], {}

        def stop_reading_brick():
            stopped.append(max(STORAGE, key=lambda r: self.volume.brick_reads(r) - reads[r]))
            self.volume.signal_brick(stopped[0], signal.SIGSTOP)
        try:
            received = self.retr_while(client, 1, stop_reading_brick, gaps)
        finally:
            if stopped:
                self.volume.signal_brick(stopped[0], signal.SIGCONT)
        self.assertEqual(received, as_received(big))
        self.restart_bricks()
        # QUIT: every move waits for every brick; st1 stops under it.
        quit_calls = trace.stat().st_size
        started = time.monotonic()
        with ThreadPoolExecutor(1) as pool:
            quit_reply = pool.submit(client.quit)
            time.sleep(0.2)
            self.volume.signal_brick("st1", signal.SIGSTOP)
            try:
                reply = quit_reply.result()
            finally:
                self.volume.signal_brick("st1", signal.SIGCONT)
        took = time.monotonic() - started
        self.assertTrue(reply.startswith(b"+OK maildir: 101 message(s)"), reply)
        with open(trace, "rb") as calls:
            calls.seek(quit_calls)
            stalled = max(map(float, re.findall(rb"(?m) <(\d+\.\d+)>$", calls.read())))
        self.restart_bricks()
        self.assertEqual(self.names("new"), [], self.logged(client))
        # A stalled call waits until the client gives the host up: at most twice the ping
        # time-out, on a machine however busy. The QUIT's own work, which a busy machine
        # slows, comes on top. The shipped time-outs allow for twice GlusterFS's default
        # of 42 s and half a minute of a QUIT's work.
        self.assertLess(gaps["gap"], 2 * PING_TIMEOUT + 2)
        self.assertLess(stalled, 2 * PING_TIMEOUT + 2)
        self.assertEqual(self.timeouts["client"], self.timeouts["server"])
        self.assertGreaterEqual(self.timeouts["server"], 2 * DEFAULT_PING_TIMEOUT + 30)
        print(f"\nping-timeout {PING_TIMEOUT} s: RETR stalled {gaps['gap']:.1f} s, "
              f"a call of the QUIT {stalled:.1f} s, the QUIT of 100 moves took {took:.1f} s",
              file=sys.stderr)

    # --- Helpers for the failures ---------------------------------------------------------

    def retr_while(self, client, number, fault, gaps=None):
        """Sends RETR number, calls fault once a tenth of the message is in, reads the
        rest; the message as received. With gaps, records there the longest wait for data
        after the fault ("gap")."""
        client._putcmd(f"RETR {number}")
        self.assertEqual(client._getresp(), b"+OK")
        reader = client.file
        received = []
        size, faulted, longest = 0, False, 0.0
        while True:
            before = time.monotonic()
            line = reader.readline()
            if faulted:
                longest = max(longest, time.monotonic() - before)
            if line in (b".\r\n", b""):
                break
            received.append(line[1:] if line.startswith(b"..") else line)
            size += len(line)
            if not faulted and size > BIG // 10:
                fault()
                faulted = True
        if gaps is not None:
            gaps["gap"] = longest
        return b"".join(received).replace(b"\r\n", b"\n")

    def clients(self):
        """The addresses of the volume's mounts: each backend has two."""
        return [*BACKENDS.values(), *BACKENDS.values(), BALANCER]

    def restart_bricks(self):
        """Every brick up again, each mount of the volume connected to it, all healed. A
        mount that gave up a brick may take seconds more than the others to come back,
        and one of the stall test's that had not would lose its quorum when the next
        brick stops."""
        self.volume.restart_bricks(self.clients())


if __name__ == "__main__":
    run_tests()
