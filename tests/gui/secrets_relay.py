#!/usr/bin/python3
"""The user's one keyring on a second session bus, as a second desktop session of the same
user reaches it: owns org.freedesktop.secrets on the bus <here> and relays every call made
to it, unchanged, to the keyring on the bus <keyring> (the first session's), and the answer
back. Writes <ready> once it owns the name; ends when either bus goes.
  secrets_relay.py <keyring: bus address> <here: bus address> <ready>"""
import os
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
from gi.repository import GLib

NAME = "org.freedesktop.secrets"

keyring_address, here_address, ready_file = sys.argv[1:4]
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
loop = GLib.MainLoop()
there = dbus.bus.BusConnection(keyring_address)
here = dbus.bus.BusConnection(here_address)
for bus in (here, there):
    bus.set_exit_on_disconnect(False)
    bus.call_on_disconnection(lambda _bus: loop.quit())


def relay(conn, msg):
    if msg.get_type() != dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL or msg.get_destination() not in (
        NAME,
        here.get_unique_name(),
    ):
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
    call = dbus.lowlevel.MethodCallMessage(NAME, msg.get_path(), msg.get_interface(), msg.get_member())
    if msg.get_signature():
        call.append(signature=msg.get_signature(), *msg.get_args_list(byte_arrays=True))

    def answered(reply):
        if msg.get_no_reply():
            return
        if reply.get_type() == dbus.lowlevel.MESSAGE_TYPE_ERROR:
            args = reply.get_args_list()
            out = dbus.lowlevel.ErrorMessage(msg, reply.get_error_name(), str(args[0]) if args else "")
        else:
            out = dbus.lowlevel.MethodReturnMessage(msg)
            if reply.get_signature():
                out.append(signature=reply.get_signature(), *reply.get_args_list(byte_arrays=True))
        conn.send_message(out)

    there.send_message_with_reply(call, answered, 120, require_main_loop=True)
    return dbus.lowlevel.HANDLER_RESULT_HANDLED


here.add_message_filter(relay)
if here.request_name(NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
    sys.exit("secrets_relay: could not own " + NAME)
with open(ready_file + ".tmp", "w") as f:
    f.write("ready\n")
os.rename(ready_file + ".tmp", ready_file)
loop.run()
