#!/usr/bin/python3
"""RTSP side of the simulated cameras: every address serves /main.264 (704x576) and
/sub.264 (352x288), H.264 over RTSP, on its own port 554.

The picture is a moving test pattern with the wall clock, plus a grey "time patch" in
the top-left corner whose grey level is the wall clock in steps of 10 ms modulo 2.56 s
(level = (ms / 10) % 256), so a screen grab of the preview tells how old the shown
frame is (tools/bench-liveview.sh).

    rtsp-camera.py --address 10.77.1.1 [--address ...] [--port 554]
                   [--control-port P] [--ready-file F]

Encoding runs only while a viewer is connected, so an idle fleet costs nothing.
Control channel (loopback TCP, one line in, one line out):
    stop <address|all>    drop the viewers and refuse new ones (404)
    start <address|all>   serve again
    viewers <address>     ok <number of open sessions>
Ends on SIGTERM/SIGINT.
"""
import argparse
import os
import signal
import socket
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

PATCH = 48        # side of the time patch, pixels of the main stream
STEP_MS = 10      # one grey level per 10 ms


def time_level(now=None):
    ms = int((time.time() if now is None else now) * 1000)
    return (ms // STEP_MS) % 256


def pipeline(width, height, patch):
    # Two sources composed: the moving bars with the clock, and the grey patch whose
    # colour a pad probe sets for every frame.
    return (
        "( compositor name=mix background=black "
        f"  sink_1::xpos=0 sink_1::ypos=0 sink_1::width={patch} sink_1::height={patch} "
        f"  ! video/x-raw,format=I420,width={width},height={height},framerate=25/1 "
        "  ! x264enc tune=zerolatency speed-preset=superfast bitrate=3000 key-int-max=12 "
        "  ! video/x-h264,profile=baseline ! rtph264pay name=pay0 pt=96 config-interval=-1 "
        f" videotestsrc is-live=true pattern=smpte horizontal-speed=4 "
        f"  ! video/x-raw,width={width},height={height},framerate=25/1 "
        "  ! clockoverlay time-format=\"%H:%M:%S\" font-desc=\"Sans 28\" "
        "    halignment=right valignment=bottom shaded-background=true "
        "  ! mix.sink_0 "
        f" videotestsrc is-live=true pattern=solid-color name=patch "
        f"  ! video/x-raw,width={patch},height={patch},framerate=25/1 ! mix.sink_1 )"
    )


class Factory(GstRtspServer.RTSPMediaFactory):
    def __init__(self, width, height, patch):
        super().__init__()
        self.launch = pipeline(width, height, patch)
        self.set_shared(True)
        self.set_latency(0)
        self.connect("media-configure", self.on_configure)

    def do_create_element(self, url):
        return Gst.parse_launch(self.launch)

    def on_configure(self, _factory, media):
        patch = media.get_element().get_by_name("patch")
        if patch is None:
            return

        def probe(_pad, _info):
            # The colour set now is drawn into the next frame, one period (40 ms) later.
            g = time_level(time.time() + 0.040)
            patch.set_property("foreground-color", 0xFF000000 | g << 16 | g << 8 | g)
            return Gst.PadProbeReturn.OK

        patch.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, probe)


class Camera:
    def __init__(self, address, port):
        self.address = address
        self.server = GstRtspServer.RTSPServer()
        self.server.set_address(address)
        self.server.set_service(str(port))
        self.factories = {
            "/main.264": Factory(704, 576, PATCH),
            "/sub.264": Factory(352, 288, PATCH // 2),
        }
        self.serving = False
        self.start()
        self.source = self.server.attach(None)
        if self.source == 0:
            raise OSError(f"cannot listen on {address}:{port}")

    def start(self):
        if self.serving:
            return
        mounts = self.server.get_mount_points()
        for path, factory in self.factories.items():
            mounts.add_factory(path, factory)
        self.serving = True

    def stop(self):
        if not self.serving:
            return
        mounts = self.server.get_mount_points()
        for path in self.factories:
            mounts.remove_factory(path)
        self.server.client_filter(lambda _s, _c: GstRtspServer.RTSPFilterResult.REMOVE)
        self.serving = False

    def viewers(self):
        return len(self.server.client_filter(None))


def control_server(port, cameras, ready):
    by_address = {c.address: c for c in cameras}
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", port))
    sock.listen(4)
    ready["control-port"] = sock.getsockname()[1]

    def on_main(action, who, done):
        targets = cameras if who == "all" else [by_address[who]]
        result = [getattr(c, action)() for c in targets]
        done.append(result)
        return False

    def run(action, who):
        # GStreamer's server objects belong to the main loop's thread.
        done = []
        GLib.idle_add(on_main, action, who, done)
        for _ in range(200):
            if done:
                return done[0]
            time.sleep(0.01)
        raise TimeoutError("main loop busy")

    def serve(conn):
        with conn, conn.makefile("rw", encoding="utf-8", newline="\n") as f:
            for line in f:
                words = line.split()
                try:
                    if len(words) == 2 and words[0] in ("stop", "start") and \
                            (words[1] == "all" or words[1] in by_address):
                        run(words[0], words[1])
                        f.write("ok\n")
                    elif len(words) == 2 and words[0] == "viewers" and words[1] in by_address:
                        f.write(f"ok {run('viewers', words[1])[0]}\n")
                    else:
                        f.write("error unknown line\n")
                except Exception as e:  # noqa: BLE001 - the answer names it
                    f.write(f"error {e}\n")
                f.flush()

    def accept():
        while True:
            conn, _ = sock.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--address", action="append", required=True)
    p.add_argument("--port", type=int, default=554)
    p.add_argument("--control-port", type=int)
    p.add_argument("--ready-file")
    args = p.parse_args()

    Gst.init(None)
    cameras = [Camera(a, args.port) for a in args.address]
    ready = {"rtsp-port": args.port}
    if args.control_port is not None:
        control_server(args.control_port, cameras, ready)

    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            for k, v in ready.items():
                f.write(f"{k} {v}\n")
        os.replace(tmp, args.ready_file)
    loop.run()


if __name__ == "__main__":
    sys.exit(main())
