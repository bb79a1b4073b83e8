#!/usr/bin/env python3
"""A drop target of a test's own that speaks XDND with X Direct Save.

    xds_drop_target.py FOLDER X,Y,W,H

Maps a window at X,Y (W x H) that takes drops. Each event is a JSON line on
standard output:
  {"event": "ready", "window": N}
  {"event": "enter", "types": [...]}     the types the source offers
  {"event": "leave"}
  {"event": "drop", "name": NAME, "uri": URI, "reply": "S"|"F"|""}
On a drop it reads the name the source put in its XdndDirectSave0 property,
writes there the file:// URI of FOLDER/NAME, asks for the XdndSelection's
XdndDirectSave0 conversion and reports the answer the source gives once it
has saved the file (empty: no answer within 60 s). Runs until killed.
"""
import json
import select
import sys
import time
import urllib.parse

from Xlib import X, Xatom, display
from Xlib.protocol import event

REPLY_WAIT_S = 60


def say(**fields):
    print(json.dumps(fields), flush=True)


def main():
    folder = sys.argv[1]
    x, y, w, h = (int(v) for v in sys.argv[2].split(","))
    d = display.Display()
    atom = d.intern_atom
    screen = d.screen()
    win = screen.root.create_window(x, y, w, h, 0, screen.root_depth, X.InputOutput, X.CopyFromParent,
                                    background_pixel=screen.white_pixel, override_redirect=True)
    win.change_property(atom("XdndAware"), Xatom.ATOM, 32, [5])
    win.map()
    d.sync()
    say(event="ready", window=win.id)

    xds, text_plain = atom("XdndDirectSave0"), atom("text/plain")
    copy = atom("XdndActionCopy")

    def send(source, kind, data):
        target = d.create_resource_object("window", source)
        target.send_event(event.ClientMessage(window=target, client_type=kind, data=(32, data)), event_mask=0)
        d.flush()

    def next_event(deadline):
        while d.pending_events() == 0:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            select.select([d.fileno()], [], [], left)
        return d.next_event()

    def drop(source, when):
        src = d.create_resource_object("window", source)
        prop = src.get_full_property(xds, X.AnyPropertyType)
        name = prop.value.decode() if prop is not None and isinstance(prop.value, bytes) else ""
        uri = "file://" + urllib.parse.quote(folder.rstrip("/") + "/" + name)
        src.change_property(xds, text_plain, 8, uri.encode())
        win.convert_selection(atom("XdndSelection"), xds, xds, when)
        d.flush()
        reply = ""
        deadline = time.monotonic() + REPLY_WAIT_S
        while True:
            e = next_event(deadline)
            if e is None:
                break
            if e.type == X.SelectionNotify:
                if e.property != X.NONE:
                    got = win.get_full_property(xds, X.AnyPropertyType)
                    reply = got.value.decode() if got is not None else ""
                break
        send(source, atom("XdndFinished"), [win.id, 1 if reply == "S" else 0, copy if reply == "S" else 0, 0, 0])
        say(event="drop", name=name, uri=uri, reply=reply)

    while True:
        e = d.next_event()
        if e.type != X.ClientMessage:
            continue
        kind, data = e.client_type, e.data[1]
        if kind == atom("XdndEnter"):
            types = list(data[2:5])
            if data[1] & 1:
                listed = d.create_resource_object("window", data[0]).get_full_property(atom("XdndTypeList"),
                                                                                      Xatom.ATOM)
                types = list(listed.value) if listed is not None else types
            say(event="enter", types=[d.get_atom_name(t) for t in types if t])
        elif kind == atom("XdndPosition"):
            send(data[0], atom("XdndStatus"), [win.id, 1, 0, 0, copy])
        elif kind == atom("XdndLeave"):
            say(event="leave")
        elif kind == atom("XdndDrop"):
            drop(data[0], data[2])


if __name__ == "__main__":
    main()
