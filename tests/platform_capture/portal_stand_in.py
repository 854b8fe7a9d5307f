#!/usr/bin/python3
# A stand-in for xdg-desktop-portal's ScreenCast and RemoteDesktop
# interfaces, scripted by a JSON file: the response code of each step, the
# streams and restore token Start gives, steps left unanswered. Every
# Response is sent before the method's reply, as a fast portal may. Calls
# are recorded as JSON lines for the tests. With "grant" set, restore tokens
# behave as the desktop portals' do: Start asks the user (a recorded
# "dialog") unless the session presents the token the last Start gave, and
# every Start gives a new one; a RemoteDesktop Start asks every time and
# gives none. OpenPipeWireRemote hands out a
# connection to the PipeWire socket of PIPEWIRE_RUNTIME_DIR.
import json
import os
import socket
import sys

from gi.repository import Gio, GLib

BUS_NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"

INTERFACES = Gio.DBusNodeInfo.new_for_xml("""
<node>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="OpenPipeWireRemote"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="h" direction="out"/></method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  </interface>
  <interface name="org.quillmere.Test">
    <method name="DropSessions"/>
  </interface>
</node>""")

SESSION = Gio.DBusNodeInfo.new_for_xml("""
<node>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>""")

script = json.load(open(sys.argv[1]))
record = open(sys.argv[2], "a", buffering=1)
sessions = {}
presented = {}  # session path -> the restore token its SelectSources or SelectDevices sent
grant = {"token": None, "count": 0}


def note(entry):
    record.write(json.dumps(entry) + "\n")


def sender_part(sender):
    return sender[1:].replace(".", "_")


def session_call(connection, sender, path, interface, method, params, invocation):
    note({"method": "Close", "session": path})
    connection.unregister_object(sessions.pop(path))
    invocation.return_value(None)


def session_property(connection, sender, path, interface, name):
    return GLib.Variant("u", 2)


def portal_property(connection, sender, path, interface, name):
    return GLib.Variant("u", 3)  # monitors and windows


def respond(connection, sender, options, step, results):
    token = options.get("handle_token", "t")
    path = "%s/request/%s/%s" % (PATH, sender_part(sender), token)
    if step in script.get("silent", []):
        return path
    code = script.get(step, 0)
    connection.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response", GLib.Variant("(ua{sv})", (code, results if code == 0 else {})))
    return path


def start_results(session, kind):
    streams = []
    for s in script.get("streams", []):
        props = {"size": GLib.Variant("(ii)", (s["w"], s["h"]))}
        if "x" in s:
            props["position"] = GLib.Variant("(ii)", (s["x"], s["y"]))
        streams.append((s["node"], props))
    results = {"streams": GLib.Variant("a(ua{sv})", streams)}
    if script.get("grant") and kind == "RemoteDesktop":
        note({"dialog": session})  # as GNOME's: asked every time, no token
    elif script.get("grant"):
        if grant["token"] is None or presented.get(session) != grant["token"]:
            note({"dialog": session})
        grant["count"] += 1
        grant["token"] = "grant-%d" % grant["count"]
        results["restore_token"] = GLib.Variant("s", grant["token"])
    elif script.get("restore_token"):
        results["restore_token"] = GLib.Variant("s", script["restore_token"])
    return results


def portal_call(connection, sender, path, interface, method, params, invocation):
    kind = "ScreenCast" if interface.endswith("ScreenCast") else "RemoteDesktop"
    args = params.unpack()
    if method == "CreateSession":
        options = args[0]
        note({"method": kind + ".CreateSession", "options": options})
        handle = "%s/session/%s/%s" % (PATH, sender_part(sender), options["session_handle_token"])
        results = {"session_handle": GLib.Variant("s", handle)}
        if script.get(kind + ".CreateSession", 0) == 0:
            sessions[handle] = connection.register_object(handle, SESSION.interfaces[0], session_call, session_property, None)
        request = respond(connection, sender, options, kind + ".CreateSession", results)
    elif method in ("SelectSources", "SelectDevices"):
        note({"method": method, "options": args[1]})
        if "restore_token" in args[1]:
            presented[args[0]] = args[1]["restore_token"]
        request = respond(connection, sender, args[1], method, {})
    elif method == "Start":
        note({"method": kind + ".Start", "options": args[2]})
        request = respond(connection, sender, args[2], kind + ".Start", start_results(args[0], kind))
    elif method == "OpenPipeWireRemote":
        note({"method": "OpenPipeWireRemote"})
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(os.path.join(os.environ["PIPEWIRE_RUNTIME_DIR"], "pipewire-0"))
        fds = Gio.UnixFDList.new_from_array([os.dup(s.fileno())])
        s.close()
        invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), fds)
        return
    elif method == "DropSessions":
        for handle, registration in list(sessions.items()):
            connection.unregister_object(registration)
        sessions.clear()
        invocation.return_value(None)
        return
    invocation.return_value(GLib.Variant("(o)", (request,)))


def main():
    connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    for interface in INTERFACES.interfaces:
        connection.register_object(PATH, interface, portal_call, portal_property, None)
    loop = GLib.MainLoop()

    def acquired(*_):
        note({"ready": True})

    Gio.bus_own_name_on_connection(connection, BUS_NAME, Gio.BusNameOwnerFlags.NONE, acquired, lambda *_: loop.quit())
    loop.run()


main()
