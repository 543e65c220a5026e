#!/usr/bin/python3
"""Asks an X window to close the way a window manager's close button does (WM_DELETE_WINDOW).

Usage: wm_close.py WINDOW_ID
"""
import sys

from Xlib import X, display
from Xlib.protocol import event


def main() -> int:
    d = display.Display()
    win = d.create_resource_object("window", int(sys.argv[1], 0))
    protocols = d.intern_atom("WM_PROTOCOLS")
    delete = d.intern_atom("WM_DELETE_WINDOW")
    msg = event.ClientMessage(window=win, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    win.send_event(msg, event_mask=X.NoEventMask)
    d.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
