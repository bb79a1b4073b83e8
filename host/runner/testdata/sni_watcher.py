#!/usr/bin/python3
"""A StatusNotifierWatcher of the tray test's own, on the session bus it is
given. It announces a host, so Qt puts its tray icon on D-Bus; when an item
registers it reads the item's tool tip, walks its menu and clicks the entry
named on the command line. Each step is one JSON line on stdout."""
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"

# Qt reads the host's property through an introspected interface, so the
# properties must be in the introspection data.
INTROSPECTION = """<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
 </interface>
 <interface name="org.freedesktop.DBus.Properties">
  <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
 </interface>
 <interface name="org.freedesktop.DBus.Introspectable">
  <method name="Introspect"><arg type="s" direction="out"/></method>
 </interface>
</node>"""


def say(**kw):
    print(json.dumps(kw), flush=True)


def labels_of(layout, out):
    item_id, props, children = layout
    if "label" in props:
        out.append((int(item_id), str(props["label"])))
    for child in children:
        labels_of(child, out)
    return out


class Watcher(dbus.service.Object):
    def __init__(self, bus, click):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.click = click
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        name, path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        self.items.append(name + path)
        self.StatusNotifierItemRegistered(name + path)
        say(event="registered", service=str(service), sender=str(sender), path=path)
        GLib.timeout_add(300, self.probe, name, path)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def props(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.props()[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.props()

    @dbus.service.method(dbus.INTROSPECTABLE_IFACE, out_signature="s")
    def Introspect(self):
        return INTROSPECTION

    def probe(self, name, path):
        try:
            props = dbus.Interface(self.bus.get_object(name, path), dbus.PROPERTIES_IFACE)
            tip = props.Get(ITEM, "ToolTip")
            say(event="tooltip", title=str(tip[2]), text=str(tip[3]))
            menu_path = props.Get(ITEM, "Menu")
            menu = dbus.Interface(self.bus.get_object(name, menu_path), MENU)
            _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
            entries = labels_of(layout, [])
            say(event="menu", path=str(menu_path), labels=[label for _, label in entries])
            for item_id, label in entries:
                if label.replace("&", "") == self.click:
                    menu.Event(item_id, "clicked", dbus.String("", variant_level=1), dbus.UInt32(0))
                    say(event="clicked", label=label)
        except dbus.DBusException as e:
            say(event="error", error=str(e))
        return False


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus, sys.argv[1] if len(sys.argv) > 1 else "")
    name = dbus.service.BusName(WATCHER, bus)
    say(event="ready", unique=bus.get_unique_name())
    GLib.MainLoop().run()
    del watcher, name


if __name__ == "__main__":
    main()
