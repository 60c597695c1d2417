#!/usr/bin/env python3
"""Figures for Maildirs on GlusterFS: the same workloads on a replica-3 volume and on the
local filesystem, in one run. The volume is the test's (tests/interop/gluster_volume.py):
three storage hosts with a brick each and the backend that mounts it with FUSE, each a
network namespace, all on this machine, with the volume settings that zoderaza(8)
advises. The server runs pre-authenticated as an unprivileged user, on a loopback TCP
connection, for each of:

- opening 10,000 and 100,000 messages (start to greeting);
- RETR of one 50 MB message;
- QUIT moving 2,000 new messages into cur/, beside a plain rename(2) loop that moves the
  same files the same way, the least any move can cost.

Usage (root): bench/gluster.py [--build DIR] [--repeat N] [--baseline PATH]
                               [--option NAME=VALUE]...
(build/ by default; 3 runs a row, the median shown; --baseline adds the rows of another
server binary, such as an older release, measured in the same run; --option changes a
volume setting). About half an hour, most of it writing 110,000 files on the volume:
it creates the files of one directory one at a time."""

import argparse
import ctypes
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.dont_write_bytecode = True
ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "interop"))
from gluster_volume import Mount, Volume, become_subreaper, reap_orphans  # noqa: E402
from hosts import Network  # noqa: E402

NET = "10.79.0."
STORAGE = {"st1": NET + "21", "st2": NET + "22", "st3": NET + "23"}
BACKEND = "pop1"
OPTIONS = {"network.ping-timeout": 10, "performance.open-behind": "off"}
OWNER = 4243  # the mailboxes' owner, whom the server runs as
_libc = ctypes.CDLL(None, use_errno=True)
BIG = 50 * 1024 * 1024
MOVES = 2000


def make_maildir(root):
    for sub in ("new", "cur", "tmp"):
        (root / sub).mkdir(parents=True, exist_ok=True)
        os.chown(root / sub, OWNER, OWNER)
    os.chown(root, OWNER, OWNER)


def write_messages(files, content):
    """Writes the files, (path, modification time or None) each, in parallel as many
    deliveries would, as their owner (a thread's file system ids are its own, and setting
    them costs the volume nothing, unlike a chown of each file). The volume creates the
    files of one directory one at a time (each takes its parent's lock), so only several
    directories overlap."""
    def one(item):
        _libc.setfsgid(OWNER)
        _libc.setfsuid(OWNER)
        path, mtime = item
        path.write_bytes(content)
        if mtime is not None:
            os.utime(path, (mtime, mtime))
    pool = ThreadPoolExecutor(16)
    try:
        list(pool.map(one, files))
    finally:
        pool.shutdown(cancel_futures=True)


def many(roots):
    """For each (root, count): count small messages, one in twenty in new/, all written
    together; their times are those of their writing."""
    files = []
    for root, count in roots:
        make_maildir(root)
        names = [f"{1700000000 + n}.M{n}P7.bench" for n in range(count)]
        files += [(root / "new" / name, None) for name in names[:count // 20]]
        files += [(root / "cur" / (name + ":2,S"), None) for name in names[count // 20:]]
    # Interleaved, so that every directory is written at once.
    files.sort(key=lambda item: item[0].name)
    write_messages(files, b"Subject: small\n\nbody\n")


def big(root):
    make_maildir(root)
    line = b"a line of a large message, sixty-four bytes long, give or take\n"
    write_messages([(root / "cur" / "1700000000.M1P7.big:2,S", None)],
                   line * (BIG // len(line)))


def moves(root):
    """MOVES new messages, cur/ empty; their names in the order the server moves them."""
    make_maildir(root)
    for sub in ("new", "cur"):
        for name in os.listdir(root / sub):
            os.unlink(root / sub / name)
    names = [f"{1700000000 + n}.M{n}P7.move" for n in range(MOVES)]
    write_messages([(root / "new" / name, None) for name in names],
                   b"Subject: new\n\nbody\n")
    return names


class Session:
    """One pre-authenticated session on a loopback TCP connection."""

    def __init__(self, server, maildir):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            self.client = socket.create_connection(listener.getsockname())
            accepted, _ = listener.accept()
        self.started = time.perf_counter()
        self.process = subprocess.Popen(
            ["setpriv", f"--reuid={OWNER}", f"--regid={OWNER}", "--clear-groups", server,
             "-u", "bench", "-r", "127.0.0.1", "-q", "-m", str(maildir)],
            stdin=accepted, stdout=accepted, stderr=subprocess.DEVNULL)
        accepted.close()
        self.reader = self.client.makefile("rb")

    def line(self):
        reply = self.reader.readline()
        if not reply.startswith(b"+OK"):
            raise RuntimeError(f"server replied {reply!r}")
        return reply

    def command(self, text):
        self.client.sendall(text.encode() + b"\r\n")
        return self.line()

    def multiline(self):
        size = 0
        while (line := self.reader.readline()) != b".\r\n":
            if not line:
                raise RuntimeError("connection closed inside a reply")
            size += len(line)
        return size

    def close(self, quit=True):
        """Sends QUIT unless that was done, reads its reply and waits for the server to end.
        The reader holds the socket too: both are closed."""
        if quit:
            self.command("QUIT")
        self.reader.close()
        self.client.close()
        self.process.wait(60)


def opening(server, maildir):
    session = Session(server, maildir)
    session.line()
    took = time.perf_counter() - session.started
    session.close()
    return took


def retrieval(server, maildir):
    session = Session(server, maildir)
    session.line()
    start = time.perf_counter()
    session.command("RETR 1")
    if session.multiline() < BIG:
        raise RuntimeError("RETR sent less than the message")
    took = time.perf_counter() - start
    session.close()
    return took


def quit_moving(server, maildir):
    moves(maildir)
    session = Session(server, maildir)
    session.line()
    start = time.perf_counter()
    session.command("QUIT")
    took = time.perf_counter() - start
    session.close(quit=False)
    if os.listdir(maildir / "new"):
        raise RuntimeError("QUIT left messages in new/")
    return took


def rename_loop(_, maildir):
    names = moves(maildir)
    start = time.perf_counter()
    for name in names:
        os.rename(maildir / "new" / name, maildir / "cur" / (name + ":2"))
    return time.perf_counter() - start


def shown(seconds):
    return f"{seconds * 1000:.0f} ms" if seconds < 1 else f"{seconds:.2f} s"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--baseline", help="another server binary to measure beside")
    parser.add_argument("--option", action="append", default=[], metavar="NAME=VALUE",
                        help="a volume setting besides (or instead of) the advised ones")
    args = parser.parse_args()
    options = dict(OPTIONS, **dict(option.split("=", 1) for option in args.option))
    if os.geteuid() != 0:
        sys.exit("bench/gluster.py: needs root (namespaces, FUSE, another user's server)")
    servers = {"": str(Path(args.build) / "zoderaza")}
    if args.baseline:
        servers[" (baseline)"] = args.baseline
    become_subreaper()
    base = Path(tempfile.mkdtemp(prefix="zoderaza-gluster-bench-"))
    os.chmod(base, 0o755)
    network = Network("lb", NET + "1", {BACKEND: [NET + "11"],
                                        **{role: [a] for role, a in STORAGE.items()}}, tag="zb")
    volume = Volume(network, STORAGE, base)
    mount = Mount(network, BACKEND, STORAGE["st1"], base / "volume", base / "glusterfs.log")
    try:
        network.build()
        volume.start(options)
        mount.start()
        places = {"volume": mount.path, "local": base / "local"}
        trees = {}
        for place, top in places.items():
            print(f"making the Maildirs on the {place} filesystem", file=sys.stderr)
            for count in (10000, 100000):
                trees[place, count] = top / f"many{count}"
            many([(trees[place, count], count) for count in (10000, 100000)])
            trees[place, "big"] = top / "big"
            big(trees[place, "big"])
            trees[place, "moves"] = top / "moves"
        workloads = [("open 10,000 messages", opening, 10000),
                     ("open 100,000 messages", opening, 100000),
                     ("RETR of 50 MB", retrieval, "big"),
                     ("QUIT moving 2,000 new messages", quit_moving, "moves")]
        loop = ("rename loop over the same 2,000 files", rename_loop, "moves")
        rows = [(label + suffix, measure, server, tree) for label, measure, tree in workloads
                for suffix, server in servers.items()]
        rows.append((loop[0], loop[1], None, loop[2]))
        runs = {}

        def measure_row(label, measure, server, tree):
            for place in places:
                time.sleep(1.5)  # past the client's 1 s metadata caches
                took = measure(server, trees[place, tree])
                runs.setdefault((label, place), []).append(took)
                print(f"{label}, {place}: {shown(took)}", file=sys.stderr)
        # Round by round, so that the servers and the loop meet the same conditions, and
        # the servers first in turn: the first to open a tree after another tree was read
        # finds fewer of its inodes in the client's caches.
        for round in range(args.repeat):
            order = list(servers.items())[::-1 if round % 2 else 1]
            for label, measure, tree in workloads:
                for suffix, server in order:
                    measure_row(label + suffix, measure, server, tree)
            measure_row(loop[0], loop[1], None, loop[2])
        results = {key: statistics.median(times) for key, times in runs.items()}
        print(f"\nMedians of {args.repeat} runs; the volume's settings: " +
              ", ".join(f"{k} {v}" for k, v in options.items()) + ".\n")
        print("| workload | volume | local | volume / local |")
        print("|---|---:|---:|---:|")
        for label, *_ in rows:
            volume_time, local_time = results[label, "volume"], results[label, "local"]
            print(f"| {label} | {shown(volume_time)} | {shown(local_time)} | "
                  f"{volume_time / local_time:.1f} |")
        loop = results["rename loop over the same 2,000 files", "volume"]
        for suffix in servers:
            quit_time = results[f"QUIT moving 2,000 new messages{suffix}", "volume"]
            print(f"\nQUIT{suffix} against the rename loop on the volume: "
                  f"{quit_time / loop:.2f}")
    finally:
        mount.stop()
        volume.stop()
        network.remove()
        reap_orphans()
        subprocess.run(["rm", "-rf", str(base)], check=False)


if __name__ == "__main__":
    main()
