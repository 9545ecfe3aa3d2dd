#!/usr/bin/python3
"""The desktop's side of the tray for the tray test, on the session bus.

  tray_host.py watcher <file> [--no-host] [--ignore-first]
      Owns org.kde.StatusNotifierWatcher; each item that registers is written to <file> as
      "<bus name> <object path>". It is a panel (host) too, registered before it takes the
      watcher's name; with --no-host no host is registered until one calls in. With
      --ignore-first the first item's registration is never answered nor written (a busy or
      faulty watcher that lost it). It says on its output what registers.
  tray_host.py host
      A panel that starts later: registers itself with the watcher, and runs until ended.
  tray_host.py layout <file>
      Prints the registered item's menu, read through com.canonical.dbusmenu: one line per
      item, "label|flags", submenu items indented, "-" for a separator.
  tray_host.py click <file> <label>
      Sends "clicked" to the first item with that label.
"""
import os
import sys

import dbus
import dbus.service

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"


def say(*words):
    print(*words, flush=True)


class Watcher(dbus.service.Object):
    def __init__(self, bus, out, ignore_first=False):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.out = out
        self.items = []
        self.hosts = []
        self.ignore_first = ignore_first
        self.ignored = []  # the calls left without an answer, kept so that they stay open

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender",
                         async_callbacks=("answer", "failure"))
    def RegisterStatusNotifierItem(self, service, sender=None, answer=None, failure=None):
        path = "/StatusNotifierItem"
        if service.startswith("/"):
            path, service = service, sender
        if self.ignore_first:
            self.ignore_first = False
            self.ignored.append(answer)
            say("item registration ignored:", service, path)
            return
        self.items.append(service + path)
        with open(self.out, "a") as f:
            f.write(f"{service} {path}\n")
        say("item registered:", service, path)
        answer()
        self.StatusNotifierItemRegistered(service + path)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        self.add_host(service)

    def add_host(self, service):
        if service not in self.hosts:
            self.hosts.append(service)
        say("host registered:", service)
        self.StatusNotifierHostRegistered()

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def props(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(bool(self.hosts)),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.props()[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.props()


def session_bus():
    import dbus.mainloop.glib

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    return dbus.SessionBus()


def host_name():
    return f"org.kde.StatusNotifierHost-{os.getpid()}"


def run():
    from gi.repository import GLib

    GLib.MainLoop().run()


def watcher(out, host, ignore_first):
    bus = session_bus()
    # Everything a client asks about is in place before the name is taken: the object, and
    # the host.
    names = []
    served = Watcher(bus, out, ignore_first)
    if host:
        names.append(dbus.service.BusName(host_name(), bus))
        served.add_host(host_name())
    names.append(dbus.service.BusName(WATCHER, bus))
    say("watcher on the bus")
    run()


def host():
    bus = session_bus()
    name = dbus.service.BusName(host_name(), bus)
    bus.get_object(WATCHER, "/StatusNotifierWatcher").RegisterStatusNotifierHost(name.get_name(), dbus_interface=WATCHER)
    say("registered with the watcher:", name.get_name())
    run()


def menu_of(file):
    with open(file) as f:
        service, path = f.readlines()[-1].split()
    bus = dbus.SessionBus()
    item = bus.get_object(service, path)
    menu_path = item.Get(ITEM, "Menu", dbus_interface=PROPS)
    return dbus.Interface(bus.get_object(service, menu_path), MENU)


def layout(menu):
    menu.AboutToShow(0)
    _, root = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
    return root


def outline(node, indent=""):
    lines = []
    for child in node[2]:
        cid, props, _ = child
        if props.get("visible", True) is False:
            continue
        if props.get("type") == "separator":
            lines.append(indent + "-")
            continue
        flags = []
        if not props.get("enabled", True):
            flags.append("off")
        if props.get("toggle-type") == "checkmark":
            flags.append("on" if props.get("toggle-state", 0) == 1 else "unchecked")
        if props.get("children-display") == "submenu":
            flags.append("submenu")
        lines.append(indent + str(props.get("label", "")) + ("|" + ",".join(flags) if flags else ""))
        if child[2]:
            lines.extend(outline(child, indent + "  "))
    return lines


def find(node, label):
    for child in node[2]:
        if str(child[1].get("label", "")) == label:
            return int(child[0])
        found = find(child, label)
        if found is not None:
            return found
    return None


def main():
    mode = sys.argv[1]
    if mode == "watcher":
        watcher(sys.argv[2], "--no-host" not in sys.argv[3:], "--ignore-first" in sys.argv[3:])
    elif mode == "host":
        host()
    elif mode == "layout":
        print("\n".join(outline(layout(menu_of(sys.argv[2])))))
    elif mode == "click":
        menu = menu_of(sys.argv[2])
        item = find(layout(menu), sys.argv[3])
        if item is None:
            sys.exit("no item " + sys.argv[3])
        menu.Event(item, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
    elif mode == "secondary":
        # The panel's middle click on the icon.
        with open(sys.argv[2]) as f:
            service, path = f.readlines()[-1].split()
        item = dbus.SessionBus().get_object(service, path)
        item.SecondaryActivate(dbus.Int32(0), dbus.Int32(0), dbus_interface=ITEM)
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
