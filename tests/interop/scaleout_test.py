"""Several hosts behind HAProxy, simulated in network namespaces that the test makes: the
balancer, two backends running the shipped tcpserver run script with zoderaza-proxy in
front of the server, a third misconfigured one that runs the server without it, and
clients with addresses of their own. The backends serve one Maildir tree, standing in for
shared storage. Nothing leaves the machine.

Skips (status 77) only where network namespaces cannot be made."""

import contextlib
import os
import poplib
import re
import shutil
import socket
import ssl
import subprocess
import sys
import time
import unittest
import warnings
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import hosts  # noqa: E402
from support import (BINARY, CONTRIB, Account, ClassCleanups, ServerLog,  # noqa: E402
                     crypt_hash, interleave_two_sessions, make_certificate, require,
                     run_tests, start_daemon, stop, temporary_directory)

PROXY = os.environ.get("ZODERAZA_PROXY_BINARY",
                       str(Path(BINARY).resolve().parent / "zoderaza-proxy"))
NAME, PASSWORD = Account.NAME, Account.PASSWORD
NET = "10.77.0."
BALANCER = NET + "1"
BACKENDS = {"pop1": NET + "11", "pop2": NET + "12"}
# A backend in the balancer's list whose super-server starts the server without the reader.
BARE, BARE_ADDRESS = "bare", NET + "13"
CLIENTS = [NET + str(n) for n in range(101, 131)]  # each test its own addresses
# The balancer's IPv6 address, two clients' addresses in one /64 and one in another /64.
BALANCER6 = "fd77::1"
SAME_64 = ["fd77:0:0:1::a", "fd77:0:0:1::b"]
OTHER_64 = "fd77:0:0:2::a"


class Network(hosts.Network):
    """The balancer's namespace holds the bridge; the clients share one namespace, each
    backend has its own."""

    def __init__(self):
        super().__init__("lb", BALANCER, {"client": CLIENTS + SAME_64 + [OTHER_64],
                                          BARE: [BARE_ADDRESS],
                                          **{role: [a] for role, a in BACKENDS.items()}},
                         hub_ipv6=BALANCER6)

    def connect(self, source, address, port=110, timeout=10):
        return super().connect("client", source, address, port, timeout)


class Client(poplib.POP3):
    """poplib from the client namespace with a source address of its own."""

    def __init__(self, network, source, address=BALANCER):
        self.network, self.source = network, source
        super().__init__(address, 110, timeout=10)

    def _create_socket(self, timeout):
        return self.network.connect(self.source, self.host, self.port, timeout)


def tls_context(certificate):
    """A client's TLS context that verifies the balancer's certificate."""
    context = ssl.create_default_context(cafile=str(certificate))
    context.check_hostname = False  # the test's certificate names 127.0.0.1
    return context


class TlsClient(poplib.POP3_SSL):
    """The same over TLS to the balancer's POP3S frontend, verifying its certificate."""

    def __init__(self, network, source, certificate):
        self.network, self.source = network, source
        super().__init__(BALANCER, 995, context=tls_context(certificate), timeout=10)

    def _create_socket(self, timeout):
        plain = self.network.connect(self.source, self.host, self.port, timeout)
        return self.context.wrap_socket(plain, server_hostname=self.host)


class ScaleOut(unittest.TestCase):
    # The backends with the reader serve; the one without it the checks take out.
    SERVING = {"pop1": "UP", "pop2": "UP", BARE: "DOWN"}

    @classmethod
    def setUpClass(cls):
        require("tcpserver", "haproxy")
        if os.geteuid() != 0:
            raise unittest.SkipTest("network namespaces need root")
        cls.base = Path(temporary_directory(ClassCleanups(cls), "scaleout"))
        cls.network = Network()
        cls.addClassCleanup(cls.network.remove)
        cls.network.build()
        cls.account = Account(cls.base)
        # An account of uid 0, whose logins the server refuses.
        with open(cls.account.files["passwd"], "a") as passwd:
            passwd.write(f"toor:x:0:0:root again:{cls.base}:/bin/sh\n")
        with open(cls.account.files["shadow"], "a") as shadow:
            shadow.write(f"toor:{crypt_hash(PASSWORD)}:19000:0:99999:7:::\n")
        cls.maildir = cls.account.home / "Maildir"
        for sub in ("new", "cur", "tmp"):
            (cls.maildir / sub).mkdir(parents=True)
        cls.chown_tree()
        cls.logs = {}
        cls.servers = {}
        for role in BACKENDS:
            cls.start_backend(role)
        cls.start_bare_backend()
        cls.start_balancer()

    @classmethod
    def chown_tree(cls):
        for top, dirs, files in os.walk(cls.account.home):
            for name in [top] + [os.path.join(top, n) for n in dirs + files]:
                os.chown(name, cls.account.uid, cls.account.gid)

    @classmethod
    def start_backend(cls, role):
        """The shipped run script in the backend's namespace, trusting the balancer."""
        directory = cls.base / role
        directory.mkdir(exist_ok=True)
        log = cls.logs.setdefault(role, ServerLog(directory))
        env = dict(log.env(cls.account), IP="0.0.0.0", PORT="110", BALANCERS=BALANCER,
                   ZODERAZA=BINARY, ZODERAZA_PROXY=PROXY)
        cls.servers[role] = start_daemon(
            ClassCleanups(cls), cls.network.command(role, str(CONTRIB / "haproxy" /
                                                            "tcpserver" / "run")),
            directory / "tcpserver.log", r"status: 0/", env)

    @classmethod
    def start_bare_backend(cls):
        """tcpserver starting the server itself, as on a backend set up without the reader."""
        directory = cls.base / BARE
        directory.mkdir()
        cls.logs[BARE] = ServerLog(directory)
        start_daemon(ClassCleanups(cls),
                     cls.network.command(BARE, "tcpserver", "-v", "-R", "-H", "-l", "0",
                                         "0.0.0.0", "110", BINARY),
                     directory / "tcpserver.log", r"status: 0/", cls.logs[BARE].env(cls.account))

    @classmethod
    def start_balancer(cls):
        """The shipped configuration, with the test's addresses and certificate, the bare
        backend added, quicker checks, a stats socket to read the checks' verdicts, in the
        foreground."""
        text = (CONTRIB / "haproxy" / "haproxy.cfg").read_text()
        cert, key = make_certificate(cls.base)
        pem = cls.base / "pop3.pem"
        pem.write_bytes(cert.read_bytes() + key.read_bytes())
        cls.stats = cls.base / "haproxy.sock"
        text = re.sub(r"(?m)^\s*(log /dev/log.*|user .*|group .*|daemon)$", "", text)
        text = re.sub(r"(?m)^global\n", f"global\n    stats socket {cls.stats} level admin\n",
                      text)
        text = text.replace("bind :110", f"bind {BALANCER}:110")
        text = text.replace("bind [::]:110", f"bind [{BALANCER6}]:110")
        for wildcard, address in ((":995", f"{BALANCER}:995"), ("[::]:995", f"[{BALANCER6}]:995")):
            text = re.sub(rf"bind {re.escape(wildcard)} (.*)ssl crt \S+",
                          rf"bind {address} \1ssl crt {pem}", text)
        text = re.sub(r"\b(inter|fastinter|downinter) \d+s\b", r"\1 300ms", text)
        for role, address in BACKENDS.items():
            text = re.sub(rf"(?m)^(\s*server {role}) \S+", rf"\1 {address}:110", text)
        text = re.sub(r"(?m)^(\s*server pop2 .*)$", rf"\1\n    server {BARE} {BARE_ADDRESS}:110",
                      text)
        config = cls.base / "haproxy.cfg"
        config.write_text(text)
        cls.balancer = start_daemon(
            ClassCleanups(cls), cls.network.command("lb", "haproxy", "-db", "-f", str(config)),
            cls.base / "haproxy.log", lambda: cls.stats.exists())
        cls.wait_for_states(cls.SERVING)

    @classmethod
    def balancer_command(cls, command):
        """A command on the balancer's stats socket; its reply."""
        with socket.socket(socket.AF_UNIX) as stats:
            stats.connect(str(cls.stats))
            stats.sendall(command.encode() + b"\n")
            reply = b""
            while chunk := stats.recv(65536):
                reply += chunk
        return reply.decode()

    @classmethod
    def server_states(cls):
        states = {}
        for line in cls.balancer_command("show stat").splitlines():
            fields = line.split(",")
            if len(fields) > 17 and fields[0] == "pop3_backends" and fields[1] != "BACKEND":
                states[fields[1]] = fields[17].split()[0]
        return states

    @classmethod
    def wait_for_states(cls, wanted, seconds=15):
        deadline = time.time() + seconds
        while (states := cls.server_states()) != wanted:
            if time.time() > deadline:
                log = (cls.base / "haproxy.log").read_text(errors="replace")[-1500:]
                raise AssertionError(f"backends {states}, not {wanted}: {log}")
            time.sleep(0.1)

    def backend_lines(self, role, pattern=""):
        return [line for line in self.logs[role].lines() if re.search(pattern, line)]

    def wait_for_line(self, role, pattern, count=1):
        deadline = time.time() + 5
        while len(found := self.backend_lines(role, pattern)) < count:
            if time.time() > deadline:
                self.fail(f"no {count} lines {pattern!r} on {role}: "
                          f"{self.backend_lines(role)}")
            time.sleep(0.05)
        return found

    def log_in(self, source):
        client = Client(self.network, source)
        self.assertTrue(client.getwelcome().startswith(b"+OK"))
        self.assertEqual(client.user(NAME), b"+OK")
        self.assertTrue(client.pass_(PASSWORD).startswith(b"+OK maildir: "))
        return client

    def deliver(self, count, tag):
        """count new messages, each told apart by its content."""
        contents = []
        for number in range(count):
            content = f"Subject: {tag} {number}\n\n{tag} body {number}\n".encode()
            path = self.maildir / "new" / f"{1800000000 + number}.M{number}P1.{tag}"
            path.write_bytes(content)
            os.utime(path, (1800000000 + number, 1800000000 + number))
            os.chown(path, self.account.uid, self.account.gid)
            contents.append(content)
        return contents

    def mailbox_contents(self):
        return sorted((self.maildir / sub / name).read_bytes()
                      for sub in ("new", "cur") for name in os.listdir(self.maildir / sub))

    def test_logins_reach_both_backends_with_the_clients_addresses(self):
        sources = CLIENTS[0:4]
        # Sessions held open together: least-connections spreads them over both backends.
        clients = [self.log_in(source) for source in sources]
        for client in clients:
            client.quit()
        served = {role: set() for role in BACKENDS}
        for source in sources:
            for role in BACKENDS:
                if self.backend_lines(role, rf"^connection from {re.escape(source)}$"):
                    served[role].add(source)
        self.assertTrue(all(served.values()), served)
        self.assertEqual(set().union(*served.values()), set(sources))
        for role in BACKENDS:
            self.assertFalse(self.backend_lines(role, rf"^\[{BALANCER}\]\[{NAME}\]"))
        # TLS ends at the balancer; the backend still sees the client.
        tls = TlsClient(self.network, CLIENTS[4], self.base / "cert.pem")
        self.assertEqual(tls.user(NAME), b"+OK")
        self.assertTrue(tls.pass_(PASSWORD).startswith(b"+OK maildir: "))
        tls.quit()
        self.assertTrue(any(self.backend_lines(role, rf"^connection from {CLIENTS[4]}$")
                            for role in BACKENDS))

    def test_a_clients_own_proxy_line_is_not_believed(self):
        source = CLIENTS[5]
        with self.network.connect(source, BACKENDS["pop1"]) as direct:
            reader = direct.makefile("rb")
            self.assertTrue(reader.readline().startswith(b"+OK"))
            direct.sendall(b"PROXY TCP4 192.0.2.66 10.77.0.11 4711 110\r\n")
            # The server takes a PROXY line for a misconfigured balancer: no reply.
            self.assertEqual(reader.readline(), b"")
        self.wait_for_line("pop1", rf"^connection from {source}$")
        self.wait_for_line("pop1", rf"^\[{source}\] PROXY header received: ")
        self.assertFalse(self.backend_lines("pop1", r"192\.0\.2\.66"))

    def test_concurrent_sessions_on_one_mailbox_lose_and_duplicate_nothing(self):
        contents = self.deliver(12, "shared")
        self.addCleanup(self.empty_mailbox)
        sources = CLIENTS[15:17]
        first, second = (self.log_in(source) for source in sources)
        served = [[role for role in BACKENDS
                   if self.backend_lines(role, rf"^connection from {source}$")]
                  for source in sources]
        self.assertEqual(sorted(served), [["pop1"], ["pop2"]])
        interleave_two_sessions(self, first, second, contents)
        self.assertEqual(self.mailbox_contents(), sorted(contents[6:]))

    def empty_mailbox(self):
        for sub in ("new", "cur"):
            for name in os.listdir(self.maildir / sub):
                os.unlink(self.maildir / sub / name)

    def test_fail2ban_bans_the_clients_of_failed_logins_only(self):
        require("fail2ban-regex")
        unknown, wrong, root, junk, fine = CLIENTS[10:15]
        for source, name, password in ((unknown, "nobody", "x"), (wrong, NAME, "wrong"),
                                       (root, "toor", PASSWORD)):
            client = Client(self.network, source)
            client.user(name)
            with self.assertRaises(poplib.error_proto):
                client.pass_(password)
            client.close()
        client = Client(self.network, junk)
        replies = []
        for _ in range(60):
            client._putcmd("XYZZY")
            replies.append(client._getline()[0])
            if b"too many junk" in replies[-1]:
                break
        self.assertEqual(replies[-1], b"-ERR too many junk received")
        client.close()
        self.log_in(fine).quit()
        for source in (unknown, wrong, root, junk, fine):
            self.assertTrue(any(self.backend_lines(role, rf"^connection from {source}$")
                                for role in BACKENDS))
        # The lines as syslog writes them into mail.log, from both backends.
        stamp = time.strftime("%b %e %H:%M:%S")
        lines = []
        for role in BACKENDS:
            self.wait_for_line(role, r"")
            for line in self.backend_lines(role):
                ident = "zoderaza-proxy" if line.startswith("bad PROXY header") else "zoderaza"
                lines.append(f"{stamp} {role} {ident}[{1000 + len(lines)}]: {line}\n")
        mail_log = self.base / "mail.log"
        mail_log.write_text("".join(lines))
        # The filter where fail2ban keeps filters, beside the common definitions it includes.
        filters = self.base / "fail2ban" / "filter.d"
        filters.mkdir(parents=True)
        shutil.copy(CONTRIB / "fail2ban" / "filter.d" / "zoderaza.conf", filters)
        (filters / "common.conf").symlink_to("/etc/fail2ban/filter.d/common.conf")
        filter_file = str(filters / "zoderaza.conf")
        summary = subprocess.run(["fail2ban-regex", str(mail_log), filter_file],
                                 capture_output=True, text=True, check=True).stdout
        counts = re.search(r"Lines: (\d+) lines, 0 ignored, (\d+) matched, (\d+) missed",
                           summary)
        self.assertIsNotNone(counts, summary)
        self.assertEqual(counts.groups(), (str(len(lines)), "4", str(len(lines) - 4)))
        banned = subprocess.run(["fail2ban-regex", "-o", "ip", str(mail_log), filter_file],
                                capture_output=True, text=True, check=True).stdout.split()
        self.assertEqual(sorted(banned), sorted([unknown, wrong, root, junk]))

    def test_a_backend_without_the_reader_is_taken_out_by_the_checks(self):
        # The server takes the check's header for a misconfiguration, says so and does not
        # answer QUIT; no client is ever sent there.
        for source in CLIENTS[17:20]:
            self.log_in(source).quit()
            self.assertTrue(any(self.backend_lines(role, rf"^connection from {source}$")
                                for role in BACKENDS))
        self.assertEqual(self.server_states()[BARE], "DOWN")
        misconfigured = (f"[{BALANCER}] PROXY header received: the balancer sends PROXY, so "
                         "zoderaza-proxy must run in front of zoderaza")
        lines = self.wait_for_line(BARE, "^" + re.escape(misconfigured) + "$")
        for line in self.backend_lines(BARE):
            self.assertIn(line, (f"connection from {BALANCER}", misconfigured))

    def greeted(self, held, source, port=110, balancer=BALANCER):
        """Whether a connection from source to the balancer's port (POP3S on 995) is
        greeted; it stays open until held closes."""
        # A reset within wrap_socket leaves the SSLSocket it was making to the collector,
        # which warns as it closes it.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ResourceWarning)
            try:
                connection = held.enter_context(self.network.connect(source, balancer, port))
                if port == 995:
                    connection = held.enter_context(
                        tls_context(self.base / "cert.pem").wrap_socket(connection))
                with connection.makefile("rb") as replies:
                    return replies.readline().startswith(b"+OK")
            except OSError:
                return False

    def test_the_balancer_limits_sessions_per_client_address(self):
        crowded, first, second = CLIENTS[20:23]
        with contextlib.ExitStack() as held:
            greeted = [self.greeted(held, crowded) for _ in range(10)]
            # The eleventh, plain or over TLS, is closed before a backend is chosen.
            greeted += [self.greeted(held, crowded), self.greeted(held, crowded, 995)]
        self.assertEqual(greeted, [True] * 10 + [False] * 2)
        self.assertEqual(sum(len(self.backend_lines(role, rf"^connection from {crowded}$"))
                             for role in BACKENDS), 10)
        # Ten from each of two addresses of one /24 at once, on one backend: an IPv4 client
        # counts by its own address, and more than ten sessions from the balancer's one
        # address reach the backend, all served.
        self.balancer_command("disable server pop3_backends/pop2")
        try:
            clients = [self.log_in(source) for source in (first, second) * 10]
            for client in clients:
                client.quit()
        finally:
            self.balancer_command("enable server pop3_backends/pop2")
            self.wait_for_states(self.SERVING)
        for source in (first, second):
            self.assertEqual(len(self.backend_lines("pop1", rf"^connection from {source}$")), 10)

    def test_the_balancer_counts_an_ipv6_client_by_its_64(self):
        # Five from each of two addresses of one /64: the eleventh from either, plain or
        # over TLS, is refused; a client of another /64 is still served.
        with contextlib.ExitStack() as held:
            greeted = [self.greeted(held, source, balancer=BALANCER6) for source in SAME_64 * 5]
            greeted += [self.greeted(held, SAME_64[0], balancer=BALANCER6),
                        self.greeted(held, SAME_64[1], 995, BALANCER6),
                        self.greeted(held, OTHER_64, balancer=BALANCER6)]
        self.assertEqual(greeted, [True] * 10 + [False] * 2 + [True])
        # The backends log each client by its own address, from the balancer's header.
        for source, count in ((SAME_64[0], 5), (SAME_64[1], 5), (OTHER_64, 1)):
            self.assertEqual(sum(len(self.backend_lines(role, rf"^connection from {source}$"))
                                 for role in BACKENDS), count)

    def test_zz_a_stopped_backend_is_taken_out_by_the_checks(self):
        # A session on pop2 goes on while pop2's super-server stops under it.
        held = Client(self.network, CLIENTS[6])
        first = self.log_in(CLIENTS[7])
        on_pop2 = [c for c, s in ((held, CLIENTS[6]), (first, CLIENTS[7]))
                   if self.backend_lines("pop2", rf"^connection from {s}$")]
        self.assertEqual(len(on_pop2), 1)
        stop(self.servers["pop2"])
        self.wait_for_states({**self.SERVING, "pop2": "DOWN"})
        for source in CLIENTS[8:10]:
            self.log_in(source).quit()
            self.wait_for_line("pop1", rf"^connection from {source}$")
        for client in (held, first):
            client.quit()
        self.start_backend("pop2")
        self.wait_for_states(self.SERVING)
        # The checks are the balancer's own sessions, greeted and QUIT, and every line of
        # them says it is a check.
        check = f"{BALANCER} (health check)"
        for role in BACKENDS:
            from_balancer = self.backend_lines(role, re.escape(BALANCER) + r"(?!\d)")
            self.assertTrue(from_balancer)
            for line in from_balancer:
                self.assertIn(line, (f"connection from {check}", f"[{check}] client quit"))
            self.assertFalse(self.backend_lines(role, r"bad PROXY header"))


if __name__ == "__main__":
    run_tests()
