"""Fixtures for the interoperability tests: a Maildir of awkward messages with a model of
what a session must leave on disk, a test account served by nss_wrapper with a real
crypt(3) hash, and the super-servers from Debian that start the real binary on loopback."""

import contextlib
import ctypes
import os
import re
import secrets
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
# The configurations of contrib/ as cmake --install makes them (the build's tests stage one).
CONTRIB = Path(os.environ.get("ZODERAZA_EXAMPLES",
                              ROOT / "build" / "tests" / "stagedinstall_usr_local" / "usr" /
                              "local" / "share" / "doc" / "zoderaza" / "examples"))
BINARY = os.environ.get("ZODERAZA_BINARY", str(ROOT / "build" / "zoderaza"))
PROXY = os.environ.get("ZODERAZA_PROXY_BINARY",
                       str(Path(BINARY).resolve().parent / "zoderaza-proxy"))
RECORDER = os.environ.get("ZODERAZA_RECORDER", "")
# The version text the build gave the server, which its greeting names; run by hand,
# the binary's own -V says it.
VERSION = os.environ.get("ZODERAZA_VERSION") or subprocess.run(
    [BINARY, "-V"], capture_output=True, text=True,
    check=False).stdout.partition("Maildir POP3 daemon ")[2].partition("\n")[0]
GREETING = f"+OK {VERSION} ready".encode()
HOST = "127.0.0.1"
# How long a real client here waits for the server, in seconds; a run of a client program
# gets twice that in all, since not every client keeps its own time-out on every read. A
# whole session takes milliseconds, so a reply cut short or left unended fails a test in
# seconds rather than after a client's own default of minutes.
CLIENT_TIMEOUT = 5

# What each program is called and the Debian package that brings it.
PROGRAMS = {
    "tcpserver": "ucspi-tcp",
    "tcpsvd": "ipsvd",
    "systemd-socket-activate": "systemd",
    "xinetd": "xinetd",
    "stunnel4": "stunnel4",
    "openssl": "openssl",
    "curl": "curl",
    "fetchmail": "fetchmail",
    "mpop": "mpop",
    "ip": "iproute2",
    "multilog": "daemontools",
    "svscan": "daemontools",
    "runsvdir": "runit",
    "runsv": "runit",
    "sv": "runit",
    "chpst": "runit",
    "svlogd": "runit",
    "mkdir": "coreutils",
    "mutt": "mutt",
    "script": "bsdutils",
    "haproxy": "haproxy",
    "fail2ban-regex": "fail2ban",
    "fail2ban-client": "fail2ban",
    "glusterd": "glusterfs-server",
    "glusterfs": "glusterfs-client",
    "strace": "strace",
    "nsenter": "util-linux",
    "unshare": "util-linux",
    "nft": "nftables",
    "logger": "bsdutils",
    "setpriv": "util-linux",
    "unixserver": "ucspi-unix",
}


def require(*programs):
    """Skips the test, naming the package, when a program is not installed."""
    for program in programs:
        if shutil.which(program) is None:
            raise unittest.SkipTest(
                f"{program} is not installed (Debian package {PROGRAMS[program]})")


# --- The mailbox -------------------------------------------------------------------------

def big_message():
    """About 5 MB with CR LF line ends, dotted lines and lines of the RFC 5322 maximum."""
    lines = [b"From: bulk@example.org", b"To: zodtest@example.org",
             b"Subject: five megabytes", b""]
    size = 0
    number = 0
    while size < 5 * 1024 * 1024:
        if number % 97 == 0:
            line = b"." * (1 + number % 3) + b" dotted line %d" % number
        elif number % 1009 == 0:
            line = bytes(range(0x21, 0x7f)) * 10 + b"x" * 58  # 998 characters
        else:
            line = b"line %07d of the big message, with some text to fill it" % number
        lines.append(line)
        size += len(line) + 2
        number += 1
    return b"\r\n".join(lines) + b"\r\n"


def fixture_messages():
    """(directory, name, content) oldest first: the order the server numbers them in."""
    eight_bit = (b"From: latin@example.org\nSubject: =?utf-8?q?gr=C3=BC=C3=9Fe?=\n\n" +
                 bytes(range(0x80, 0x100)) + b"\n" + "grüße, ½ €\n".encode() +
                 b"\x01\x07\x1b\t\x7f controls\n")
    return [
        ("new", "1700000001.M1P100.fixture", b""),
        ("new", "1700000002.M2P100.fixture",
         b"From: dots@example.org\nSubject: dots\n\n.\n..\n.leading dot\nmid . dot\n"
         b"...\n.\n"),
        ("cur", "1700000003.M3P100.fixture:2,S",
         b"From: crlf@example.org\r\nSubject: crlf\r\n\r\nfirst line\r\n.dot line\r\n"
         b"\r\nlast line\r\n"),
        ("new", "1700000004.M4P100.fixture",
         b"From: open@example.org\nSubject: no line end\n\nfirst\nthe last line has no end"),
        ("new", "1700000005.M5P100.fixture", eight_bit),
        ("new", "1700000006.M6P100.fixture", big_message()),
    ]


_BASE_MTIME = 1700000000


def as_received(content):
    """What a client must get: the server drops CR and ends the last line."""
    text = content.replace(b"\r", b"")
    if text and not text.endswith(b"\n"):
        text += b"\n"
    return text


def unix_lines(data):
    """A client's own line-end conversion, undone: CR LF becomes LF."""
    return data.replace(b"\r\n", b"\n")


def top_of(content, body_lines):
    """What TOP n body_lines must give, as received."""
    lines = as_received(content).split(b"\n")[:-1]
    try:
        end = lines.index(b"") + 1 + body_lines
    except ValueError:
        end = len(lines)
    return b"".join(line + b"\n" for line in lines[:end])


class Message:
    def __init__(self, directory, name, content, mtime):
        self.directory = directory
        self.name = name
        self.content = content
        self.mtime = mtime

    @property
    def uid(self):
        colon = self.name.find(":", 1)
        return self.name if colon < 0 else self.name[:colon]

    @property
    def path(self):
        return f"{self.directory}/{self.name}"


class Mailbox:
    """A Maildir on disk and the model of what it must hold after each session."""

    def __init__(self, path, owner=None):
        self.path = Path(path)
        for sub in ("new", "cur", "tmp"):
            (self.path / sub).mkdir(parents=True, exist_ok=True)
        self.messages = []
        for i, (directory, name, content) in enumerate(fixture_messages()):
            message = Message(directory, name, content, _BASE_MTIME + 10 * (i + 1))
            self._write(message.path, content, message.mtime)
            self.messages.append(message)
        # Left over by deliveries: the stale one goes at the first opening, the fresh stays.
        now = time.time()
        self._write("tmp/1699000000.M9P9.stale", b"half", now - 40 * 3600, now - 40 * 3600)
        self._write("tmp/1799000000.M9P9.fresh", b"in delivery")
        self.tmp = {"tmp/1799000000.M9P9.fresh": b"in delivery",
                    "tmp/1699000000.M9P9.stale": b"half"}
        if owner is not None:
            for top, dirs, files in os.walk(self.path):
                for name in [top] + [os.path.join(top, n) for n in dirs + files]:
                    os.chown(name, *owner)

    def _write(self, relative, content, mtime=None, atime=None):
        full = self.path / relative
        full.write_bytes(content)
        if mtime is not None:
            os.utime(full, (atime if atime is not None else time.time(), mtime))

    def number(self, message):
        return self.messages.index(message) + 1

    def opened(self):
        """Updates the model for a session that opened the mailbox: stale tmp/ files go."""
        self.tmp.pop("tmp/1699000000.M9P9.stale", None)

    def committed(self, deleted=()):
        """Updates the model for a session that ended with QUIT after DELE of those numbers."""
        self.opened()
        gone = {self.messages[n - 1].name for n in deleted}
        kept = []
        for message in self.messages:
            if message.name in gone:
                continue
            if message.directory == "new":
                message.directory = "cur"
                if message.name.find(":", 1) < 0:
                    message.name += ":2"
            kept.append(message)
        self.messages = kept

    def expected_tree(self):
        tree = {m.path: m.content for m in self.messages}
        tree.update(self.tmp)
        return tree

    def tree(self):
        found = {}
        for sub in ("new", "cur", "tmp"):
            for entry in sorted((self.path / sub).iterdir()):
                found[f"{sub}/{entry.name}"] = entry.read_bytes()
        return found

    def assert_disk(self, test):
        """The Maildir holds exactly what the model says, contents and times included. The
        server commits before its QUIT reply, but a client may not wait for that reply."""
        expected = self.expected_tree()
        deadline = time.time() + 5
        while self.tree() != expected and time.time() < deadline:
            time.sleep(0.05)
        found = self.tree()
        test.assertEqual(sorted(found), sorted(expected))
        for path, content in expected.items():
            test.assertTrue(found[path] == content, f"{path} changed on disk")
        for message in self.messages:
            test.assertEqual(os.stat(self.path / message.path).st_mtime, message.mtime)


# --- The test account --------------------------------------------------------------------

def crypt_hash(password):
    """A SHA-512 crypt(3) hash made by the system's libcrypt."""
    libcrypt = ctypes.CDLL("libcrypt.so.1")
    libcrypt.crypt.restype = ctypes.c_char_p
    libcrypt.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    salt = "$6$" + secrets.token_hex(8) + "$"
    result = libcrypt.crypt(password.encode(), salt.encode())
    if not result or not result.startswith(b"$6$"):
        raise RuntimeError("crypt(3) gave no SHA-512 hash")
    return result.decode()


class Account:
    """An account that exists only for processes that preload nss_wrapper: passwd, group
    and shadow files of its own, so no system account is touched. The server starts as
    root and takes on this account's identity at PASS, as in a real deployment."""

    NAME = "zodtest"
    PASSWORD = "open sesame 42"  # inner spaces belong to the password

    def __init__(self, base):
        if os.geteuid() != 0:
            raise unittest.SkipTest("logging in needs the server to start as root")
        probe = subprocess.run(["env", "LD_PRELOAD=libnss_wrapper.so", "true"],
                               capture_output=True, text=True)
        if "cannot be preloaded" in probe.stderr:
            raise unittest.SkipTest("nss_wrapper is not installed (libnss-wrapper)")
        base = Path(base)
        self.uid = self.gid = 4242
        self.home = base / "home"
        self.home.mkdir()
        os.chown(self.home, self.uid, self.gid)
        self.files = {name: base / name for name in ("passwd", "group", "shadow")}
        self.files["passwd"].write_text(
            f"{self.NAME}:x:{self.uid}:{self.gid}:Interop test:{self.home}:/bin/sh\n")
        self.files["group"].write_text(f"{self.NAME}:x:{self.gid}:\n")
        self.files["shadow"].write_text(
            f"{self.NAME}:{crypt_hash(self.PASSWORD)}:19000:0:99999:7:::\n")

    def mailbox(self):
        return Mailbox(self.home / "Maildir", owner=(self.uid, self.gid))

    def env(self):
        return {"NSS_WRAPPER_PASSWD": str(self.files["passwd"]),
                "NSS_WRAPPER_GROUP": str(self.files["group"]),
                "NSS_WRAPPER_SHADOW": str(self.files["shadow"])}


# --- The server's environment and log ----------------------------------------------------

class ServerLog:
    """The syslog lines of every server process, recorded by the test preload."""

    def __init__(self, base):
        self.path = Path(base) / "syslog.rec"

    def env(self, account=None):
        preload = ["libnss_wrapper.so"] if account else []
        if RECORDER:
            preload.append(RECORDER)
        env = {"ZODERAZA_TEST_LOG": str(self.path)}
        if preload:
            env["LD_PRELOAD"] = ":".join(preload)
        if account:
            env.update(account.env())
        return env

    def let_write(self):
        """Lets servers that run as another user add to the record."""
        self.path.touch()
        os.chmod(self.path, 0o666)

    def lines(self):
        if not self.path.exists():
            return []
        # Up to the last line end: a record that a server is appending meanwhile may show
        # only in part (one crossing a page of the file).
        text = self.path.read_text(errors="replace")
        found = []
        for record in text[:text.rfind("\n") + 1].splitlines():
            if record.startswith("syslog "):
                found.append(record[len("syslog "):].split("|", 1)[1])
        return found

    def wait_for(self, test, pattern, count=1):
        """Waits a little for count lines matching pattern (sessions end after the reply)."""
        if not RECORDER:
            return
        deadline = time.time() + 5
        while time.time() < deadline:
            matching = [line for line in self.lines() if re.search(pattern, line)]
            if len(matching) >= count:
                return matching
            time.sleep(0.05)
        test.fail(f"no {count} log line(s) matching {pattern!r} in {self.lines()}")


# --- Super-servers ----------------------------------------------------------------------

def free_port():
    with socket.socket() as probe:
        probe.bind((HOST, 0))
        return probe.getsockname()[1]


def connectable(port):
    try:
        with socket.create_connection((HOST, port), timeout=1):
            return True
    except OSError:
        return False


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class ClassCleanups:
    """What start_daemon and temporary_directory call addCleanup on, for what a whole class
    of tests uses."""

    def __init__(self, cls):
        self.addCleanup = cls.addClassCleanup


def start_daemon(test, command, log, ready, env=None, output=None, cwd=None):
    """Runs a super-server in the foreground until the test ends; ready is a regular
    expression for its log, or a callable. Its output goes to the log, or to output when
    given (which then writes the log). Stops only the process it started."""
    what = Path(command[0]).name
    full_env = dict(os.environ)
    full_env.update(env or {})
    with open(log, "ab") if output is None else contextlib.nullcontext(output) as output:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=output,
                                   stderr=subprocess.STDOUT, env=full_env, cwd=cwd)
    if not callable(ready):
        pattern = ready
        ready = lambda: re.search(pattern, Path(log).read_text(errors="replace"))
    deadline = time.time() + 10
    while not ready():
        if process.poll() is not None or time.time() > deadline:
            stop(process)
            raise RuntimeError(f"{what} did not start: " + Path(log).read_text()[-2000:])
        time.sleep(0.05)
    test.addCleanup(stop, process)
    return process


def on_free_port(start):
    """Calls start(port) with a free port, trying again when another process took it
    between the probe and the start; returns the port."""
    for attempt in range(3):
        port = free_port()
        try:
            start(port)
            return port
        except RuntimeError:
            if attempt == 2:
                raise


def listening(log):
    """Whether a super-server's log (bytes) says it listens: tcpsvd's first line, or
    tcpserver's first status."""
    return b"tcpsvd: info: listening on " in log or b"tcpserver: status: 0/" in log


def tcpserver_run_script(test, base, env, limits=None):
    """The shipped service directory as supervise runs it: the run script, pointed at the
    build and a free loopback port, its output piped into the log service's run script.
    limits: MAXCONN and MAXPERIP (by default 4 at once; {}: as shipped). Returns the port
    and the file multilog writes."""
    require("tcpsvd", "multilog")
    service = base / "service"
    (service / "log").mkdir(parents=True)
    current = service / "log" / "main" / "current"
    logger = subprocess.Popen([str(CONTRIB / "tcpserver" / "log" / "run")],
                              stdin=subprocess.PIPE, cwd=service / "log")
    test.addCleanup(stop, logger)  # after the server, which cleanups stop first
    settings = dict(env, IP=HOST, ZODERAZA=BINARY, **({"MAXCONN": "4"} if limits is None
                                                      else limits))
    ready = lambda: current.exists() and listening(current.read_bytes())
    with logger.stdin:
        port = on_free_port(lambda port: start_daemon(
            test, [str(CONTRIB / "tcpserver" / "run")], current, ready,
            dict(settings, PORT=str(port)), output=logger.stdin, cwd=service))
    return port, current


# The programs a runit machine without daemontools offers the run scripts: runit's own,
# the super-servers and what the log script calls.
RUNIT_ONLY_PATH = ("runsv", "chpst", "svlogd", "tcpsvd", "tcpserver", "mkdir")


def supervised(test, base, services, supervisor="daemontools"):
    """The supervisor over service directories made as an administrator makes them: for
    each name, the run script given, the shipped log/run beside it and env/ holding one
    file per setting (envdir). daemontools: svscan, finding every program installed; runit:
    runsvdir on a PATH of runit's programs and the super-servers only, as on a machine
    without daemontools, so the scripts fall back to chpst and svlogd. Each service's
    super-server has said it listens when this returns; they all stop when the test ends.
    services: name -> (run script, settings). Returns the scan directory."""
    if supervisor == "daemontools":
        require("svscan", "tcpsvd", "tcpserver", "multilog")
    else:
        require("runsvdir", "sv", *RUNIT_ONLY_PATH)
    scan = base / supervisor
    for name, (run, settings) in services.items():
        service = scan / name
        (service / "log").mkdir(parents=True)
        (service / "env").mkdir()
        shutil.copy(run, service / "run")
        shutil.copy(CONTRIB / "tcpserver" / "log" / "run", service / "log" / "run")
        for setting, value in settings.items():
            (service / "env" / setting).write_text(value + "\n")
    env = None
    if supervisor == "runit":
        programs = base / "runit-bin"
        programs.mkdir()
        for program in RUNIT_ONLY_PATH:
            (programs / program).symlink_to(shutil.which(program))
        env = dict(os.environ, PATH=str(programs))
    command = ["svscan", str(scan)] if supervisor == "daemontools" else [
        shutil.which("runsvdir"), "-P", str(scan)]
    with open(base / f"{supervisor}.log", "ab") as output:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=output,
                                   stderr=subprocess.STDOUT, env=env)

    def stop_services():
        stop(process)  # first, or it starts the services' supervisors again
        if supervisor == "daemontools":
            directories = [str(scan / name / sub) for name in services for sub in ("", "log")]
            subprocess.run(["svc", "-dx", *directories], check=False)
            running = lambda d: subprocess.run(["svok", d]).returncode == 0
        else:
            # runsv stops the service, then its logger, then itself.
            directories = [str(scan / name) for name in services]
            subprocess.run(["sv", "exit", *directories], check=False, capture_output=True)
            running = lambda d: subprocess.run(["sv", "status", d],
                                               capture_output=True).returncode == 0
        deadline = time.time() + 10
        while time.time() < deadline and any(running(d) for d in directories):
            time.sleep(0.05)
    test.addCleanup(stop_services)
    deadline = time.time() + 10
    for name in services:
        current = scan / name / "log" / "main" / "current"
        while not (current.exists() and listening(current.read_bytes())):
            if time.time() > deadline:
                logs = {p.name: p.read_text(errors="replace")[-1000:]
                        for p in [base / f"{supervisor}.log", current] if p.exists()}
                raise RuntimeError(f"service {name} did not start under {supervisor}: {logs}")
            time.sleep(0.05)
    return scan


def reachable_copy(base, path):
    """A copy in base (which every user may search) of a file of the build, for a server
    run as another user, who may not reach a build tree in a private directory."""
    copy = Path(base) / Path(path).name
    shutil.copy(path, copy)
    os.chmod(copy, 0o755)
    return str(copy)


def tcpserver(test, base, env, args, identity=None):
    """identity: (uid, gid) that tcpserver runs each server as, else its own; the server
    and the test preload then run from copies in base."""
    require("tcpserver")
    ids = ["-u", str(identity[0]), "-g", str(identity[1])] if identity else []
    binary = BINARY
    if identity:
        binary = reachable_copy(base, BINARY)
        if RECORDER and "LD_PRELOAD" in env:
            env = dict(env, LD_PRELOAD=env["LD_PRELOAD"].replace(
                RECORDER, reachable_copy(base, RECORDER)))
    return on_free_port(lambda port: start_daemon(
        test, ["tcpserver", "-v", "-R", "-H", "-l", "0", "-c", "4", *ids, HOST, str(port),
               binary, *args], base / "tcpserver.log", r"status: 0/", env))


def service_unit_command(unit=None):
    """The command line of the last ExecStart= of a shipped unit or drop-in (by default the
    templated service unit), with the shipped programs replaced by the build's."""
    unit = unit or CONTRIB / "systemd" / "zoderaza@.service"
    line = [found for found in re.findall(r"(?m)^ExecStart=-?(.*)$", unit.read_text())
            if found][-1]
    built = {"zoderaza": BINARY, "zoderaza-proxy": PROXY}
    return [built.get(Path(word).name, word) if word.startswith("/") else word
            for word in line.split()]


def socket_activate(test, base, env, unit=None, path=None):
    """systemd-socket-activate in inetd mode with Accept, as the shipped socket unit, running
    the command of the service unit or of a drop-in for it; on a free loopback port, whose
    number it returns, or on the Unix socket path."""
    require("systemd-socket-activate")
    settings = []
    for name, value in env.items():
        settings += ["-E", f"{name}={value}"]

    def start(listen, log):
        start_daemon(test, ["systemd-socket-activate", "--inetd", "--accept", "-l", listen,
                            *settings, *service_unit_command(unit)], log, r"Listening on")
    if path is not None:
        return start(str(path), base / f"socket-activate-{Path(path).name}.log")
    return on_free_port(lambda port: start(f"{HOST}:{port}",
                                           base / f"socket-activate-{port}.log"))


def private_network():
    """Moves this process, and what it starts from now on, into a network namespace of
    its own that has only a loopback interface: a server may then listen on every address
    as a shipped configuration says without being reachable from outside."""
    require("ip")
    if os.geteuid() != 0:
        raise unittest.SkipTest("a network namespace needs root")
    libc = ctypes.CDLL(None, use_errno=True)
    CLONE_NEWNET = 0x40000000
    if libc.unshare(CLONE_NEWNET) != 0:
        raise RuntimeError("unshare: " + os.strerror(ctypes.get_errno()))
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def xinetd(test, base, env, args=(), ipv6_bind=None, namespace=(), port=None):
    """xinetd in the foreground with a private configuration made of the shipped service
    file as it stands (listening on every address, so call private_network first), pointed
    at the build and a free port, or port; args become its server_args. ipv6_bind: the
    service's IPv6 copy too, as its comment describes, bound there. namespace: a command
    that runs xinetd in a network namespace. Returns the port."""
    require("xinetd")
    service = (CONTRIB / "xinetd" / "zoderaza").read_text()
    service = re.sub(r"(?m)^(\s*server\s*=\s*).*$", lambda m: m.group(1) + BINARY, service)
    extra = "    env = " + " ".join(f"{k}={v}" for k, v in env.items())
    if args:
        extra += "\n    server_args = " + " ".join(args)

    def start(port):
        text = re.sub(r"(?m)^(\s*port\s*=\s*).*$", lambda m: m.group(1) + str(port), service)
        text = text.replace("\n}", "\n" + extra + "\n}", 1)
        if ipv6_bind:
            text += re.sub(r"(?m)^(\s*flags\s*=\s*)IPv4$",
                           rf"    id              = pop3-ipv6\n\1IPv6\n    bind            = "
                           rf"{ipv6_bind}", text[text.index("service pop3"):])
        config = base / "xinetd.conf"
        config.write_text(f"defaults\n{{\n    log_type = FILE {base / 'xinetd.services.log'}\n"
                          f"}}\n{text}")
        start_daemon(test, [*namespace, "xinetd", "-dontfork", "-f", str(config), "-filelog",
                            str(base / "xinetd.log"), "-pidfile", str(base / "xinetd.pid")],
                     base / "xinetd.log", r"Started working")
    if port is not None:
        start(port)
        return port
    return on_free_port(start)


def interleave_two_sessions(test, first, second, contents):
    """Two sessions on one mailbox of twelve new messages (contents, oldest first). The
    first deletes 1 to 4 and quits, moving the other eight into cur/. The second still
    lists all twelve; it reads the eight where they lie now and deletes two of them and one
    that the first deleted. What must remain is contents[6:]."""
    for client in (first, second):
        test.assertEqual(client.stat()[0], len(contents))
    for number in range(1, 5):
        first.dele(number)
    first.quit()
    for number in range(5, len(contents) + 1):
        _, lines, _ = second.retr(number)
        test.assertEqual(b"".join(line + b"\n" for line in lines), contents[number - 1])
    for number in (3, 5, 6):
        second.dele(number)
    second.quit()


def make_certificate(base):
    """A self-signed certificate for localhost and 127.0.0.1: (certificate, key)."""
    require("openssl")
    cert, key = Path(base) / "cert.pem", Path(base) / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", str(key), "-out",
                    str(cert), "-days", "2", "-subj", "/CN=localhost", "-addext",
                    f"subjectAltName=IP:{HOST},DNS:localhost"],
                   check=True, capture_output=True)
    return cert, key


def stunnel(test, base, cert, key, backend, proxy=True):
    """stunnel with the shipped POP3S service as it stands (its own user, in the
    foreground), pointed at the test's certificate, a free loopback port and the POP3
    service: its door, the Unix socket backend, or port backend on loopback; without proxy,
    with its protocol line deleted as its comment says. Returns the port and the stunnel
    process."""
    require("stunnel4")
    service = (CONTRIB / "stunnel" / "zoderaza-pop3s.conf").read_text()
    connect = f"{HOST}:{backend}" if isinstance(backend, int) else str(backend)
    for option, value in (("connect", connect), ("cert", cert), ("key", key)):
        service = re.sub(rf"(?m)^{option}\s*=.*$", f"{option} = {value}", service)
    if not proxy:
        service = re.sub(r"(?m)^protocol\s*=\s*proxy\n", "", service)
    started = []

    def start(port):
        text = re.sub(r"(?m)^accept\s*=.*$", f"accept = {HOST}:{port}", service)
        config = base / f"stunnel-{port}.conf"
        log = base / f"stunnel-{port}.log"
        config.write_text(f"syslog = no\noutput = {log}\n{text}")
        log.touch()
        user, group = (re.search(rf"(?m)^{option}\s*=\s*(\S+)", text)
                       for option in ("setuid", "setgid"))
        if user and group:  # written again once stunnel has become that user
            shutil.chown(log, user.group(1), group.group(1))
        started.append(start_daemon(test, ["stunnel4", str(config)], log,
                                    lambda: connectable(port)))
    return on_free_port(start), started[-1]


def tls_context(cert):
    context = ssl.create_default_context(cafile=str(cert))
    return context


def temporary_directory(test, kind=None):
    """A directory that the account can reach (mkdtemp makes it 0700). With kind, its name
    carries this process's id, and those of the kind that a process which ended without
    its cleanups (killed) left are removed first, with the mounts in them."""
    prefix = "zoderaza-interop-"
    if kind is not None:
        prefix = f"zoderaza-{kind}-"
        remove_abandoned_directories(prefix)
        prefix += f"{os.getpid()}-"
    base = tempfile.mkdtemp(prefix=prefix)
    os.chmod(base, 0o755)
    test.addCleanup(shutil.rmtree, base, True)
    return Path(base)


def started_at(pid):
    """When the process with that id started, in seconds since the epoch; None when there
    is none."""
    try:
        # The fields after the name, which may hold spaces, from the state on: the start
        # is the 22nd, in clock ticks since the machine booted.
        ticks = int(Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()[19])
    except (OSError, IndexError, ValueError):
        return None
    boot = int(re.search(r"(?m)^btime (\d+)$", Path("/proc/stat").read_text()).group(1))
    return boot + ticks / os.sysconf("SC_CLK_TCK")


def abandoned(pid, changed):
    """Whether what the process with that id last changed at changed (seconds since the
    epoch) is left over: no process has the id, or the one that has it started later and
    so is another that got the id again. Two seconds allow for the whole seconds of the
    boot time; no process made and changed something before it started."""
    start = started_at(pid)
    return start is None or start > changed + 2


def remove_abandoned_directories(prefix):
    """Removes the directories prefix<pid>-* of the temporary directory whose process is
    gone, unmounting first what is mounted in them (the FUSE mounts of a killed test,
    whose clients ended with it, answer nothing but stay until unmounted)."""
    top = Path(tempfile.gettempdir())
    for entry in top.glob(prefix + "*"):
        found = re.fullmatch(re.escape(prefix) + r"(\d+)-.*", entry.name)
        try:
            changed = entry.lstat().st_mtime
        except OSError:
            continue
        if (found is None or int(found.group(1)) == os.getpid() or
                not abandoned(int(found.group(1)), changed)):
            continue
        inside = str(entry) + "/"
        mounts = [line.split()[4] for line in
                  Path("/proc/self/mountinfo").read_text().splitlines()]
        for mount in sorted((m for m in mounts if m.startswith(inside)), reverse=True):
            subprocess.run(["umount", "-l", mount], capture_output=True, check=False)
        shutil.rmtree(entry, ignore_errors=True)


def run_tests():
    """Runs the module's tests; exit status 77, which CTest shows as skipped, when any
    was skipped (the reasons are printed above) and none failed."""
    outcome = unittest.main(exit=False).result
    if not outcome.wasSuccessful():
        sys.exit(1)
    if outcome.skipped:
        sys.exit(77)
