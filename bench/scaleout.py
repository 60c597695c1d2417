#!/usr/bin/env python3
"""Sizing figures for a backend behind a balancer: sessions per second that one backend
core serves with real yescrypt logins, and what HAProxy and zoderaza-proxy add to a session
compared with a direct connection. Runs as root in a network namespace of its own, on
loopback; the backend's tcpserver and everything it starts are pinned to one core, HAProxy
and the clients to others.

Usage: bench/scaleout.py [--build DIR] [--seconds N]   (build/ by default, 5 s a row)"""

import argparse
import ctypes
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.dont_write_bytecode = True
ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "interop"))
import support  # noqa: E402

DIRECT, READER, BALANCER = 21110, 22110, 23110
BACKEND_CORE, BALANCER_CORE = 1, 2


def yescrypt_hash(password):
    libcrypt = ctypes.CDLL("libcrypt.so.1")
    libcrypt.crypt_gensalt.restype = ctypes.c_char_p
    libcrypt.crypt_gensalt.argtypes = [ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p,
                                       ctypes.c_int]
    libcrypt.crypt.restype = ctypes.c_char_p
    libcrypt.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    salt = libcrypt.crypt_gensalt(b"$y$", 0, None, 0)
    return libcrypt.crypt(password.encode(), salt).decode()


def session(port, log_in):
    """One POP3 session; its duration in seconds. The reader's own port is sent the
    header that the balancer would send."""
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as client:
        if port == READER:
            client.sendall(b"PROXY TCP4 192.0.2.7 127.0.0.1 4711 110\r\n")
        replies = client.makefile("rb")
        commands = [b"QUIT\r\n"]
        if log_in:
            commands = [f"USER {support.Account.NAME}\r\n".encode(),
                        f"PASS {support.Account.PASSWORD}\r\n".encode(), b"STAT\r\n"] + commands
        greeting = replies.readline()
        if not greeting.startswith(b"+OK"):
            raise RuntimeError(f"no greeting on port {port}: {greeting!r}")
        for command in commands:
            client.sendall(command)
            if not replies.readline().startswith(b"+OK"):
                raise RuntimeError(f"refused: {command!r}")
    return time.perf_counter() - start


def measure(port, log_in, clients, seconds):
    """clients sessions at a time for seconds: sessions per second, median duration."""
    durations, errors = [], []
    lock = threading.Lock()
    stop_at = time.perf_counter() + seconds

    def worker():
        try:
            while time.perf_counter() < stop_at:
                took = session(port, log_in)
                with lock:
                    durations.append(took)
        except Exception as error:  # reported by the caller
            errors.append(error)

    start = time.perf_counter()
    threads = [threading.Thread(target=worker) for _ in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]
    return len(durations) / (time.perf_counter() - start), statistics.median(durations)


class Bench:
    def __init__(self, build):
        self.cleanups = []
        self.base = Path(tempfile.mkdtemp(prefix="zoderaza-scaleout-"))
        os.chmod(self.base, 0o755)
        self.account = support.Account(self.base)
        self.account.files["shadow"].write_text(
            f"{self.account.NAME}:{yescrypt_hash(self.account.PASSWORD)}:19000:0:99999:7:::\n")
        self.account.mailbox()
        self.server = str(build / "zoderaza")
        self.proxy = str(build / "zoderaza-proxy")

    def addCleanup(self, function, *args):  # what support.start_daemon calls
        self.cleanups.append((function, args))

    def close(self):
        for function, args in reversed(self.cleanups):
            function(*args)
        subprocess.run(["rm", "-rf", str(self.base)])

    def tcpserver(self, port, program):
        env = {"LD_PRELOAD": "libnss_wrapper.so", **self.account.env()}
        support.start_daemon(self, ["taskset", "-c", str(BACKEND_CORE), "tcpserver", "-v",
                                    "-R", "-H", "-l", "0", "-c", "100", "127.0.0.1", str(port),
                                    *program], self.base / f"tcpserver-{port}.log",
                             r"status: 0/", env)

    def start(self):
        self.tcpserver(DIRECT, [self.server, "-q"])
        self.tcpserver(READER, [self.proxy, "-s", "127.0.0.1", self.server, "-q"])
        config = self.base / "haproxy.cfg"
        config.write_text(f"""global
    maxconn 1000
defaults
    mode tcp
    timeout connect 5s
    timeout client 90s
    timeout server 90s
frontend pop3
    bind 127.0.0.1:{BALANCER}
    default_backend backends
backend backends
    server pop1 127.0.0.1:{READER} send-proxy-v2 maxconn 100
""")
        support.start_daemon(self, ["taskset", "-c", str(BALANCER_CORE), "haproxy", "-db",
                                    "-f", str(config)], self.base / "haproxy.log",
                             lambda: support.connectable(BALANCER))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, default=ROOT / "build")
    parser.add_argument("--seconds", type=float, default=5)
    options = parser.parse_args()
    support.private_network()
    bench = Bench(options.build.resolve())
    try:
        bench.start()
        routes = (("direct", DIRECT), ("zoderaza-proxy (header sent by the client)", READER),
                  ("HAProxy and zoderaza-proxy", BALANCER))
        print("| session | route | one at a time: median | 8 at a time: sessions/s "
              "on one backend core |")
        print("|---|---|---:|---:|")
        for log_in, what in ((False, "greeting, QUIT"), (True, "USER, PASS (yescrypt), "
                                                                "STAT, QUIT")):
            for name, port in routes:
                _, alone = measure(port, log_in, 1, options.seconds)
                rate, _ = measure(port, log_in, 8, options.seconds)
                print(f"| {what} | {name} | {alone * 1000:.2f} ms | {rate:.0f} |", flush=True)
    finally:
        bench.close()


if __name__ == "__main__":
    main()
