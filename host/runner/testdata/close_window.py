#!/usr/bin/python3
"""Asks an X window to close, as a window manager's close button does:
WM_DELETE_WINDOW through WM_PROTOCOLS. Usage: close_window.py <window id>"""
import sys

from Xlib import X, display, protocol


def main():
    d = display.Display()
    w = d.create_resource_object("window", int(sys.argv[1]))
    protocols = d.intern_atom("WM_PROTOCOLS")
    delete = d.intern_atom("WM_DELETE_WINDOW")
    ev = protocol.event.ClientMessage(window=w, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    w.send_event(ev, event_mask=X.NoEventMask)
    d.flush()


if __name__ == "__main__":
    main()
