#!/usr/bin/python3
"""Exits 0 when a window whose WM_CLASS names the program given sits below a
window named "panel" (trayer's), that is an icon the tray embedded."""
import sys

from Xlib import display


def embedded(w, program, inside):
    cls = w.get_wm_class() or ()
    if inside and any(program in c.lower() for c in cls):
        return True
    inside = inside or w.get_wm_name() == "panel"
    return any(embedded(c, program, inside) for c in w.query_tree().children)


def main():
    d = display.Display()
    sys.exit(0 if embedded(d.screen().root, sys.argv[1], False) else 1)


if __name__ == "__main__":
    main()
