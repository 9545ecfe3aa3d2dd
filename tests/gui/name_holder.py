#!/usr/bin/python3
"""Holds the program's name on the session bus as a running program that cannot answer.

  name_holder.py <name> refuse
      Answers every call with an error, and keeps the name.
  name_holder.py <name> vanish
      Ends at the first call, without an answer (as a program that ends while it is asked).

It says "holding <name>" on its output once it owns the name.
"""
import os
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
from gi.repository import GLib


def main():
    name, mode = sys.argv[1], sys.argv[2]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    def on_message(connection, message):
        if message.get_type() != dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL:
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
        print("call:", message.get_interface(), message.get_member(), flush=True)
        if mode == "vanish":
            os._exit(0)
        connection.send_message(
            dbus.lowlevel.ErrorMessage(message, "org.freedesktop.DBus.Error.Failed", "this program cannot answer now"))
        return dbus.lowlevel.HANDLER_RESULT_HANDLED

    bus.add_message_filter(on_message)
    if bus.request_name(name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        sys.exit(f"could not own {name}")
    print("holding", name, flush=True)
    GLib.MainLoop().run()


main()
