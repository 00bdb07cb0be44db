#!/usr/bin/env python3
"""Prints a line per frame from the velsark-blobs messages of the velsarkfill element.

    blobs.py                   # a camera: v4l2src ! videoconvert ! velsarkfill ! fakesink
    blobs.py 'filesrc location=clip.mp4 ! decodebin ! videoconvert ! velsarkfill ! fakesink'

Any pipeline with a velsarkfill in it will do (gst-launch-1.0's syntax). Each line gives the frame
number, its running time, the blob count, whether "Max Countours" dropped outlines (the finder found
more than the cap), and the largest blob: its ID, centre and area. Needs python3-gst-1.0 and the element on
GST_PLUGIN_PATH or in ~/.local/share/gstreamer-1.0/plugins.
"""
import os
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst  # noqa: E402

CAMERA = "v4l2src ! videoconvert ! velsarkfill ! fakesink"


def seconds(time):
    return "-" if time == Gst.CLOCK_TIME_NONE else f"{time / Gst.SECOND:.3f}"


def describe(blobs):
    """One line for one velsark-blobs structure."""
    count = blobs.get_value("blobs")
    line = (f"frame {blobs.get_value('frame')} time {seconds(blobs.get_value('running-time'))} "
            f"blobs {count} capped {'yes' if blobs.get_value('outlines-capped') else 'no'}")
    if count:
        area = list(blobs.get_value("area"))
        k = max(range(count), key=area.__getitem__)
        x, y, ids = blobs.get_value("x"), blobs.get_value("y"), blobs.get_value("id")
        line += f" largest id {int(ids[k])} at {x[k]:.4f} {y[k]:.4f} area {area[k]:.5f}"
    return line


def main(argv):
    Gst.init(None)
    try:
        pipeline = Gst.parse_launch(argv[1] if len(argv) > 1 else CAMERA)
    except GLib.Error as e:
        print(f"blobs.py: {e.message}", file=sys.stderr)
        return 2
    loop = GLib.MainLoop()
    status = 0

    def on_message(_bus, message):
        nonlocal status
        if message.type == Gst.MessageType.ELEMENT and message.has_name("velsark-blobs"):
            try:
                print(describe(message.get_structure()), flush=True)
            except BrokenPipeError:
                # The reader has gone (| head): stop quietly, as a Unix tool does.
                os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
                loop.quit()
        elif message.type == Gst.MessageType.ERROR:
            error, _debug = message.parse_error()
            print(f"blobs.py: {error.message}", file=sys.stderr)
            status = 1
            loop.quit()
        elif message.type == Gst.MessageType.EOS:
            loop.quit()

    bus = pipeline.get_bus()
    bus.add_signal_watch()
    bus.connect("message", on_message)
    pipeline.set_state(Gst.State.PLAYING)
    try:
        loop.run()
    except KeyboardInterrupt:
        pass
    pipeline.set_state(Gst.State.NULL)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
