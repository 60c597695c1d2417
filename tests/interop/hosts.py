"""Hosts simulated in network namespaces: one namespace a host, each joined by a veth pair
to a bridge in the first host's namespace, on one /24 (and, for IPv6 addresses, one /48).
Names carry a tag with the process id, so parallel runs never meet; remove() undoes
everything that was made. What runs in a host ends with the test process, even one that
is killed; the namespaces that such a process left are removed when the next network of
its tag is built."""

import contextlib
import ctypes
import os
import re
import socket
import subprocess
import unittest

from support import abandoned

CLONE_NEWNET = 0x40000000


def address_arguments(address):
    """ip addr's arguments for an address on the shared link. An IPv6 one takes a /48, so
    that addresses of several /64s reach each other there, and skips duplicate address
    detection, which would hold it unusable for a while."""
    return [address + "/48", "nodad"] if ":" in address else [address + "/24"]


class Network:
    def __init__(self, hub, hub_address, hosts, tag="zd", hub_ipv6=None):
        """hub: the role whose namespace holds the bridge (and hub_address, and hub_ipv6
        if given); hosts: every other role with its addresses, IPv4 or IPv6."""
        self.kind, self.tag = tag, f"{tag}{os.getpid()}"
        self.hub, self.hub_address, self.hosts = hub, hub_address, hosts
        self.hub_addresses = [hub_address] + ([hub_ipv6] if hub_ipv6 else [])
        self.made = []
        self.libc = ctypes.CDLL(None, use_errno=True)

    def ns(self, role):
        return f"{self.tag}-{role}"

    def ip(self, *args, check=True):
        return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)

    def build(self):
        """Makes the namespaces and links; skips the test where namespaces cannot be made."""
        self.remove_abandoned()
        for role in [self.hub, *self.hosts]:
            made = self.ip("netns", "add", self.ns(role), check=False)
            if made.returncode != 0:
                raise unittest.SkipTest("network namespaces cannot be made here: " +
                                        made.stderr.strip())
            self.made.append(self.ns(role))
        hub = self.ns(self.hub)
        self.ip("-n", hub, "link", "add", "br0", "type", "bridge")
        for address in self.hub_addresses:
            self.ip("-n", hub, "addr", "add", *address_arguments(address), "dev", "br0")
        self.ip("-n", hub, "link", "set", "br0", "up")
        self.ip("-n", hub, "link", "set", "lo", "up")
        for number, (role, addresses) in enumerate(self.hosts.items()):
            port = f"p{number}"
            self.ip("link", "add", port, "netns", hub, "type", "veth", "peer", "name", "eth0",
                    "netns", self.ns(role))
            self.ip("-n", hub, "link", "set", port, "master", "br0", "up")
            for address in addresses:
                self.ip("-n", self.ns(role), "addr", "add", *address_arguments(address),
                        "dev", "eth0")
            self.ip("-n", self.ns(role), "link", "set", "eth0", "up")
            self.ip("-n", self.ns(role), "link", "set", "lo", "up")

    def remove(self):
        for name in reversed(self.made):
            self.ip("netns", "del", name, check=False)
        self.made = []

    def remove_abandoned(self):
        """Removes the namespaces of this tag whose process is gone: a namespace's file
        has the time it was made, and a process with the same id that started later is
        another one."""
        try:
            names = os.listdir("/run/netns")
        except OSError:
            return
        for name in names:
            found = re.fullmatch(rf"{re.escape(self.kind)}(\d+)-.+", name)
            if found is None or int(found.group(1)) == os.getpid():
                continue
            try:
                made = os.stat(f"/run/netns/{name}").st_mtime
            except OSError:
                continue  # removed meanwhile
            if abandoned(int(found.group(1)), made):
                self.ip("netns", "del", name, check=False)

    def command(self, role, *args):
        """A command line that runs in the host's network namespace (and a mount namespace
        of its own, as ip netns exec makes); it is killed when the thread that starts it
        ends (the test's main thread, for a daemon)."""
        return ["setpriv", "--pdeathsig", "KILL", "ip", "netns", "exec", self.ns(role), *args]

    def network_only(self, role, *args):
        """A command line that runs in the host's network namespace only: mounts it makes
        are everyone's. It is killed as command's is."""
        return ["setpriv", "--pdeathsig", "KILL", "nsenter", f"--net=/run/netns/{self.ns(role)}",
                *args]

    @contextlib.contextmanager
    def inside(self, role):
        """This thread in a namespace: sockets made here stay in it."""
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        target = os.open(f"/run/netns/{self.ns(role)}", os.O_RDONLY)
        try:
            if self.libc.setns(target, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            yield
        finally:
            self.libc.setns(own, CLONE_NEWNET)
            os.close(own)
            os.close(target)

    def connect(self, role, source, address, port=110, timeout=10):
        with self.inside(role):
            return socket.create_connection((address, port), timeout, (source, 0))
