"""The real binary under real super-servers, fetched from by real POP3 clients.

Every client must get every message intact (allowing only its own line-end conversion),
and afterwards the Maildir must hold exactly what the session left: deleted files gone,
kept ones moved to cur/ with ":2", UIDs the same from one session to the next.
Each class is one CTest test; a class skips only when a program is not installed."""

import contextlib
import os
import poplib
import re
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor
import time
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import hosts  # noqa: E402
from support import (BINARY, CLIENT_TIMEOUT, CONTRIB, GREETING, HOST, PROXY, RECORDER,  # noqa
                     ROOT, Account, ClassCleanups, Mailbox, ServerLog, as_received,
                     connectable, free_port, make_certificate, private_network,
                     reachable_copy, require, run_tests, socket_activate, start_daemon, stop,
                     stunnel, supervised, tcpserver, tcpserver_run_script,
                     temporary_directory, tls_context, top_of, unix_lines, xinetd)

DELIVER = Path(__file__).resolve().parent / "deliver"
NAME, PASSWORD = Account.NAME, Account.PASSWORD


def report(mailbox):
    """The mailbox report that greets a pre-authenticated client and answers PASS."""
    total = sum(len(m.content) for m in mailbox.messages)
    return f"+OK maildir: {len(mailbox.messages)} message(s) {total} octet(s)".encode()


class Fixture(unittest.TestCase):
    def setUp(self):
        self.base = temporary_directory(self)
        self.log = ServerLog(self.base)

    def login_mailbox(self):
        self.account = Account(self.base)
        self.mailbox = self.account.mailbox()
        return self.log.env(self.account)

    # The pre-authenticated mode refuses root: run as root, the server runs as the owner
    # of the Maildir, an id that no account uses.
    PREAUTH_OWNER = (4243, 4243) if os.geteuid() == 0 else None

    def preauth_mailbox(self):
        self.mailbox = Mailbox(self.base / "preauth" / "Maildir", owner=self.PREAUTH_OWNER)
        if self.PREAUTH_OWNER:
            self.log.let_write()
        return self.log.env()

    def assert_uids(self, pairs):
        """pairs: (number, uid) as a client reported them, for the whole mailbox."""
        self.assertEqual(list(pairs),
                         [(self.mailbox.number(m), m.uid) for m in self.mailbox.messages])

    def assert_delivered(self, contents, messages=None, ordered=True):
        """Delivered messages, in the client's line-end form, against the model."""
        expected = [as_received(m.content) for m in (messages or self.mailbox.messages)]
        received = [unix_lines(c) for c in contents]
        if not ordered:
            expected, received = sorted(expected), sorted(received)
        self.assertEqual(len(received), len(expected))
        for number, (got, want) in enumerate(zip(received, expected), 1):
            self.assertTrue(got == want, f"delivered message {number} differs "
                            f"({len(got)} bytes, expected {len(want)})")

    # -- Python's poplib --------------------------------------------------------------

    def poplib_session(self, client, log_in):
        """A whole session: listing, retrieval, TOP, DELE 2 and QUIT."""
        mailbox = self.mailbox
        if log_in:
            self.assertEqual(client.user(NAME), b"+OK")
            self.assertEqual(client.pass_(PASSWORD), report(mailbox))
        total = sum(len(m.content) for m in mailbox.messages)
        self.assertEqual(client.stat(), (len(mailbox.messages), total))
        _, listing, _ = client.list()
        self.assertEqual(listing, [b"%d %d" % (mailbox.number(m), len(m.content))
                                   for m in mailbox.messages])
        _, uidl, _ = client.uidl()
        self.assert_uids((int(n), uid.decode()) for n, uid in (l.split() for l in uidl))
        contents = []
        for message in mailbox.messages:
            _, lines, _ = client.retr(mailbox.number(message))
            contents.append(b"".join(line + b"\n" for line in lines))
        self.assert_delivered(contents)
        for number, body_lines in ((2, 0), (2, 3), (3, 1), (4, 5), (1, 0)):
            _, lines, _ = client.top(number, body_lines)
            self.assertEqual(b"".join(line + b"\n" for line in lines),
                             top_of(mailbox.messages[number - 1].content, body_lines))
        self.assertEqual(client.dele(2), b"+OK")
        with self.assertRaises(poplib.error_proto):
            client.retr(2)
        kept = [m for m in mailbox.messages if mailbox.number(m) != 2]
        client.quit()
        mailbox.committed([2])
        mailbox.assert_disk(self)
        self.assertEqual(mailbox.messages, kept)

    # -- curl -------------------------------------------------------------------------

    def curl(self, url, *args):
        # --fail-early: of several messages in one call, the first that fails ends it.
        result = subprocess.run(["curl", "-sS", "--fail-early", "--max-time",
                                 str(CLIENT_TIMEOUT), *args, url], capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        self.mailbox.committed()  # every call is one session ended by QUIT
        return result.stdout

    def curl_session(self, base_url, *options):
        """LIST, RETR of every message, UIDL, TOP and DELE, each call one session."""
        mailbox = self.mailbox
        listing = self.curl(base_url + "/", *options)
        self.assertEqual(listing.decode().splitlines(),
                         [f"{mailbox.number(m)} {len(m.content)}" for m in mailbox.messages])
        out = self.base / "curl"
        out.mkdir(exist_ok=True)
        self.curl(f"{base_url}/[1-{len(mailbox.messages)}]", *options, "-o", f"{out}/#1")
        # curl writes the CR LF that begins the end-of-body marker, which the last line
        # of any other message shares: an empty message comes out as one line end.
        retrieved = [(out / str(mailbox.number(m))).read_bytes() for m in mailbox.messages]
        self.assertEqual(retrieved[0], b"\r\n")
        self.assert_delivered([b""] + retrieved[1:])
        uidl = self.curl(base_url + "/", *options, "-X", "UIDL")
        self.assert_uids((int(n), uid) for n, uid in
                         (line.split() for line in uidl.decode().splitlines()))
        for number, body_lines in ((2, 1), (3, 0)):
            top = self.curl(base_url + "/", *options, "-X", f"TOP {number} {body_lines}")
            self.assertEqual(unix_lines(top),
                             top_of(mailbox.messages[number - 1].content, body_lines))
        self.curl(base_url + "/", *options, "-I", "-X", "DELE 2")
        mailbox.committed([2])
        mailbox.assert_disk(self)
        listing = self.curl(base_url + "/", *options)
        self.assertEqual(len(listing.splitlines()), len(mailbox.messages))

    # -- fetchmail --------------------------------------------------------------------

    def fetchmail(self, port, *options, auth=None, plugin=None):
        """One fetchmail run handing each message to the delivery command; the list of
        what it delivered and its exit status (0: mail fetched, 1: none to fetch)."""
        require("fetchmail")
        home = self.base / "fetchmail"
        spool = home / "delivered"
        spool.mkdir(parents=True, exist_ok=True)
        for old in spool.iterdir():
            old.unlink()
        rc = home / "fetchmailrc"
        # sslproto '': no STLS attempt, since the server offers none.
        rc.write_text(f'poll {HOST} proto pop3 port {port} '
                      + (f'auth {auth} ' if auth else '')
                      + f'user "{NAME}" password "{PASSWORD}" sslproto \'\'\n')
        rc.chmod(stat.S_IRUSR | stat.S_IWUSR)
        command = ["fetchmail", "--nodetach", "--nosyslog", "--silent", "-f", str(rc),
                   "--idfile", str(home / "fetchids"), "--pidfile", str(home / "pid"),
                   "--invisible", "--norewrite", "--mda", f"{DELIVER} {spool}",
                   "--timeout", str(CLIENT_TIMEOUT), *options]
        env = dict(os.environ, HOME=str(home), FETCHMAILHOME=str(home))
        result = subprocess.run(command, capture_output=True, env=env,
                                timeout=2 * CLIENT_TIMEOUT)
        self.assertIn(result.returncode, (0, 1), result.stderr.decode(errors="replace"))
        return [p.read_bytes() for p in sorted(spool.iterdir())], result.returncode

    def assert_fetchmail_delivered(self, delivered, messages=None):
        """fetchmail hands a message without a header on under a header of its own: the
        empty message arrives as its notice with an empty body."""
        messages = messages or self.mailbox.messages
        if messages and messages[0].content == b"":
            notice, delivered = delivered[0], delivered[1:]
            self.assertTrue(notice.startswith(b"From: FETCHMAIL-DAEMON"), notice)
            self.assertTrue(notice.endswith(b"\n\n"), notice)
            messages = messages[1:]
        self.assert_delivered(delivered, messages)

    def fetchmail_sessions(self, port, auth=None):
        """Keeping in UIDL mode twice (the second run finds nothing new), then fetching
        everything and deleting it."""
        mailbox = self.mailbox
        delivered, status = self.fetchmail(port, "--keep", "--uidl", auth=auth)
        self.assertEqual(status, 0)
        self.assert_fetchmail_delivered(delivered)
        mailbox.committed()
        mailbox.assert_disk(self)
        delivered, status = self.fetchmail(port, "--keep", "--uidl", auth=auth)
        self.assertEqual((delivered, status), ([], 1))
        mailbox.committed()
        mailbox.assert_disk(self)
        fetched = list(mailbox.messages)
        delivered, status = self.fetchmail(port, "--all", "--nokeep", auth=auth)
        self.assertEqual(status, 0)
        self.assert_fetchmail_delivered(delivered, fetched)
        mailbox.committed(range(1, len(fetched) + 1))
        mailbox.assert_disk(self)
        self.assertEqual(mailbox.messages, [])

    # -- mpop -------------------------------------------------------------------------

    def mpop(self, port, keep, tls_trust=None):
        """One mpop run delivering into a Maildir; the delivered messages."""
        require("mpop")
        home = self.base / "mpop"
        target = home / "Maildir"
        for sub in ("new", "cur", "tmp"):
            (target / sub).mkdir(parents=True, exist_ok=True)
        for old in (target / "new").iterdir():
            old.unlink()
        tls = (f"tls on\ntls_starttls off\ntls_trust_file {tls_trust}\n" if tls_trust
               else "tls off\n")
        rc = home / "mpoprc"
        rc.write_text(f"account test\nhost {HOST}\nport {port}\ntimeout {CLIENT_TIMEOUT}\n"
                      f"{tls}auth user\n"
                      f"user {NAME}\npassword {PASSWORD}\ndelivery maildir {target}\n"
                      f"keep {'on' if keep else 'off'}\nonly_new {'on' if keep else 'off'}\n"
                      f"uidls_file {home / 'uidls'}\nreceived_header off\n"
                      f"account default : test\n")
        rc.chmod(stat.S_IRUSR | stat.S_IWUSR)
        result = subprocess.run(["mpop", "-C", str(rc), "-q"], capture_output=True,
                                env=dict(os.environ, HOME=str(home)),
                                timeout=2 * CLIENT_TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        return [p.read_bytes() for p in (target / "new").iterdir()]

    def mpop_sessions(self, port, tls_trust=None):
        mailbox = self.mailbox
        self.assert_delivered(self.mpop(port, keep=True, tls_trust=tls_trust), ordered=False)
        mailbox.committed()
        mailbox.assert_disk(self)
        self.assertEqual(self.mpop(port, keep=True, tls_trust=tls_trust), [])
        mailbox.committed()
        fetched = list(mailbox.messages)
        self.assert_delivered(self.mpop(port, keep=False, tls_trust=tls_trust), fetched,
                              ordered=False)
        mailbox.committed(range(1, len(fetched) + 1))
        mailbox.assert_disk(self)


class Tcpserver(Fixture):
    """The shipped tcpserver/ service: the run script under tcpsvd, which passes
    TCPREMOTEIP, logged by the shipped log script; poplib and mpop log in with USER and
    PASS, and one address gets no more than its share of the sessions."""

    def setUp(self):
        super().setUp()
        self.port, self.multilog = tcpserver_run_script(self, self.base, self.login_mailbox())

    def test_poplib_logs_in_fetches_and_deletes(self):
        client = poplib.POP3(HOST, self.port, timeout=CLIENT_TIMEOUT)
        self.assertEqual(client.getwelcome(), GREETING)
        self.poplib_session(client, log_in=True)
        self.log.wait_for(self, r"^\[127\.0\.0\.1\]\[zodtest\] client quit "
                          r"\(5/\d+ msgs/bytes left, 1/\d+ deleted\)$")
        self.log.wait_for(self, r"^connection from 127\.0\.0\.1$")  # from TCPREMOTEIP
        # tcpsvd's own lines reach multilog, each under a TAI64N stamp.
        stamp = rb"@4000[0-9a-f]{20} tcpsvd: info: "
        for line in (rb"listening on 127\.0\.0\.1:%d, starting\." % self.port,
                     rb"pid \d+ from 127\.0\.0\.1", rb"end \d+ exit 0"):
            deadline = time.time() + 5
            while (not re.search(rb"(?m)^" + stamp + line + rb"$", self.multilog.read_bytes())
                   and time.time() < deadline):
                time.sleep(0.05)
            self.assertRegex(self.multilog.read_bytes(), rb"(?m)^" + stamp + line + rb"$")

    def test_wrong_password_ends_the_connection(self):
        client = poplib.POP3(HOST, self.port, timeout=CLIENT_TIMEOUT)
        self.addCleanup(client.close)
        client.user(NAME)
        with self.assertRaisesRegex(poplib.error_proto, "-ERR login incorrect"):
            client.pass_("open sesame")  # a prefix of the password is not the password
        self.log.wait_for(self, r"^\[127\.0\.0\.1\] login incorrect for \[zodtest\]$")
        self.mailbox.assert_disk(self)

    def test_mpop_delivers_into_a_maildir(self):
        self.mpop_sessions(self.port)

    def test_one_address_gets_ten_sessions_at_most(self):
        """As shipped: the eleventh connection from one address is closed unanswered while
        ten are open, another address is still served, and a session that ends frees its
        place."""
        (self.base / "limited").mkdir()
        port, _ = tcpserver_run_script(self, self.base / "limited", self.log.env(), limits={})

        def greeting(held, source):
            sock = held.enter_context(socket.create_connection((HOST, port), CLIENT_TIMEOUT,
                                                               (source, 0)))
            return sock, sock.recv(4096)

        with contextlib.ExitStack() as held:
            crowd = [greeting(held, HOST) for _ in range(10)]
            self.assertEqual([received for _, received in crowd], [GREETING + b"\r\n"] * 10)
            self.assertEqual(greeting(held, HOST)[1], b"")
            self.assertEqual(greeting(held, "127.0.0.2")[1], GREETING + b"\r\n")
            crowd[0][0].sendall(b"QUIT\r\n")
            self.assertEqual(crowd[0][0].recv(4096), b"+OK\r\n")
            crowd[0][0].close()
            # Its place is free once its process has ended, which follows the reply.
            deadline = time.time() + 5
            while (received := greeting(held, HOST)[1]) == b"" and time.time() < deadline:
                time.sleep(0.05)
            self.assertEqual(received, GREETING + b"\r\n")
        self.log.wait_for(self, r"^connection from 127\.0\.0\.2$")
        self.log.wait_for(self, r"^connection from 127\.0\.0\.1$", count=11)


class Supervise(Fixture):
    """The shipped run scripts as daemontools (svscan, supervise) and runit (runsvdir,
    runsv) run them, set up as their comments say: the port, the balancers and the
    programs' command lines, options added, in env/. In a network of its own, so a script
    that ignored env/ would listen on port 110 there."""

    @classmethod
    def setUpClass(cls):
        private_network()

    @staticmethod
    def received_until_closed(sock):
        sock.settimeout(30)
        received = b""
        while chunk := sock.recv(4096):
            received += chunk
        return received

    def test_env_gives_the_port_the_balancers_and_added_options(self):
        plain, backend = free_port(), free_port()
        common = dict(self.log.env(), IP=HOST, MAXCONN="4", ZODERAZA=f"{BINARY} -t 1")
        supervised(self, self.base, {
            "pop3": (CONTRIB / "tcpserver" / "run", dict(common, PORT=str(plain))),
            "pop3-backend": (CONTRIB / "haproxy" / "tcpserver" / "run",
                             dict(common, PORT=str(backend), BALANCERS=f"192.0.2.1 {HOST}",
                                  ZODERAZA_PROXY=f"{PROXY} -t 1"))})
        # Silent clients, each ended by a time-out of one second, not the 60 or 5 of the
        # defaults: the server's after its greeting, the reader's for a missing header,
        # and the server's behind the reader, which believed the header from env/'s
        # balancer.
        header = b"PROXY TCP4 192.0.2.7 127.0.0.1 4711 110\r\n"
        started = time.time()
        sockets = []
        for port, send in ((plain, b""), (backend, b""), (backend, header)):
            sockets.append(socket.create_connection((HOST, port), timeout=10))
            sockets[-1].sendall(send)
        received = [self.received_until_closed(sock) for sock in sockets]
        self.assertLess(time.time() - started, 4)
        for sock in sockets:
            sock.close()
        self.assertEqual(received, [GREETING + b"\r\n", b"", GREETING + b"\r\n"])
        self.log.wait_for(self, r"^\[127\.0\.0\.1\] timeout, exiting$")
        self.log.wait_for(self, r"^bad PROXY header from 127\.0\.0\.1: timed out$")
        self.log.wait_for(self, r"^\[192\.0\.2\.7\] timeout, exiting$")

    def test_a_preauthenticated_service_serves_the_maildir_it_names(self):
        """Made as the README says: it starts in the service directory, so it runs as the
        mailbox's owner (setuidgid, or chpst under runit) and names the user and an
        absolute Maildir."""
        import pwd
        owner = pwd.getpwnam("nobody")
        self.mailbox = Mailbox(self.base / "preauth" / "Maildir",
                               owner=(owner.pw_uid, owner.pw_gid))
        self.log.let_write()
        env = self.log.env()
        if RECORDER:
            env["LD_PRELOAD"] = reachable_copy(self.base, RECORDER)
        binary = reachable_copy(self.base, BINARY)
        for supervisor, become in (("daemontools", "setuidgid nobody"),
                                   ("runit", "chpst -u nobody")):
            with self.subTest(supervisor):
                port = free_port()
                supervised(self, self.base, {"pop3-alice": (
                    CONTRIB / "tcpserver" / "run",
                    dict(env, IP=HOST, PORT=str(port),
                         ZODERAZA=f"{become} {binary} -u zodtest -m {self.mailbox.path}"))},
                    supervisor)
                client = poplib.POP3(HOST, port, timeout=CLIENT_TIMEOUT)
                self.assertEqual(client.getwelcome(), report(self.mailbox))
                _, lines, _ = client.retr(2)
                self.assert_delivered([b"".join(line + b"\n" for line in lines)],
                                      [self.mailbox.messages[1]])
                client.quit()
                self.mailbox.committed()
                self.mailbox.assert_disk(self)

    def test_a_thousand_sessions_reach_the_log_under_each_supervisor(self):
        """Far more of tcpsvd's lines than the pipe to the logger holds: a logger that
        does not run or does not drain it stops every session at its greeting."""
        sessions = 1000

        def session(port):
            with socket.create_connection((HOST, port), timeout=CLIENT_TIMEOUT) as sock:
                replies = sock.makefile("rb")
                greeting = replies.readline()
                sock.sendall(b"QUIT\r\n")
                return greeting, replies.readline()

        for supervisor in ("daemontools", "runit"):
            with self.subTest(supervisor):
                port = free_port()
                scan = supervised(self, self.base, {"pop3": (
                    CONTRIB / "tcpserver" / "run",
                    dict(self.log.env(), IP=HOST, PORT=str(port), MAXCONN="20",
                         MAXPERIP="20", ZODERAZA=BINARY))}, supervisor)
                with ThreadPoolExecutor(8) as clients:
                    replies = list(clients.map(lambda _: session(port), range(sessions)))
                self.assertEqual(replies.count((GREETING + b"\r\n", b"+OK\r\n")), sessions)
                current = scan / "pop3" / "log" / "main" / "current"
                stamp = rb"(?m)^@4000[0-9a-f]{20} tcpsvd: info: "
                for line in (rb"pid \d+ from 127\.0\.0\.1$", rb"end \d+ exit 0$"):
                    deadline = time.time() + 10
                    while (len(re.findall(stamp + line, current.read_bytes())) < sessions
                           and time.time() < deadline):
                        time.sleep(0.1)
                    self.assertEqual(len(re.findall(stamp + line, current.read_bytes())),
                                     sessions)


class SocketActivation(Fixture):
    """systemd-socket-activate in inetd mode, as the shipped socket and service units;
    curl logs in with USER and PASS."""

    def test_curl_lists_retrieves_and_deletes(self):
        require("curl")
        port = socket_activate(self, self.base, self.login_mailbox())
        self.curl_session(f"pop3://{NAME}:{PASSWORD.replace(' ', '%20')}@{HOST}:{port}")
        self.log.wait_for(self, r"^connection from 127\.0\.0\.1$", count=2)


class Xinetd(Fixture):
    """xinetd in the foreground with the shipped service file, in a network of its own;
    fetchmail logs in."""

    @classmethod
    def setUpClass(cls):
        private_network()

    def test_fetchmail_keeps_then_deletes(self):
        require("fetchmail")
        port = xinetd(self, self.base, self.login_mailbox())
        self.fetchmail_sessions(port)
        self.log.wait_for(self, r"^\[127\.0\.0\.1\]\[zodtest\] client quit "
                          r"\(0/0 msgs/bytes left, 6/\d+ deleted\)$")
        # An IPv4 service: REMOTE_HOST is a dotted quad, not "::ffff:127.0.0.1".
        self.log.wait_for(self, r"^connection from 127\.0\.0\.1$", count=3)

    def test_a_wrong_option_is_logged(self):
        # xinetd gives the server's standard error the connection, so the client gets the
        # usage error; the log must have it too.
        port = xinetd(self, self.base, self.log.env(), args=["-T", "120"])
        with socket.create_connection((HOST, port), timeout=10) as client:
            client.settimeout(10)
            received = b""
            while chunk := client.recv(4096):
                received += chunk
        self.assertEqual(received, b"zoderaza: invalid option -- 'T'\n"
                                   b"zoderaza: try 'zoderaza -h' for the options\n")
        self.log.wait_for(self, r"^invalid option -- 'T'$")


class PerSourceLimits(Fixture):
    """The shipped limits per client on a host that serves POP3 itself, in network
    namespaces of the test's own: xinetd's per_source, in the shipped service and in the
    IPv6 copy its comment describes, and the shipped nftables rules, which count an IPv6
    client by its /64 where xinetd and the socket unit count each address apart."""

    SERVER, SERVER6 = "10.79.0.1", "fd79::1"
    CROWDED, OTHER = "10.79.0.101", "10.79.0.102"
    SAME_64, OTHER_64 = ["fd79:0:0:1::a", "fd79:0:0:1::b"], "fd79:0:0:2::a"

    @classmethod
    def setUpClass(cls):
        require("ip", "xinetd", "nft")
        if os.geteuid() != 0:
            raise unittest.SkipTest("network namespaces need root")
        cls.network = hosts.Network(
            "pop", cls.SERVER, {"client": [cls.CROWDED, cls.OTHER, *cls.SAME_64, cls.OTHER_64]},
            tag="zl", hub_ipv6=cls.SERVER6)
        cls.addClassCleanup(cls.network.remove)
        cls.network.build()

    def setUp(self):
        super().setUp()
        # Port 110 as shipped, which the firewall's rules name: the namespace is the test's.
        xinetd(self, self.base, self.log.env(), ipv6_bind=self.SERVER6,
               namespace=self.network.command("pop"), port=110)

    def greeted(self, held, source, server):
        """Whether a connection from source is greeted; it stays open until held closes."""
        try:
            connection = held.enter_context(self.network.connect("client", source, server))
            with connection.makefile("rb") as replies:
                return replies.readline() == GREETING + b"\r\n"
        except OSError:  # refused by the firewall, or reset
            return False

    def wait_for_servers_to_end(self):
        """Until the server's side of every closed session has closed as well."""
        deadline = time.time() + 10
        while subprocess.run(self.network.command(
                "pop", "ss", "-Htn", "state", "connected", "exclude", "time-wait",
                "( sport = :110 )"), capture_output=True, text=True, check=True).stdout:
            self.assertLess(time.time(), deadline, "the servers do not end")
            time.sleep(0.05)

    def test_one_address_and_one_ipv6_64_are_limited_to_ten_sessions(self):
        with contextlib.ExitStack() as held:
            # The eleventh from one IPv4 address is closed unread; another is still served.
            ipv4 = [self.greeted(held, self.CROWDED, self.SERVER) for _ in range(11)]
            ipv4.append(self.greeted(held, self.OTHER, self.SERVER))
            # Alone, xinetd counts each IPv6 address apart: two of one /64 get twelve.
            ipv6 = [self.greeted(held, source, self.SERVER6) for source in self.SAME_64 * 6]
        self.assertEqual(ipv4, [True] * 10 + [False, True])
        self.assertEqual(ipv6, [True] * 12)
        # Connections still closing when the rules come would be taken up and counted.
        self.wait_for_servers_to_end()
        rules = CONTRIB / "nftables" / "zoderaza.nft"
        loaded = subprocess.run(self.network.command("pop", "nft", "-f", str(rules)),
                                capture_output=True, text=True)
        self.assertEqual(loaded.returncode, 0, loaded.stderr)
        with contextlib.ExitStack() as held:
            # With the firewall the /64 is one client: the eleventh of it is refused, a
            # client of another /64 is served.
            ipv6 = [self.greeted(held, source, self.SERVER6) for source in self.SAME_64 * 5]
            ipv6 += [self.greeted(held, self.SAME_64[1], self.SERVER6),
                     self.greeted(held, self.OTHER_64, self.SERVER6)]
        self.assertEqual(ipv6, [True] * 10 + [False, True])
        # Sessions that have ended no longer count.
        self.wait_for_servers_to_end()
        with contextlib.ExitStack() as held:
            ipv6 = [self.greeted(held, source, self.SERVER6) for source in self.SAME_64 * 5]
        self.assertEqual(ipv6, [True] * 10)


class FromAddress(poplib.POP3_SSL):
    """poplib over TLS from a loopback address of its own, so the log can tell whether the
    client's address came through."""

    def __init__(self, source, port, cert):
        self.source = source
        super().__init__(HOST, port, timeout=CLIENT_TIMEOUT, context=tls_context(cert))

    def _create_socket(self, timeout):
        plain = socket.create_connection((self.host, self.port), timeout, (self.source, 0))
        return self.context.wrap_socket(plain, server_hostname=self.host)


class Stunnel(Fixture):
    """POP3S: the shipped stunnel service, running as its own user, connecting through its
    door to the service zoderaza-stunnel@.service, which puts zoderaza-proxy -U in front
    of the server: the socket unit zoderaza-stunnel.socket's Unix socket, made by
    systemd-socket-activate with the owner and mode the unit gives it. Beside it port 110
    as the plain socket and service units serve it, for clients on this host. A
    certificate made here; curl, poplib and mpop log in over TLS."""

    def setUp(self):
        super().setUp()
        self.cert, self.key = make_certificate(self.base)
        env = self.login_mailbox()
        self.door = self.base / "stunnel.sock"
        self.start_door(env)
        self.plain_port = self.start_plain(env)
        self.port, self.stunnel = stunnel(self, self.base, self.cert, self.key, self.door)

    def start_door(self, env):
        socket_activate(self, self.base, env, CONTRIB / "systemd" / "zoderaza-stunnel@.service",
                        path=self.door)
        unit = (CONTRIB / "systemd" / "zoderaza-stunnel.socket").read_text()
        user, group, mode = (re.search(rf"(?m)^{setting}=(\S+)$", unit).group(1)
                             for setting in ("SocketUser", "SocketGroup", "SocketMode"))
        shutil.chown(self.door, user, group)
        os.chmod(self.door, int(mode, 8))

    def start_plain(self, env):
        return socket_activate(self, self.base, env)

    def test_stunnel_runs_as_its_own_user(self):
        import pwd
        status = Path(f"/proc/{self.stunnel.pid}/status").read_text()
        uid, gid = (re.search(rf"(?m)^{field}:\t(\d+)\t(\d+)\t", status).groups()
                    for field in ("Uid", "Gid"))
        account = pwd.getpwnam("stunnel4")
        self.assertEqual((uid, gid), ((str(account.pw_uid),) * 2, (str(account.pw_gid),) * 2))

    def test_curl_over_tls(self):
        require("curl")
        self.curl_session(f"pop3s://{NAME}:{PASSWORD.replace(' ', '%20')}@{HOST}:{self.port}",
                          "--cacert", str(self.cert))
        self.log.wait_for(self, r"^connection from 127\.0\.0\.1$")

    def test_poplib_over_tls_logs_the_clients_address(self):
        client = FromAddress("127.0.0.2", self.port, self.cert)
        self.assertEqual(client.getwelcome(), GREETING)
        self.poplib_session(client, log_in=True)
        self.log.wait_for(self, r"^connection from 127\.0\.0\.2$")
        self.log.wait_for(self, r"^\[127\.0\.0\.2\]\[zodtest\] client quit ")

    def test_mpop_over_tls(self):
        self.mpop_sessions(self.port, tls_trust=self.cert)

    def test_pop3_on_this_host_and_pop3s_at_once(self):
        """A client on this host connects to port 110 itself, as webmail or fetchmail would,
        while a POP3S session is open: it is served at once, and each is logged with its own
        address."""
        remote = FromAddress("127.0.0.4", self.port, self.cert)
        self.assertEqual(remote.user(NAME), b"+OK")
        self.assertEqual(remote.pass_(PASSWORD), report(self.mailbox))
        started = time.time()
        local = poplib.POP3(HOST, self.plain_port, timeout=CLIENT_TIMEOUT)
        self.assertEqual(local.getwelcome(), GREETING)
        self.assertLess(time.time() - started, 4)  # no reader waits for a header on 110
        self.assertEqual(local.user(NAME), b"+OK")
        self.assertEqual(local.pass_(PASSWORD), report(self.mailbox))
        local.quit()
        remote.quit()
        self.log.wait_for(self, r"^\[127\.0\.0\.1\]\[zodtest\] client quit ")
        self.log.wait_for(self, r"^\[127\.0\.0\.4\]\[zodtest\] client quit ")
        self.assertFalse([line for line in self.log.lines() if "PROXY header" in line])

    def test_only_root_and_stunnels_group_may_use_the_door(self):
        import grp
        door = os.stat(self.door)
        self.assertEqual((door.st_uid, grp.getgrgid(door.st_gid).gr_name,
                          stat.S_IMODE(door.st_mode)), (0, "stunnel4", 0o660))
        require("setpriv")
        tried = subprocess.run(
            ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
             "/usr/bin/python3", "-c", "import socket, sys\n"
             "socket.socket(socket.AF_UNIX).connect(sys.argv[1])", str(self.door)],
            capture_output=True, text=True)
        self.assertIn("PermissionError", tried.stderr)

    def test_the_plain_service_without_and_with_the_protocol_line(self):
        """The variant the comment describes: no header, the service unit as shipped, and
        every session from stunnel's own address. With the header but without the reader,
        the server says in the log what is missing and ends the session."""
        backend = socket_activate(self, self.base, self.log.env(self.account))
        port, _ = stunnel(self, self.base, self.cert, self.key, backend, proxy=True)
        client = FromAddress("127.0.0.3", port, self.cert)
        self.assertEqual(client.getwelcome(), GREETING)  # sent before the header is read
        with self.assertRaises((poplib.error_proto, OSError)):
            client.user(NAME)
        client.close()
        self.log.wait_for(self, r"^\[127\.0\.0\.1\] PROXY header received: the balancer "
                          r"sends PROXY, so zoderaza-proxy must run in front of zoderaza$")
        port, _ = stunnel(self, self.base, self.cert, self.key, backend, proxy=False)
        client = FromAddress("127.0.0.3", port, self.cert)
        self.assertEqual(client.getwelcome(), GREETING)
        self.assertEqual(client.user(NAME), b"+OK")
        self.assertEqual(client.pass_(PASSWORD), report(self.mailbox))
        client.quit()
        self.log.wait_for(self, r"^\[127\.0\.0\.1\]\[zodtest\] client quit ")
        self.assertFalse([line for line in self.log.lines() if "127.0.0.3" in line])


class StunnelUnixserver(Stunnel):
    """The same with the door that stunnel/unixserver/run makes under daemontools or runit,
    and port 110 served by tcpserver/run."""

    def start_door(self, env):
        require("unixserver")
        # The run script asks NSS for stunnel's group, which the test account's files
        # stand in for.
        import grp
        with open(self.account.files["group"], "a") as groups:
            groups.write(f"stunnel4:x:{grp.getgrnam('stunnel4').gr_gid}:\n")
        start_daemon(self, [str(CONTRIB / "stunnel" / "unixserver" / "run")],
                     self.base / "unixserver.log", r"status: 0/",
                     dict(env, SOCKET=str(self.door), MAXCONN="4", ZODERAZA=BINARY,
                          ZODERAZA_PROXY=PROXY), cwd=self.base)

    def start_plain(self, env):
        return tcpserver_run_script(self, self.base, env)[0]

    # It makes a POP3 service of its own, whatever the door: run once, above.
    test_the_plain_service_without_and_with_the_protocol_line = None


class Preauthenticated(Fixture):
    """tcpserver starting the server with -a, as behind a front end that has checked the
    user: curl, poplib and fetchmail send no USER or PASS."""

    def setUp(self):
        super().setUp()
        env = dict(self.preauth_mailbox(), LOGNAME="zodtest")
        self.port = tcpserver(self, self.base, env, ["-a", "-m", str(self.mailbox.path)],
                              identity=self.PREAUTH_OWNER)

    def test_curl_without_credentials(self):
        require("curl")
        self.curl_session(f"pop3://{HOST}:{self.port}")

    def test_poplib_without_login(self):
        client = poplib.POP3(HOST, self.port, timeout=CLIENT_TIMEOUT)
        self.assertEqual(client.getwelcome(), report(self.mailbox))
        self.poplib_session(client, log_in=False)

    def test_fetchmail_without_login(self):
        self.fetchmail_sessions(self.port, auth="ssh")


class Fail2ban(unittest.TestCase):
    """The shipped filter and jails as fail2ban reads them: the filter bans the address of
    each failed login and of the junk give-up, never another line, in the forms syslog
    files and the journal give the lines; the jails pass fail2ban-client -t as shipped and
    with the file jail enabled where its file exists."""

    # (message, banned): refusals of a client, then what a normal session, the server's own
    # failures, the reader and health checks write.
    LINES = [
        ("[192.0.2.1] user unknown: [nobody]", True),
        ("[192.0.2.2] login incorrect for [zodtest]", True),
        ("[2001:db8::3] login incorrect for [a] user [with] brackets\\x1b[31m]", True),
        ("[192.0.2.4][root] login as uid 0 refused", True),
        ("[192.0.2.8][wheel] login with gid 0 refused", True),
        ("[192.0.2.5][olduser] account expired", True),
        ("[192.0.2.6][olduser] password inactive", True),
        ("[192.0.2.7][zodtest] too many junk commands, giving up", True),
        ("connection from 192.0.2.20", False),
        ("[192.0.2.20][zodtest] logged in", False),
        ("[192.0.2.20][zodtest] client quit (3/1200 msgs/bytes left, 1/300 deleted)", False),
        ("[192.0.2.21] client quit", False),
        ("[192.0.2.22] timeout, exiting", False),
        ("[192.0.2.23] end of line from client", False),
        ("not running as root (effective uid 1000): no login can succeed", False),
        ("pre-authenticated mode refused as root: start it as the mailbox's owner", False),
        ("invalid option -- 'T'", False),
        ("[192.0.2.24][zodtest] cannot read the shadow entry: Permission denied", False),
        ("[192.0.2.25][zodtest] unable to set privileges: Operation not permitted", False),
        ("[192.0.2.26] PROXY header received: the balancer sends PROXY, so zoderaza-proxy "
         "must run in front of zoderaza", False),
        ("connection from 10.0.0.1 (health check)", False),
        ("[10.0.0.1 (health check)] client quit", False),
    ]

    @classmethod
    def setUpClass(cls):
        require("fail2ban-regex", "fail2ban-client")

    def setUp(self):
        self.base = temporary_directory(self)

    def filter_file(self, logtype="file"):
        """The shipped filter where fail2ban keeps filters, beside what it includes."""
        filters = self.base / "filters"
        if not filters.exists():
            filters.mkdir()
            shutil.copy(CONTRIB / "fail2ban" / "filter.d" / "zoderaza.conf", filters)
            (filters / "common.conf").symlink_to("/etc/fail2ban/filter.d/common.conf")
        return f"{filters / 'zoderaza.conf'}[logtype={logtype}]"

    def test_the_filter_bans_failed_logins_in_every_log_format(self):
        now = time.time()
        local = time.localtime(now)
        micro = f"{now % 1:.6f}"[1:]
        offset = time.strftime("%z", local)
        formats = {
            # rsyslog's traditional file format, and journalctl's default (short).
            "traditional": (time.strftime("%b %e %H:%M:%S", local), "file"),
            # rsyslog's default on Debian 12, RFC 3339 with microseconds.
            "rfc3339": (time.strftime("%Y-%m-%dT%H:%M:%S", local) + micro +
                        offset[:3] + ":" + offset[3:], "file"),
            "journal short-iso": (time.strftime("%Y-%m-%dT%H:%M:%S", local) + offset, "file"),
            "journal short-precise": (time.strftime("%b %e %H:%M:%S", local) + micro, "file"),
            # What fail2ban's journal backend makes of an entry for the jail.
            "journal backend": (time.strftime("%Y-%m-%d %H:%M:%S", local), "journal"),
        }
        banned = sorted(re.match(r"^\[([^]]*)\]", line).group(1)
                        for line, ban in self.LINES if ban)
        for name, (stamp, logtype) in formats.items():
            with self.subTest(name):
                log = self.base / f"{name}.log"
                log.write_text("".join(f"{stamp} mail1 zoderaza[{4000 + n}]: {line}\n"
                                       for n, (line, _) in enumerate(self.LINES)))
                summary = subprocess.run(["fail2ban-regex", str(log),
                                          self.filter_file(logtype)],
                                         capture_output=True, text=True, check=True).stdout
                self.assertIn(f"Lines: {len(self.LINES)} lines, 0 ignored, {len(banned)} "
                              f"matched, {len(self.LINES) - len(banned)} missed", summary)
                found = subprocess.run(["fail2ban-regex", "-o", "ip", str(log),
                                        self.filter_file(logtype)],
                                       capture_output=True, text=True, check=True).stdout
                self.assertEqual(sorted(found.split()), banned)

    def configuration(self, jails):
        """fail2ban's own configuration with only the shipped filter and jails, as
        rewritten by jails(text); fail2ban-client's test of it and its dump."""
        config = self.base / "fail2ban"
        shutil.rmtree(config, ignore_errors=True)
        shutil.copytree("/etc/fail2ban", config, symlinks=True)
        for old in (config / "jail.d").iterdir():
            old.unlink()
        shutil.copy(CONTRIB / "fail2ban" / "filter.d" / "zoderaza.conf", config / "filter.d")
        text = (CONTRIB / "fail2ban" / "jail.d" / "zoderaza.conf").read_text()
        (config / "jail.d" / "zoderaza.conf").write_text(jails(text))
        tested = subprocess.run(["fail2ban-client", "-c", str(config), "-t"],
                                capture_output=True, text=True)
        dump = subprocess.run(["fail2ban-client", "-c", str(config), "-d"],
                              capture_output=True, text=True).stdout
        return tested, dump

    def test_the_jails_pass_fail2ban_client_test(self):
        tested, dump = self.configuration(lambda text: text)
        self.assertEqual(tested.returncode, 0, tested.stdout + tested.stderr)
        self.assertIn("['add', 'zoderaza', 'systemd']", dump)
        self.assertIn("['set', 'zoderaza', 'addjournalmatch', 'SYSLOG_IDENTIFIER=zoderaza', "
                      "'_UID=0']", dump)
        self.assertNotIn("zoderaza-mail-log", dump)
        # The file jail instead, where its file exists, and where it does not.
        mail_log = self.base / "mail.log"
        mail_log.write_text("")

        def file_jail(path):
            return lambda text: re.sub(
                r"(?m)^(logpath\s*=\s*).*$", lambda m: m.group(1) + str(path),
                text.replace("enabled      = true", "enabled      = false").replace(
                    "enabled  = false", "enabled  = true"))
        tested, dump = self.configuration(file_jail(mail_log))
        self.assertEqual(tested.returncode, 0, tested.stdout + tested.stderr)
        self.assertIn(f"['set', 'zoderaza-mail-log', 'addlogpath', '{mail_log}', 'head']",
                      dump)
        self.assertNotIn("['add', 'zoderaza',", dump)
        tested, _ = self.configuration(file_jail(self.base / "missing.log"))
        self.assertNotEqual(tested.returncode, 0)
        self.assertIn("Have not found any log file for zoderaza-mail-log jail", tested.stderr)


class JournalJail(unittest.TestCase):
    """The journal jail's filter against a journald of the test's own, in a mount namespace
    that holds its sockets and files (/run and /var/log/journal on tmpfs, /dev/log beside
    /dev's own nodes): the failed logins that root's server writes are matched, the same
    lines from an ordinary user, with logger or by running the server, are not."""

    JOURNALD = "/lib/systemd/systemd-journald"
    # journald in a namespace of its own, which ends with it.
    NAMESPACE = """set -e
mount -t tmpfs tmpfs /run
# journald needs the cgroup tree, which a chroot with /sys bound alone lacks.
[ -e /sys/fs/cgroup/cgroup.controllers ] || mount -t cgroup2 cgroup2 /sys/fs/cgroup
mkdir -p /run/systemd/journal /run/log/journal
if [ -d /var/log/journal ]; then mount -t tmpfs tmpfs /var/log/journal; fi
layers=$(mktemp -d)
mount -t tmpfs tmpfs "$layers"
mkdir "$layers/upper" "$layers/work"
mount -t overlay -o "lowerdir=/dev,upperdir=$layers/upper,workdir=$layers/work" dev /dev
ln -s /run/systemd/journal/dev-log /dev/log
exec "$0"
"""
    ROOTS_CLIENT, LOGGER_CLAIMS, USERS_SERVER_CLAIMS = "198.51.100.23", "192.0.2.66", "192.0.2.67"
    USER = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]

    @classmethod
    def setUpClass(cls):
        require("fail2ban-regex", "logger", "setpriv", "unshare", "nsenter")
        if os.geteuid() != 0:
            raise unittest.SkipTest("a mount namespace and a journald need root")
        if not os.access(cls.JOURNALD, os.X_OK):
            raise unittest.SkipTest(f"{cls.JOURNALD} is not installed (Debian package systemd)")
        # fail2ban's journal backend, in the Python that fail2ban runs in.
        if subprocess.run(["/usr/bin/python3", "-c", "import systemd.journal"],
                          capture_output=True).returncode != 0:
            raise unittest.SkipTest("python3-systemd is not installed (Debian package "
                                    "python3-systemd)")
        cls.base = temporary_directory(ClassCleanups(cls))
        log = cls.base / "journald.log"
        with open(log, "wb") as output:
            # unshare and sh execute what follows: the process is journald's.
            cls.journald = subprocess.Popen(
                ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                 cls.NAMESPACE, cls.JOURNALD], stdin=subprocess.DEVNULL, stdout=output,
                stderr=subprocess.STDOUT, env=dict(os.environ, SYSTEMD_LOG_TARGET="console"))
        cls.addClassCleanup(stop, cls.journald)
        socket_path = Path(f"/proc/{cls.journald.pid}/root/run/systemd/journal/dev-log")
        deadline = time.time() + 10
        while not socket_path.is_socket():
            if cls.journald.poll() is not None or time.time() > deadline:
                raise RuntimeError("journald did not start: " + log.read_text()[-2000:])
            time.sleep(0.05)
        # Entering a mount namespace leaves a chroot: the root of journald's is taken too.
        cls.inside = ["nsenter", f"--target={cls.journald.pid}", "--mount", "--root", "--wd",
                      "--"]

    def failed_logins(self, clients, as_user=()):
        """A failed login to the server for each client address, at once (each is answered
        after a second), the address given as tcpserver gives it."""
        binary = reachable_copy(self.base, BINARY)
        sessions = []
        for client in clients:
            ours, theirs = socket.socketpair()
            with theirs:
                server = subprocess.Popen([*self.inside, *as_user, binary], stdin=theirs,
                                          stdout=theirs, stderr=subprocess.DEVNULL,
                                          env=dict(os.environ, TCPREMOTEIP=client))
            self.addCleanup(stop, server)
            ours.sendall(b"USER nosuch\r\nPASS wrong\r\n")
            sessions.append((ours, server))
        for ours, server in sessions:
            with ours:
                ours.settimeout(CLIENT_TIMEOUT)
                received = b""
                while chunk := ours.recv(4096):
                    received += chunk
            self.assertTrue(received.endswith(b"\r\n-ERR login incorrect\r\n"), received)
            self.assertEqual(server.wait(CLIENT_TIMEOUT), 0)

    def matched(self, *options):
        """The addresses the shipped filter finds in the journal, one per matched line."""
        filters = self.base / "filter.d"
        if not filters.exists():
            filters.mkdir()
            shutil.copy(CONTRIB / "fail2ban" / "filter.d" / "zoderaza.conf", filters)
            (filters / "common.conf").symlink_to("/etc/fail2ban/filter.d/common.conf")
        found = subprocess.run([*self.inside, "fail2ban-regex", "-o", "ip", *options,
                                "systemd-journal", str(filters / "zoderaza.conf")],
                               capture_output=True, text=True, check=True).stdout
        return sorted(found.split())

    def test_only_the_lines_root_wrote_are_matched(self):
        self.failed_logins([self.ROOTS_CLIENT] * 5)
        # An ordinary user writes the line the filter bans on, six times, and runs the
        # server, which then writes its own refusal as that user.
        for _ in range(6):
            subprocess.run([*self.inside, *self.USER, "logger", "-t", "zoderaza", "-p",
                            "mail.info", f"[{self.LOGGER_CLAIMS}] login incorrect for [root]"],
                           check=True)
        self.failed_logins([self.USERS_SERVER_CLAIMS], as_user=self.USER)
        every = sorted([self.LOGGER_CLAIMS] * 6 + [self.USERS_SERVER_CLAIMS] +
                       [self.ROOTS_CLIENT] * 5)
        # All of them are in the journal, and match the filter's expressions: journald
        # stores datagrams as they come, so wait a little for the last.
        deadline = time.time() + 5
        while (anywhere := self.matched("-m", "SYSLOG_IDENTIFIER=zoderaza")) != every:
            if time.time() > deadline:
                self.fail(f"the journal's zoderaza lines match {anywhere}, not {every}")
            time.sleep(0.1)
        # The shipped filter's own journal match keeps root's lines only.
        self.assertEqual(self.matched(), [self.ROOTS_CLIENT] * 5)


class DemoRun:
    """tools/demo.sh with the build's server, its temporary files under tmpdir and its
    output gathered as it comes."""

    def __init__(self, test, tmpdir, *args):
        self.process = subprocess.Popen(
            [str(ROOT / "tools" / "demo.sh"), "--binary", BINARY, *args],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            env=dict(os.environ, TMPDIR=str(tmpdir)))
        test.addCleanup(stop, self.process)  # stopped, not killed, it removes what it made
        self.printed = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.process.stdout:
            with self.changed:
                self.printed.append(line.rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.printed.append(None)  # the end
            self.changed.notify_all()

    def wait_for(self, pattern, seconds=20):
        """The first printed line that matches, waiting for it; None if the demo ended."""
        deadline = time.time() + seconds
        with self.changed:
            while True:
                for line in self.printed:
                    if line is None:
                        return None
                    if re.search(pattern, line):
                        return line
                if not self.changed.wait(max(0.0, deadline - time.time())):
                    raise AssertionError(f"no line {pattern!r} in {self.printed}")

    def stop(self):
        """Stops the demo as Ctrl-C would; everything it printed."""
        self.process.terminate()
        self.process.wait(30)
        self.reader.join(10)
        return "\n".join(line for line in self.printed if line is not None)


class Demo(unittest.TestCase):
    """tools/demo.sh with the build's server: the clients it names log in with the user
    and password it prints, by the very commands it prints, without writing in the
    caller's home; it shows the sessions' log lines as they happen; stopping it removes
    the account, its home and every file it made. Asked for help, it does nothing else;
    on a port in use it says so and leaves nothing behind."""

    def setUp(self):
        require("tcpserver", "curl")
        if os.geteuid() != 0:
            self.skipTest("the demo's account needs root")
        self.base = temporary_directory(self)
        self.tmpdir = self.base / "tmp"  # the demo's TMPDIR, empty again after each run
        self.tmpdir.mkdir()
        self.user = f"zdemo{os.getpid()}"

    def curl_bounded(self):
        """The environment in which curl reads a configuration, outside the home, that
        bounds each of its transfers."""
        config = self.base / "curl"
        if not config.exists():
            config.mkdir()
            (config / ".curlrc").write_text(f"max-time = {CLIENT_TIMEOUT}\n")
        return {"CURL_HOME": str(config)}

    def assert_nothing_left(self, port=None):
        self.assertEqual(subprocess.run(["getent", "passwd", self.user],
                                        capture_output=True).returncode, 2)
        self.assertFalse(Path(f"/home/{self.user}").exists())
        self.assertEqual(list(self.tmpdir.iterdir()), [])
        if port is not None:
            self.assertFalse(connectable(port))

    def test_help_and_bad_arguments_do_nothing(self):
        started = time.time()
        # Without --binary: anything but the usage would install packages and build.
        shown = subprocess.run([str(ROOT / "tools" / "demo.sh"), "--help"], timeout=10,
                               capture_output=True, text=True,
                               env=dict(os.environ, TMPDIR=str(self.tmpdir)))
        self.assertEqual((shown.returncode, shown.stderr), (0, ""))
        self.assertTrue(shown.stdout.startswith("usage: tools/demo.sh [--preauth]"))
        # Each refusal says what was wrong before the usage.
        for args, reason in ((["--bogus"], "unknown option --bogus"),
                             (["--user"], ""),
                             (["port"], "the port must be a number, not port"),
                             (["70000"], "the port must be from 1 to 65535, not 70000"),
                             (["99999"], "the port must be from 1 to 65535, not 99999"),
                             (["0"], "the port must be from 1 to 65535, not 0"),
                             (["123456789012345678901"], "the port must be from 1 to 65535"),
                             (["1110", "extra"], "one port at most, and nothing after it: extra")):
            with self.subTest(args):
                refused = subprocess.run([str(ROOT / "tools" / "demo.sh"), *args],
                                         timeout=10, capture_output=True, text=True,
                                         env=dict(os.environ, TMPDIR=str(self.tmpdir)))
                self.assertEqual(refused.returncode, 2)
                self.assertTrue(refused.stderr.startswith(f"demo: {reason}" if reason
                                                          else "usage: tools/demo.sh"),
                                refused.stderr)
                self.assertIn("usage: tools/demo.sh", refused.stderr)
        self.assertLess(time.time() - started, 5)
        self.assert_nothing_left()

    def test_a_port_in_use_is_refused_leaving_nothing(self):
        # Without --binary the demo would build: a cmake first on the path tells whether
        # it got that far.
        tools = self.base / "bin"
        tools.mkdir()
        (tools / "cmake").write_text(f"#!/bin/sh\ntouch {self.base}/built\nexit 1\n")
        (tools / "cmake").chmod(0o755)
        path = f"{tools}:{os.environ['PATH']}"
        with socket.create_server((HOST, 0)) as taken:
            port = taken.getsockname()[1]
            for args in (["--binary", BINARY, "--user", self.user],
                         ["--binary", BINARY, "--preauth"], ["--user", self.user]):
                with self.subTest(args):
                    refused = subprocess.run(
                        [str(ROOT / "tools" / "demo.sh"), *args, str(port)], timeout=60,
                        capture_output=True, text=True,
                        env=dict(os.environ, TMPDIR=str(self.tmpdir), PATH=path))
                    self.assertEqual(refused.returncode, 1)
                    self.assertIn(f"demo: port {port} on 127.0.0.1 is in use",
                                  refused.stderr)
                    self.assertNotIn("Serving", refused.stdout)
                    self.assertFalse((self.base / "built").exists())
                    self.assert_nothing_left()

    def test_stopped_through_a_pipe_it_cleans_up(self):
        """Ctrl-C on `tools/demo.sh | tee file` ends the reader of the demo's output as
        well: the demo's last messages then meet a closed pipe."""
        for args in (["--user", self.user], ["--preauth"]):
            with self.subTest(args):
                port = free_port()
                printed = self.base / "printed"
                demo = subprocess.Popen(
                    ["sh", "-c", '"$@" | tee "$0"', str(printed),
                     str(ROOT / "tools" / "demo.sh"), "--binary", BINARY, *args, str(port)],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                    start_new_session=True, env=dict(os.environ, TMPDIR=str(self.tmpdir)))
                self.addCleanup(stop, demo)
                shown = lambda: printed.read_text() if printed.exists() else ""
                deadline = time.time() + 30
                while "The server's log, as it happens:" not in shown():
                    self.assertIsNone(demo.poll(), shown())
                    self.assertLess(time.time(), deadline, "the demo did not start")
                    time.sleep(0.1)
                os.killpg(demo.pid, signal.SIGINT)  # what the terminal sends the group
                demo.wait(30)
                self.assert_nothing_left(port)

    def test_printed_examples_work_and_the_demo_cleans_up(self):
        require("fetchmail", "mutt", "script")
        port = free_port()
        demo = DemoRun(self, self.tmpdir, "--user", self.user, str(port))
        demo.wait_for(r"^The server's log, as it happens:$")
        self.assertEqual(demo.wait_for(r"^  user: "), f"  user:     {self.user}")
        examples = {}
        for line in demo.printed:
            if line and line.startswith("  ") and line.split()[0] in ("curl", "printf",
                                                                       "mutt"):
                examples.setdefault(line.split()[0], []).append(line.split("#")[0].strip())
        # The clients run as a newcomer would, from a home that has nothing yet, each
        # bounded as in the other tests.
        home = self.base / "home"
        home.mkdir()
        run = lambda command, **kw: subprocess.run(
            ["sh", "-c", command], capture_output=True, text=True, timeout=2 * CLIENT_TIMEOUT,
            env=dict(os.environ, HOME=str(home), TERM="xterm", **self.curl_bounded()), **kw)

        listing, message = (run(command) for command in examples["curl"])
        self.assertEqual(len(listing.stdout.splitlines()), 3, listing.stderr)
        self.assertIn("Subject: Welcome\n", message.stdout)
        # The sessions' lines, as the demo shows them while it runs.
        stamp = r"^\w{3} [ \d]\d \d\d:\d\d:\d\d zoderaza\[\d+\]: "
        demo.wait_for(stamp + r"connection from 127\.0\.0\.1$")
        demo.wait_for(stamp + rf"\[127\.0\.0\.1\]\[{self.user}\] client quit "
                      r"\(3/\d+ msgs/bytes left, 0/0 deleted\)$")
        fetched = run(examples["printf"][0].replace(
            "fetchmail ", f"fetchmail --timeout {CLIENT_TIMEOUT} ", 1))
        self.assertEqual(fetched.returncode, 0, fetched.stderr)
        for subject in ("Welcome", "Meeting notes", "A line that starts with a dot"):
            self.assertIn(f"Subject: {subject}\n", fetched.stdout)
        self.assertIn("\n.This line begins with a dot.\n", fetched.stdout)
        # mutt reads the mailbox in a terminal, then quits at once, asking nothing.
        mutt = examples["mutt"][0].replace("mutt ", "mutt -n -F /dev/null -e 'push q' ", 1)
        shown = run(f"script -qec {shlex.quote(mutt)} /dev/null")
        self.assertIn("Msgs:3", shown.stdout, shown.stdout[-2000:])
        self.assertNotIn("does not exist", shown.stdout)
        self.assertEqual(list(home.iterdir()), [])  # no ~/Mail, no ~/.fetchids

        printed = demo.stop()
        self.assertIn(f"demo: removed the account {self.user}", printed)
        self.assert_nothing_left(port)

    def test_preauth_serves_a_tree_that_it_removes(self):
        port = free_port()
        demo = DemoRun(self, self.tmpdir, "--preauth", str(port))
        demo.wait_for(r"^The server's log, as it happens:$")
        tree = re.search(r"^Serving (\S+) pre-authenticated",
                         demo.wait_for(r"^Serving ")).group(1)
        commands = [line.split("#")[0].strip() for line in demo.printed
                    if line and line.startswith("  curl ")]
        listing = subprocess.run(["sh", "-c", commands[0]], capture_output=True, text=True,
                                 timeout=2 * CLIENT_TIMEOUT,
                                 env=dict(os.environ, **self.curl_bounded()))
        self.assertEqual(len(listing.stdout.splitlines()), 3, listing.stderr)
        demo.wait_for(r"zoderaza\[\d+\]: \[127\.0\.0\.1\]\[[^]]+\] client quit ")
        printed = demo.stop()
        self.assertIn(f"demo: removed {tree}", printed)
        self.assertFalse(Path(tree).exists())
        self.assert_nothing_left(port)


if __name__ == "__main__":
    run_tests()
