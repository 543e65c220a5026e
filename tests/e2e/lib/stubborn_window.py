#!/usr/bin/python3
"""A top-level X window that ignores the first N close requests (WM_DELETE_WINDOW) and obeys the
next one: a stand-in for a close that gets lost. Prints its window id, then one line per request.

Usage: stubborn_window.py TITLE N
"""
import select
import sys
import time

from Xlib import X, Xatom, display

LIFETIME = 60  # seconds; the helper never outlives a test that forgot it


def main() -> int:
    title, ignore = sys.argv[1], int(sys.argv[2])
    d = display.Display()
    screen = d.screen()
    win = screen.root.create_window(0, 0, 200, 100, 0, screen.root_depth, X.InputOutput, X.CopyFromParent,
                                    background_pixel=screen.white_pixel, event_mask=X.StructureNotifyMask)
    win.set_wm_name(title)
    win.change_property(d.intern_atom("_NET_WM_NAME"), d.intern_atom("UTF8_STRING"), 8, title.encode())
    protocols = d.intern_atom("WM_PROTOCOLS")
    delete = d.intern_atom("WM_DELETE_WINDOW")
    win.change_property(protocols, Xatom.ATOM, 32, [delete])
    win.map()
    d.sync()
    print(hex(win.id), flush=True)
    requests = 0
    end = time.monotonic() + LIFETIME
    while time.monotonic() < end:
        if not d.pending_events():
            select.select([d], [], [], 0.1)
            continue
        ev = d.next_event()
        if ev.type != X.ClientMessage or ev.client_type != protocols or ev.data[1][0] != delete:
            continue
        requests += 1
        print(f"request {requests}", flush=True)
        if requests > ignore:
            win.destroy()
            d.sync()
            return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
