"""A stand-in for the desktop on a private session bus: the file manager's
org.freedesktop.FileManager1 and the notification service
org.freedesktop.Notifications. Each call is appended as one JSON line to the
file named by the first argument; the notification service advertises the
capabilities named by the further arguments ("body" alone when there are
none). "ready" is printed once both names are owned. Runs until terminated."""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

RECORD = sys.argv[1]
CAPABILITIES = sys.argv[2:] or ["body"]


def record(call: dict):
    with open(RECORD, "a", encoding="utf-8") as out:
        out.write(json.dumps(call) + "\n")


class FileManager(dbus.service.Object):
    @dbus.service.method("org.freedesktop.FileManager1", in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup_id):
        record({"method": "ShowItems", "uris": [str(u) for u in uris]})


class Notifications(dbus.service.Object):
    def __init__(self, *args):
        super().__init__(*args)
        self.next_id = 1

    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout):
        record({"method": "Notify", "app_name": str(app_name), "summary": str(summary), "body": str(body)})
        self.next_id += 1
        return self.next_id - 1

    @dbus.service.method("org.freedesktop.Notifications", in_signature="", out_signature="as")
    def GetCapabilities(self):
        return CAPABILITIES

    @dbus.service.method("org.freedesktop.Notifications", in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "tests", "1", "1.2")

    @dbus.service.method("org.freedesktop.Notifications", in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    names = [dbus.service.BusName("org.freedesktop.FileManager1", bus),
             dbus.service.BusName("org.freedesktop.Notifications", bus)]
    objects = [FileManager(bus, "/org/freedesktop/FileManager1"),
               Notifications(bus, "/org/freedesktop/Notifications")]
    print("ready", flush=True)
    GLib.MainLoop().run()
    del names, objects


if __name__ == "__main__":
    main()
