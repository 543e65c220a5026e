#!/usr/bin/python3
"""Asks an X window to close the way a window manager's close button does (WM_DELETE_WINDOW).

Usage: wm_close.py WINDOW_ID
Exit codes: 0 the request reached the server, 3 the window does not exist.
"""
import sys

from Xlib import X, display, error
from Xlib.protocol import event

GONE = 3


def main() -> int:
    d = display.Display()
    errors = []
    d.set_error_handler(lambda err, request: errors.append(err))
    win = d.create_resource_object("window", int(sys.argv[1], 0))
    protocols = d.intern_atom("WM_PROTOCOLS")
    delete = d.intern_atom("WM_DELETE_WINDOW")
    msg = event.ClientMessage(window=win, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    win.send_event(msg, event_mask=X.NoEventMask)
    # A round trip, not just a flush: the server drops requests still unread in the socket of a
    # client that has hung up, so exiting right after a flush can lose the close.
    d.sync()
    d.close()
    if any(isinstance(e, error.BadWindow) for e in errors):
        print(f"no window {sys.argv[1]}", file=sys.stderr)
        return GONE
    if errors:
        print(f"X error: {errors[0]}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
