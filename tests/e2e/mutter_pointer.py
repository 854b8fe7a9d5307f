#!/usr/bin/python3
# A pointer on a headless mutter through its own org.gnome.Mutter.RemoteDesktop
# API: a remote-desktop session with a linked screen cast of the monitor (its
# stream is what absolute motion is given against). Prints the PipeWire node
# of that screen cast on one line, then reads commands from standard input:
# "jiggle" (a one-pixel move in a corner, so that mutter paints a new frame)
# and "click X Y" (move there, press and release the left button); ends at
# the end of its input.
import sys
import time

from gi.repository import Gio, GLib

RD = "org.gnome.Mutter.RemoteDesktop"
SC = "org.gnome.Mutter.ScreenCast"
BTN_LEFT = 0x110

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(dest, path, iface, method, params=None, reply=None):
    return bus.call_sync(dest, path, iface, method, params, GLib.VariantType(reply) if reply else None, Gio.DBusCallFlags.NONE, 10000, None)


session = call(RD, "/org/gnome/Mutter/RemoteDesktop", RD, "CreateSession", None, "(o)")[0]
session_id = call(RD, session, "org.freedesktop.DBus.Properties", "Get", GLib.Variant("(ss)", (RD + ".Session", "SessionId")), "(v)")[0]
cast = call(SC, "/org/gnome/Mutter/ScreenCast", SC, "CreateSession", GLib.Variant("(a{sv})", ({"remote-desktop-session-id": GLib.Variant("s", session_id)},)), "(o)")[0]
stream = call(SC, cast, SC + ".Session", "RecordMonitor", GLib.Variant("(sa{sv})", ("", {"cursor-mode": GLib.Variant("u", 1)})), "(o)")[0]

loop = GLib.MainLoop()
node = []


def added(connection, sender, path, interface, signal, params):
    node.append(params.unpack()[0])
    loop.quit()


bus.signal_subscribe(None, SC + ".Stream", "PipeWireStreamAdded", stream, None, Gio.DBusSignalFlags.NONE, added)
call(RD, session, RD + ".Session", "Start")
GLib.timeout_add(20000, loop.quit)
loop.run()
if not node:
    sys.exit("no PipeWire stream for the screen cast")
print(node[0], flush=True)


def move(x, y):
    call(RD, session, RD + ".Session", "NotifyPointerMotionAbsolute", GLib.Variant("(sdd)", (stream, x, y)))


corner = 0
for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    if words[0] == "jiggle":
        corner ^= 1
        move(2.0 + corner, 2.0)
    elif words[0] == "click":
        move(float(words[1]), float(words[2]))
        time.sleep(0.2)
        call(RD, session, RD + ".Session", "NotifyPointerButton", GLib.Variant("(ib)", (BTN_LEFT, True)))
        time.sleep(0.05)
        call(RD, session, RD + ".Session", "NotifyPointerButton", GLib.Variant("(ib)", (BTN_LEFT, False)))
    print("done", flush=True)
call(RD, session, RD + ".Session", "Stop")
