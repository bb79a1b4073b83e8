#!/usr/bin/python3
"""A stand-in for systemd-resolved's manager object on a private bus: it
records every link call, one a line, in the file it is given.

Usage: fake_resolve1.py BUS_ADDRESS RECORD_FILE"""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

MANAGER = "org.freedesktop.resolve1.Manager"


class Manager(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, "/org/freedesktop/resolve1")
        self.record = record

    def log(self, line):
        self.record.write(line + "\n")
        self.record.flush()

    @dbus.service.method(MANAGER, in_signature="ia(iay)")
    def SetLinkDNS(self, ifindex, servers):
        self.log("SetLinkDNS %d %s" % (ifindex, " ".join("%d:%s" % (f, bytes(a).hex()) for f, a in servers)))

    @dbus.service.method(MANAGER, in_signature="ia(sb)")
    def SetLinkDomains(self, ifindex, domains):
        self.log("SetLinkDomains %d [%s]" % (ifindex, " ".join("%s:%d" % (d, r) for d, r in domains)))

    @dbus.service.method(MANAGER, in_signature="ib")
    def SetLinkDefaultRoute(self, ifindex, on):
        self.log("SetLinkDefaultRoute %d %d" % (ifindex, on))

    @dbus.service.method(MANAGER, in_signature="i")
    def RevertLink(self, ifindex):
        self.log("RevertLink %d" % ifindex)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    record = open(sys.argv[2], "a")
    name = dbus.service.BusName("org.freedesktop.resolve1", bus)
    Manager(bus, record)
    record.write("ready\n")
    record.flush()
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main()
