"""A replica-3 GlusterFS volume on three storage hosts and its FUSE mounts, in the network
namespaces of a hosts.Network, with Debian's glusterfs-server and glusterfs-client.

What it takes to run glusterd in namespaces, found by trying on Debian 12 (GlusterFS 10.3):
- glusterd keeps its state in /var/lib/glusterd, its CLI socket in /run/glusterd.socket,
  the bricks' sockets and pid files under /run/gluster and its logs in /var/log/glusterfs.
  Each storage host's glusterd therefore runs in a mount namespace of its own, with a tmpfs
  on /run and directories of the host's own bound over the other two.
- It runs as the first process of a PID namespace of its own (unshare --pid --fork
  --kill-child --mount-proc): glusterd tells a brick's life by the pid in its pid file,
  which is the namespace's, and when glusterd ends the kernel ends every brick and
  self-heal daemon it started. unshare and every client get SIGKILL when the process that
  started them ends, so not even a killed test leaves a daemon behind.
- Peers and bricks are named by IP address: every namespace has the machine's hostname,
  which resolves to none of them.
- The bricks lie on the root filesystem, which volume create refuses without "force", or
  with bricks_in_memory on a tmpfs of the host's own mount namespace, which goes with it:
  the disk that other work shares then holds up no brick (a brick stuck behind another
  program's writes answers no ping), and a run that is killed leaves no brick data.
- The FUSE client (glusterfs -N) enters only a backend's network namespace, so its mount
  lies in the machine's mount namespace, where the backend's servers and the test see it.
  /dev/fuse is all it needs.
- Up in 3 to 10 s: glusterd in well under a second, peer probes and the volume's start in
  about two, each mount in about one."""

import ctypes
import os
import re
import signal
import subprocess
import time
from pathlib import Path
from xml.etree import ElementTree

VOLUME = "mail"
PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def _wait_until(condition, seconds, what):
    deadline = time.time() + seconds
    while not (result := condition()):
        if time.time() > deadline:
            raise RuntimeError(f"{what}: not within {seconds} s")
        time.sleep(0.1)
    return result


def become_subreaper():
    """Makes this process the parent of the orphans of what it starts (glusterd, once its
    unshare is gone), so that reap_orphans can collect them: the machine's init does not."""
    PR_SET_CHILD_SUBREAPER = 36
    _libc.prctl(PR_SET_CHILD_SUBREAPER, 1)


def reap_orphans():
    """Collects every child that has ended; call once all started processes are waited for."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def _stop(process, grace=5):
    if process is not None and process.poll() is None:
        process.terminate()
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class StorageHost:
    """One storage host: glusterd, later its brick, in the host's namespaces."""

    def __init__(self, network, role, address, base, in_memory=False):
        self.network, self.role, self.address = network, role, address
        self.in_memory = in_memory
        self.directory = Path(base) / role
        self.brick = self.directory / "brick"
        self.process = None
        self.pid = None

    def start(self):
        """Starts glusterd; wait_until_started waits for it to answer."""
        lib, log = self.directory / "lib", self.directory / "log"
        for directory in (lib, log, self.brick):
            directory.mkdir(parents=True, exist_ok=True)
        # The shell stays the namespace's first process: waiting for glusterd it collects
        # the bricks that glusterd leaves when they end, whose pids glusterd would
        # otherwise still find and take for running bricks.
        brick = f"mount -t tmpfs tmpfs {self.brick} && " if self.in_memory else ""
        script = (f"mount -t tmpfs tmpfs /run && mkdir /run/gluster && {brick}"
                  f"mount --bind {lib} /var/lib/glusterd && "
                  f"mount --bind {log} /var/log/glusterfs || exit 1; glusterd -N & wait")
        with open(self.directory / "glusterd.out", "ab") as output:
            self.process = subprocess.Popen(
                self.network.command(self.role, "unshare", "--pid", "--fork", "--kill-child",
                                     "--mount-proc", "sh", "-c", script),
                stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                preexec_fn=_die_with_parent)

    def wait_until_started(self):
        self.pid = _wait_until(self.forked, 10, f"glusterd on {self.role}")
        _wait_until(lambda: self.cli("peer", "status", check=False).returncode == 0, 15,
                    f"glusterd on {self.role}")

    def forked(self):
        """glusterd's pid as the machine sees it, once started: unshare's child is the
        shell, whose child is glusterd."""
        if self.process.poll() is not None:
            raise RuntimeError(f"glusterd on {self.role} ended: " + (
                self.directory / "glusterd.out").read_text(errors="replace")[-1500:])
        pid = self.process.pid
        # The shell's first children (mount, mkdir) come and go: one that ended between the
        # two reads is no glusterd yet.
        try:
            for _ in range(2):
                children = Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
                if not children:
                    return None
                pid = int(children[0])
            return pid if Path(f"/proc/{pid}/comm").read_text().strip() == "glusterd" else None
        except (FileNotFoundError, ProcessLookupError):
            return None

    def glusterd_pid(self):
        return self.pid

    def cli(self, *args, check=True):
        """The gluster command, talking to this host's glusterd. It needs the host's /proc
        as much as its socket, so it enters the PID namespace too, and glusterd's root
        (-r): entering a mount namespace would put it at the namespace's own, which in a
        chroot is not the test's."""
        return subprocess.run(["nsenter", "-t", str(self.glusterd_pid()), "-m", "-n", "-p",
                               "-r", "gluster",
                               "--mode=script", *args], capture_output=True, text=True,
                              timeout=60, check=check)

    def processes(self, name):
        """The pids, as the machine sees them, of this host's processes of that name."""
        own = os.readlink(f"/proc/{self.glusterd_pid()}/ns/pid")
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                # A killed brick stays a zombie: glusterd does not collect it.
                status = Path(f"/proc/{entry}/status").read_text()
                if (os.readlink(f"/proc/{entry}/ns/pid") == own and
                        re.search(rf"(?m)^Name:\s+{name}$", status) and
                        not re.search(r"(?m)^State:\s+Z", status)):
                    found.append(int(entry))
            except OSError:
                continue  # gone meanwhile
        return found

    def brick_pid(self):
        pids = self.processes("glusterfsd")
        return pids[0] if pids else None

    def running_brick(self):
        """The brick's pid; a RuntimeError when it has none."""
        pid = self.brick_pid()
        if pid is None:
            raise RuntimeError(f"no brick process on {self.role}")
        return pid

    def stop(self):
        """Ends glusterd and with it everything of this host."""
        if self.process is not None and self.process.poll() is None:
            self.process.kill()  # unshare: its --kill-child takes glusterd and the namespace
            self.process.wait()


class Volume:
    """A replica-3 volume, one brick on each of three storage hosts."""

    def __init__(self, network, storage, base, bricks_in_memory=False):
        self.hosts = {role: StorageHost(network, role, address, base, bricks_in_memory)
                      for role, address in storage.items()}
        self.first = next(iter(self.hosts.values()))

    def start(self, options):
        """Starts the hosts, makes them peers, creates the volume with these options
        (name: value) and starts it."""
        for host in self.hosts.values():
            host.start()
        for host in self.hosts.values():
            host.wait_until_started()
        for host in list(self.hosts.values())[1:]:
            self.first.cli("peer", "probe", host.address)
        _wait_until(lambda: self.first.cli("peer", "status").stdout.count(
            "Peer in Cluster (Connected)") == len(self.hosts) - 1, 15, "peers")
        bricks = [f"{host.address}:{host.brick}/{VOLUME}" for host in self.hosts.values()]
        self.first.cli("volume", "create", VOLUME, "replica", str(len(bricks)), *bricks, "force")
        for name, value in options.items():
            self.first.cli("volume", "set", VOLUME, name, str(value))
        self.first.cli("volume", "start", VOLUME)
        self.wait_for_bricks()

    def set(self, name, value):
        self.first.cli("volume", "set", VOLUME, name, str(value))

    def bricks_online(self):
        """The storage roles whose brick glusterd lists as online."""
        status = self.first.cli("volume", "status", VOLUME, "--xml", check=False)
        if status.returncode != 0:
            return set()
        online = set()
        for node in ElementTree.fromstring(status.stdout).iter("node"):
            for role, host in self.hosts.items():
                if (node.findtext("hostname") == host.address and
                        node.findtext("path", "").startswith(str(host.brick)) and
                        node.findtext("status") == "1"):
                    online.add(role)
        return online

    def wait_for_bricks(self, seconds=20):
        _wait_until(lambda: self.bricks_online() == set(self.hosts), seconds, "bricks online")

    def signal_brick(self, role, number):
        """Sends a signal to a storage host's brick process (SIGKILL: the brick fails;
        SIGSTOP: the host stops answering until SIGCONT)."""
        pid = self.hosts[role].running_brick()
        try:
            os.kill(pid, number)
        except ProcessLookupError:
            raise RuntimeError(f"{role}'s brick {pid} ended before signal {number} reached "
                               "it") from None
        if number == signal.SIGKILL:
            _wait_until(lambda: self.hosts[role].brick_pid() != pid, 10, f"{role}'s brick gone")

    def brick_reads(self, role):
        """The bytes a storage host's brick has read from its files so far."""
        pid = self.hosts[role].running_brick()
        return int(re.search(r"(?m)^rchar: (\d+)", Path(f"/proc/{pid}/io").read_text()).group(1))

    def restart_bricks(self, clients):
        """Starts the bricks that are down and waits until each is online, connected to
        every client address in clients, and healed."""
        self.first.cli("volume", "start", VOLUME, "force")
        self.wait_for_bricks()
        _wait_until(lambda: self.connected(clients), 30, "clients reconnected")
        self.wait_healed()

    def connected(self, clients):
        """Whether every brick has a connection from each of these client addresses, as
        many from an address as it is listed (a host with two mounts twice)."""
        status = self.first.cli("volume", "status", VOLUME, "clients", check=False).stdout
        per_brick = status.split("Brick : ")[1:]
        return len(per_brick) == len(self.hosts) and all(
            all(len(re.findall(rf"(?m)^{re.escape(client)}:\d+", brick)) >= clients.count(client)
                for client in set(clients))
            for brick in per_brick)

    def pending_heals(self):
        info = self.first.cli("volume", "heal", VOLUME, "info", check=False).stdout
        counts = re.findall(r"Number of entries: (\d+|-)", info)
        if len(counts) != len(self.hosts) or "-" in counts:
            return None  # a brick is not connected
        return sum(int(count) for count in counts)

    def wait_healed(self, seconds=60):
        """Waits until the self-heal daemons have healed every entry."""
        self.first.cli("volume", "heal", VOLUME, check=False)
        _wait_until(lambda: self.pending_heals() == 0, seconds, "healed")

    def stop(self):
        for host in self.hosts.values():
            host.stop()


class Mount:
    """A FUSE mount of the volume by a client in one host's network namespace; with
    ping_timeout, a client that gives a storage host up after that many seconds, whatever
    the volume's network.ping-timeout says."""

    def __init__(self, network, role, server, path, log, ping_timeout=None):
        self.network, self.role, self.server = network, role, server
        self.path, self.log = Path(path), Path(log)
        self.options = ([f"--xlator-option=*-client-*.ping-timeout={ping_timeout}"]
                        if ping_timeout is not None else [])
        self.process = None

    def start(self):
        self.path.mkdir(parents=True, exist_ok=True)
        outer = os.stat(self.path).st_dev
        with open(self.log.with_suffix(".out"), "ab") as output:
            self.process = subprocess.Popen(
                self.network.network_only(self.role, "glusterfs", "-N", *self.options,
                                          f"--volfile-server={self.server}",
                                          f"--volfile-id={VOLUME}", f"--log-file={self.log}",
                                          str(self.path)),
                stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                preexec_fn=_die_with_parent)

        def mounted():
            if self.process.poll() is not None:
                raise RuntimeError(f"glusterfs on {self.role} ended: "
                                   f"{self.log.read_text(errors='replace')[-1500:]}")
            try:
                return os.stat(self.path).st_dev != outer
            except OSError:
                return False
        _wait_until(mounted, 15, f"the mount on {self.role}")

    def stop(self):
        if self.process is None:
            return
        subprocess.run(["umount", "-l", str(self.path)], capture_output=True, check=False)
        _stop(self.process)
        self.process = None
