"""What a multi-host test leaves when it is killed: its network namespaces (hosts.py), its
temporary directory with what is mounted in it (support.py), and nothing that still runs.
The next network or directory of the kind removes what a process that is gone left, and
never what a live one has, not even when a later process got a dead one's id.

Skips (status 77) where network namespaces cannot be made."""

import os
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import hosts  # noqa: E402
from support import remove_abandoned_directories, run_tests, temporary_directory  # noqa: E402

# Of this run alone, so that runs of this test side by side leave each other's alone.
TAG, KIND = f"zh{os.getpid()}r", f"hosts{os.getpid()}r"

# A run of a multi-host test: a network with a host, a process in the host, a directory
# with a mount in it; it says where they are and waits to be killed.
RUN = f"""
import os, subprocess, sys, time
sys.path.insert(0, {str(Path(__file__).resolve().parent)!r})
import hosts, support
class Kept:
    def addCleanup(self, *args):
        pass
network = hosts.Network("hub", "10.79.1.1", {{"host": ["10.79.1.2"]}}, tag={TAG!r})
network.build()
daemon = subprocess.Popen(network.command("host", "sleep", "600"))
base = support.temporary_directory(Kept(), {KIND!r})
(base / "mount").mkdir()
subprocess.run(["mount", "-t", "tmpfs", "tmpfs", str(base / "mount")], check=True)
print(daemon.pid, base, flush=True)
time.sleep(600)
"""


def mounted(path):
    return any(line.split()[4] == str(path)
               for line in Path("/proc/self/mountinfo").read_text().splitlines())


def namespaces(pid):
    return sorted(name for name in os.listdir("/run/netns")
                  if name.startswith(f"{TAG}{pid}-"))


class Hosts(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            raise unittest.SkipTest("network namespaces need root")

    def start_run(self):
        """A run, its daemon's pid and its directory; killed when the test ends."""
        run = subprocess.Popen([sys.executable, "-B", "-c", RUN], stdout=subprocess.PIPE,
                               text=True)
        self.addCleanup(self.reap, run)
        line = run.stdout.readline().split()
        if len(line) != 2:
            self.fail(f"the run did not start: {run.wait()}")
        return run, int(line[0]), Path(line[1])

    def reap(self, run):
        """Kills a run, and removes what it left, as the next one would."""
        run.kill()
        run.wait()
        hosts.Network("hub", "", {}, tag=TAG).remove_abandoned()
        remove_abandoned_directories(f"zoderaza-{KIND}-")

    def later_process(self):
        """A process that starts now, long after what it will be said to have left."""
        process = subprocess.Popen(["sleep", "600"])
        self.addCleanup(process.wait)
        self.addCleanup(process.kill)
        return process.pid

    def test_what_a_killed_run_left_goes_at_the_next_start(self):
        killed, killed_daemon, killed_base = self.start_run()
        live, _, live_base = self.start_run()
        self.assertEqual(namespaces(killed.pid), [f"{TAG}{killed.pid}-host",
                                                  f"{TAG}{killed.pid}-hub"])
        os.kill(killed.pid, signal.SIGKILL)
        killed.wait()
        # What ran in its host ended with it, so nothing holds the namespaces.
        deadline = time.monotonic() + 10
        while Path(f"/proc/{killed_daemon}").exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(Path(f"/proc/{killed_daemon}").exists())
        self.assertTrue(namespaces(killed.pid))
        self.assertTrue(mounted(killed_base / "mount"))

        # Left by a process whose id a process that started since has: a namespace made
        # before that process (under another name first, then bound to this one) and a
        # directory last changed before it.
        subprocess.run(["ip", "netns", "add", f"{TAG}made{os.getpid()}"], check=True)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", f"{TAG}made{os.getpid()}"],
                        capture_output=True)
        time.sleep(3)  # past the seconds that the comparison allows
        reused = self.later_process()
        reused_namespace = Path(f"/run/netns/{TAG}{reused}-hub")
        reused_namespace.touch()
        subprocess.run(["mount", "--bind", f"/run/netns/{TAG}made{os.getpid()}",
                        str(reused_namespace)], check=True)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", reused_namespace.name],
                        capture_output=True)
        reused_base = killed_base.with_name(f"zoderaza-{KIND}-{reused}-left")
        reused_base.mkdir()
        os.utime(reused_base, (time.time() - 3600, time.time() - 3600))

        network = hosts.Network("hub", "10.79.1.1", {"host": ["10.79.1.2"]}, tag=TAG)
        self.addCleanup(network.remove)
        network.build()
        base = temporary_directory(self, KIND)

        self.assertEqual(namespaces(killed.pid), [])
        self.assertFalse(mounted(killed_base / "mount"))
        self.assertFalse(killed_base.exists())
        self.assertFalse(reused_namespace.exists())
        self.assertFalse(reused_base.exists())
        # The live run's and this one's stay.
        self.assertEqual(namespaces(live.pid), [f"{TAG}{live.pid}-host", f"{TAG}{live.pid}-hub"])
        self.assertTrue(mounted(live_base / "mount"))
        self.assertEqual(namespaces(os.getpid()), [f"{TAG}{os.getpid()}-host",
                                                   f"{TAG}{os.getpid()}-hub"])
        self.assertTrue(base.exists())


if __name__ == "__main__":
    run_tests()
