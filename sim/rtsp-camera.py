#!/usr/bin/python3
"""RTSP side of the simulated cameras: every address serves /main.264 and /sub.264
(half the main size) over RTSP on its own port 554, each camera as it is configured.

The picture is a moving test pattern with the wall clock, plus two grey "time
patches" in the top-left corner so that a screen grab of the preview tells how old
the shown frame is:
    fine patch    level = (ms / 10) % 256     (10 ms steps, repeats every 2.56 s)
    coarse patch  level = (ms / 160) % 256    (160 ms steps, repeats every 40.96 s)
The coarse patch sits right of the fine one; each is PATCH pixels square on the main
stream (half on the sub stream).

    rtsp-camera.py --address 10.77.1.1 [--address ...] [--port 554]
                   [--camera ADDRESS=KEY=VALUE,...] [--hostile ADDRESS=MODE]
                   [--control-port P] [--ready-file F]

Camera settings (KEY=VALUE, comma-separated; applied to the next session):
    codec=h264|h265|mjpeg    profile=baseline|main|high (H.264)
    bframes=N                B-frames between references (H.264 main/high)
    params=inband|sdp|every-slice
                             parameter sets before each key frame, only in the SDP
                             (sprop-parameter-sets), or before every key-frame slice as
                             GStreamer's payloader does with config-interval=-1
    slices=N                 slices per picture
    fps=N                    frames per second (default 25); below 25 the sensor still
                             runs at 25 and the encoder takes every n-th picture, as a
                             camera's does
    vfr=N                    a variable frame rate: every 2 s the rate changes among
                             fps, N and halfway between, each interval off by up to a
                             quarter
    gop=N                    frames between key frames (default: one second)
    size=WxH                 main stream size (default 704x576; sub is half)
    audio=none|pcma|aac      an audio track beside the video
    bitrate=KBIT             video bit rate (default 2000)
    drift=PPM                the camera's clock runs PPM parts per million fast (or
                             slow, negative) against the PC's, as a camera's crystal
                             does: frames come that much more (or less) often than
                             their timestamps say
    auth=none|basic|digest   the camera asks for a login (401) of this kind...
    user=NAME password=PW    ...and takes this one (default admin / 12345)
    transport=tcp|udp        udp: the stream only over UDP (SETUP over TCP gets 461)

Hostile cameras (--hostile; a plain socket server instead of the GStreamer one):
    refuse       nothing listens on the port (connection refused)
    mute         accepts and never answers
    silent       answers DESCRIBE, SETUP and PLAY, then sends nothing
    noise        answers, then sends RTP packets of random bytes
    huge-sdp     announces an SDP of 1 GiB and sends bytes as fast as they go
    endless-nal  answers, then one fragmented NAL unit that never ends
    redirect-huge  answers DESCRIBE with a redirect (302) to a huge-sdp peer on
                   port 8554 of the same address
    redirect-self  answers DESCRIBE with a redirect to itself

Encoding runs only while a viewer is connected, so an idle fleet costs nothing.
Control channel (loopback TCP, one line in, one line out):
    stop <address|all>            drop the viewers and refuse new ones (404)
    start <address|all>           serve again
    restart <address|all> [MS]    drop the viewers, refuse for MS (default 1000), serve
    config <address|all> K=V,...  change settings for the next session
    viewers <address>             ok <number of open sessions>
    connections <address>         ok <number of RTSP connections accepted so far>
    watch <address> <path> <S>    another viewer (a recorder, say) plays the stream
                                  for S seconds, so that the next one joins it where
                                  it is, mid key-frame interval
    die <address|all>             the server ends as if killed: connections drop
                                  and new ones are refused, for good
Ends on SIGTERM/SIGINT.
"""
import argparse
import os
import random
import signal
import socket
import struct
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

PATCH = 48        # side of each time patch, pixels of the main stream
FINE_MS = 10      # one grey level of the fine patch
COARSE_MS = 160   # one grey level of the coarse patch

DEFAULTS = {
    "codec": "h264", "profile": "baseline", "bframes": "0", "params": "inband",
    "slices": "1", "fps": "25", "gop": "", "size": "704x576", "audio": "none",
    "bitrate": "2000", "drift": "0", "vfr": "", "auth": "none", "user": "admin", "password": "12345",
    "transport": "tcp",
}
CHOICES = {
    "codec": ("h264", "h265", "mjpeg"), "profile": ("baseline", "main", "high"),
    "params": ("inband", "sdp", "every-slice"), "audio": ("none", "pcma", "aac"),
    "auth": ("none", "basic", "digest"), "transport": ("tcp", "udp"),
}
HOSTILE = ("refuse", "mute", "silent", "noise", "huge-sdp", "endless-nal", "redirect-huge", "redirect-self")


def levels(now=None):
    ms = int((time.time() if now is None else now) * 1000)
    return (ms // FINE_MS) % 256, (ms // COARSE_MS) % 256


def parse_settings(text, base=None):
    """'k=v,k=v' over `base`; raises ValueError on an unknown key or value."""
    out = dict(base or DEFAULTS)
    for item in filter(None, text.split(",")):
        key, sep, value = item.partition("=")
        if not sep or key not in DEFAULTS:
            raise ValueError(f"unknown setting {item!r}")
        if key in CHOICES and value not in CHOICES[key]:
            raise ValueError(f"{key} is one of {', '.join(CHOICES[key])}")
        if key in ("bframes", "slices", "fps", "bitrate", "vfr") and not (value.isdigit() and 0 <= int(value) <= 100000):
            raise ValueError(f"{key} is a number")
        if key == "size":
            w, _, h = value.partition("x")
            if not (w.isdigit() and h.isdigit() and 64 <= int(w) <= 4096 and 64 <= int(h) <= 4096):
                raise ValueError("size is WxH")
        if key == "drift" and not (value.lstrip("-").isdigit() and abs(int(value)) <= 100000):
            raise ValueError("drift is a number of parts per million")
        out[key] = value
    if int(out["fps"]) < 1 or int(out["slices"]) < 1:
        raise ValueError("fps and slices are at least 1")
    if out["vfr"] and not 1 <= int(out["vfr"]) <= int(out["fps"]):
        raise ValueError("vfr is a rate from 1 to fps")
    return out


def video_encoder(s, width, height):
    fps = int(s["fps"])
    gop = int(s["gop"] or fps)
    kbit = max(100, int(s["bitrate"]) * width * height // (704 * 576))
    if s["codec"] == "mjpeg":
        return "jpegenc quality=50 ! rtpjpegpay name=pay0 pt=26 "
    if s["codec"] == "h265":
        # Access-unit delimiters, as camera encoders send them (and x264enc does).
        repeat = "aud=1:repeat-headers=0" if s["params"] == "sdp" else "aud=1:repeat-headers=1"
        slices = f":slices={s['slices']}" if int(s["slices"]) > 1 else ""
        return (f"x265enc tune=zerolatency speed-preset=ultrafast bitrate={kbit} key-int-max={gop} "
                f"option-string=\"{repeat}{slices}\" ! video/x-h265,profile=main "
                f"! rtph265pay name=pay0 pt=96 config-interval={-1 if s['params'] == 'every-slice' else 0} ")
    bframes = int(s["bframes"])
    # zerolatency turns B-frames off; without it x264 looks ahead and holds frames back.
    tune = "tune=zerolatency " if bframes == 0 else "rc-lookahead=0 sync-lookahead=0 b-adapt=false "
    opts = ["repeat-headers=0" if s["params"] == "sdp" else "repeat-headers=1"]
    if int(s["slices"]) > 1:
        opts.append(f"slices={s['slices']}")
    return (f"x264enc {tune}speed-preset=superfast bitrate={kbit} key-int-max={gop} bframes={bframes} "
            f"threads=1 option-string=\"{':'.join(opts)}\" "
            f"! video/x-h264,profile={s['profile']} "
            f"! rtph264pay name=pay0 pt=96 config-interval={-1 if s['params'] == 'every-slice' else 0} ")


def audio_branch(s):
    if s["audio"] == "pcma":
        return (" audiotestsrc is-live=true wave=sine freq=440 volume=0.1 "
                "! audio/x-raw,rate=8000,channels=1 ! alawenc ! rtppcmapay name=pay1 pt=8 ")
    if s["audio"] == "aac":
        return (" audiotestsrc is-live=true wave=sine freq=440 volume=0.1 "
                "! audio/x-raw,rate=16000,channels=1 ! voaacenc bitrate=32000 ! rtpmp4gpay name=pay1 pt=97 ")
    return ""


def sensor_fps(s):
    return max(int(s["fps"]), 25)


def pipeline(s, width, height, patch):
    # The moving bars with the clock, and the two grey patches whose colours a pad
    # probe sets for every frame, composed into one picture at the sensor's rate; the
    # encoder takes what the frame rate asks of it ("gate": a variable rate).
    fps, sensor = int(s["fps"]), sensor_fps(s)
    rate = (f"  ! videorate drop-only=true ! video/x-raw,framerate={fps}/1 " if fps < sensor else "")
    return (
        "( compositor name=mix background=black "
        f"  sink_1::xpos=0 sink_1::ypos=0 sink_1::width={patch} sink_1::height={patch} "
        f"  sink_2::xpos={patch} sink_2::ypos=0 sink_2::width={patch} sink_2::height={patch} "
        f"  ! video/x-raw,format=I420,width={width},height={height},framerate={sensor}/1 "
        f"{rate}  ! identity name=gate ! {video_encoder(s, width, height)}"
        f" videotestsrc is-live=true pattern=smpte horizontal-speed=4 "
        f"  ! video/x-raw,width={width},height={height},framerate={sensor}/1 "
        "  ! clockoverlay time-format=\"%H:%M:%S\" font-desc=\"Sans 20\" "
        "    halignment=right valignment=bottom shaded-background=true "
        "  ! mix.sink_0 "
        f" videotestsrc is-live=true pattern=solid-color name=fine "
        f"  ! video/x-raw,width={patch},height={patch},framerate={sensor}/1 ! mix.sink_1 "
        f" videotestsrc is-live=true pattern=solid-color name=coarse "
        f"  ! video/x-raw,width={patch},height={patch},framerate={sensor}/1 ! mix.sink_2 "
        f"{audio_branch(s)})"
    )


def variable_rate(s):
    """A probe that lets pictures through at a rate that changes every 2 s."""
    rates = (int(s["fps"]), int(s["vfr"]), (int(s["fps"]) + int(s["vfr"])) // 2)
    due = [0]

    def probe(_pad, info):
        pts = info.get_buffer().pts
        if pts < due[0]:
            return Gst.PadProbeReturn.DROP
        rate = rates[pts // (2 * Gst.SECOND) % len(rates)]
        due[0] = pts + int(Gst.SECOND / rate * random.uniform(0.75, 1.25))
        return Gst.PadProbeReturn.OK
    return probe


class Factory(GstRtspServer.RTSPMediaFactory):
    def __init__(self, camera, half):
        super().__init__()
        self.camera = camera
        self.half = half
        self.set_shared(True)
        self.set_latency(0)
        if camera.settings["transport"] == "udp":
            self.set_protocols(GstRtsp.RTSPLowerTrans.UDP)
        if camera.settings["auth"] != "none":
            self.add_role_from_structure(Gst.Structure.new_from_string(
                "viewer, media.factory.access=(boolean)true, media.factory.construct=(boolean)true"))
        self.connect("media-configure", self.on_configure)

    def do_create_element(self, url):
        s = self.camera.settings
        w, _, h = s["size"].partition("x")
        w, h = int(w), int(h)
        if self.half:
            w, h = w // 2 // 2 * 2, h // 2 // 2 * 2
        return Gst.parse_launch(pipeline(s, w, h, PATCH // 2 if self.half else PATCH))

    def on_configure(self, _factory, media):
        drift = int(self.camera.settings["drift"])
        if drift:
            # A clock of the camera's own that runs fast or slow: the live sources make
            # their frames by it and stamp them with its time.
            clock = Gst.SystemClock()
            now = clock.get_internal_time()
            clock.set_calibration(now, now, 1000000 + drift, 1000000)
            media.set_clock(clock)
        element = media.get_element()
        gate = element.get_by_name("gate")
        if gate is not None and self.camera.settings["vfr"]:
            gate.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, variable_rate(self.camera.settings))
        fine, coarse = element.get_by_name("fine"), element.get_by_name("coarse")
        if fine is None or coarse is None:
            return
        period = 1.0 / sensor_fps(self.camera.settings)

        def painter(source, which):
            # Each source's colour is set from its own streaming thread: setting it
            # from another thread races with the drawing and crashes videotestsrc.
            def probe(_pad, _info):
                # The colour set now is drawn into the next frame, one period later.
                g = levels(time.time() + period)[which]
                source.set_property("foreground-color", 0xFF000000 | g << 16 | g << 8 | g)
                return Gst.PadProbeReturn.OK
            return probe

        fine.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, painter(fine, 0))
        coarse.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, painter(coarse, 1))


class Camera:
    def __init__(self, address, port, settings):
        self.address = address
        self.port = port
        self.settings = settings
        self.server = GstRtspServer.RTSPServer()
        self.server.set_address(address)
        self.server.set_service(str(port))
        self.serving = False
        self.factories = {}
        self.accepted = 0
        self.server.connect("client-connected", self.on_client)
        self.start()
        self.source = self.server.attach(None)
        if self.source == 0:
            raise OSError(f"cannot listen on {address}:{port}")

    def on_client(self, _server, _client):
        self.accepted += 1

    def connections(self):
        return self.accepted

    def start(self):
        if self.serving:
            return
        self.server.set_auth(self.login())
        # New factories: a changed setting must not reuse a shared media of the old one.
        self.factories = {"/main.264": Factory(self, False), "/sub.264": Factory(self, True)}
        mounts = self.server.get_mount_points()
        for path, factory in self.factories.items():
            mounts.add_factory(path, factory)
        self.serving = True

    def login(self):
        s = self.settings
        if s["auth"] == "none":
            return None
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "viewer")
        if s["auth"] == "digest":
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
            auth.add_digest(s["user"], s["password"], token)
        else:
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(s["user"], s["password"]), token)
        return auth

    def stop(self):
        if not self.serving:
            return
        mounts = self.server.get_mount_points()
        for path in self.factories:
            mounts.remove_factory(path)
        self.server.client_filter(lambda _s, _c: GstRtspServer.RTSPFilterResult.REMOVE)
        self.serving = False

    def restart(self, ms=1000):
        self.stop()
        GLib.timeout_add(ms, lambda: self.start() and False)

    def config(self, text):
        self.settings = parse_settings(text, self.settings)

    def viewers(self):
        return len(self.server.client_filter(None))

    def watch(self, path, seconds):
        # A plain RTSP viewer over TCP that reads and drops what comes.
        threading.Thread(target=watch_stream, args=(self.address, self.port, path, seconds), daemon=True).start()

    def die(self):
        # As a camera whose server process is killed: the listening socket closes (new
        # connections are refused) and the viewers' connections drop without a word.
        if self.source:
            GLib.source_remove(self.source)
            self.source = 0
        self.server.client_filter(lambda _s, _c: GstRtspServer.RTSPFilterResult.REMOVE)
        self.serving = False


def watch_stream(address, port, path, seconds):
    deadline = time.monotonic() + seconds
    url = f"rtsp://{address}:{port}{path}"
    try:
        with socket.create_connection((address, port), timeout=5) as conn:
            def ask(cseq, request):
                conn.sendall(f"{request}\r\nCSeq: {cseq}\r\n\r\n".encode())
                def more(n):
                    got = conn.recv(n)
                    if not got:  # the camera closed (a restart, a die) mid-reply
                        raise OSError("closed")
                    return got
                head = b""
                while b"\r\n\r\n" not in head and len(head) < 65536:
                    head += more(1)
                text = head.decode("latin-1")
                length = next((int(ln.split(":", 1)[1]) for ln in text.split("\r\n")
                               if ln.lower().startswith("content-length:")), 0)
                body = b""
                while len(body) < min(length, 65536):
                    body += more(length - len(body))
                return text, body.decode("latin-1")
            _, sdp = ask(1, f"DESCRIBE {url} RTSP/1.0\r\nAccept: application/sdp")
            control = next((ln[10:] for ln in sdp.split("\r\n") if ln.startswith("a=control:") and ln != "a=control:*"),
                           "stream=0")
            reply, _ = ask(2, f"SETUP {url}/{control} RTSP/1.0\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1")
            session = next((ln.split(":", 1)[1].strip().split(";")[0] for ln in reply.split("\r\n")
                            if ln.lower().startswith("session:")), "")
            ask(3, f"PLAY {url} RTSP/1.0\r\nSession: {session}")
            while time.monotonic() < deadline and conn.recv(65536):
                pass
    except OSError:
        pass


# --- hostile cameras: plain sockets, every loop bounded in bytes and time ---------

SPROP = "Z0LAHtkAWBJbARAAAAMAEAAAAwMo8WLkgA==,aMuDyyA="  # 352x288 baseline
HOSTILE_LIMIT_S = 120          # a connection lasts at most this long
HOSTILE_LIMIT_BYTES = 1 << 30  # and sends at most this much


def sdp_text(address):
    return ("v=0\r\no=- 1 1 IN IP4 {0}\r\ns=camera\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
            "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
            "a=fmtp:96 packetization-mode=1;sprop-parameter-sets={1}\r\n"
            "a=control:stream=0\r\n").format(address, SPROP)


REDIRECT_PORT = 8554  # where redirect-huge sends the viewer: a huge-sdp peer


class HostileCamera:
    def __init__(self, address, port, mode):
        self.address, self.port, self.mode = address, port, mode
        self.accepted = 0
        self.sock = None
        if mode == "refuse":
            return
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, port))
        self.sock.listen(8)
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            conn, _ = self.sock.accept()
            self.accepted += 1
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def connections(self):
        return self.accepted

    def serve(self, conn):
        deadline = time.monotonic() + HOSTILE_LIMIT_S
        conn.settimeout(HOSTILE_LIMIT_S)
        try:
            with conn:
                buf = b""
                while time.monotonic() < deadline:
                    data = conn.recv(4096)
                    if not data:
                        return
                    if self.mode == "mute":
                        continue
                    buf += data
                    if len(buf) > 65536:
                        return
                    while b"\r\n\r\n" in buf:
                        head, _, buf = buf.partition(b"\r\n\r\n")
                        if self.answer(conn, head.decode("latin-1"), deadline):
                            return
        except OSError:
            pass

    def answer(self, conn, head, deadline):
        """Answers one request; True when the connection is done."""
        lines = head.split("\r\n")
        method = lines[0].split(" ")[0]
        cseq = next((ln.split(":", 1)[1].strip() for ln in lines if ln.lower().startswith("cseq:")), "0")
        ok = f"RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\n"
        if method == "OPTIONS":
            conn.sendall((ok + "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n\r\n").encode())
        elif method == "DESCRIBE" and self.mode.startswith("redirect-"):
            port = self.port if self.mode == "redirect-self" else REDIRECT_PORT
            conn.sendall((f"RTSP/1.0 302 Moved Temporarily\r\nCSeq: {cseq}\r\n"
                          f"Location: rtsp://{self.address}:{port}/main.264\r\n\r\n").encode())
            return True
        elif method == "DESCRIBE" and self.mode == "huge-sdp":
            conn.sendall((ok + "Content-Type: application/sdp\r\nContent-Length: 1073741824\r\n\r\n").encode())
            self.flood(conn, deadline, lambda n: b"a=x-filler:" + b"0" * (n - 13) + b"\r\n")
            return True
        elif method == "DESCRIBE":
            body = sdp_text(self.address).encode()
            conn.sendall((ok + f"Content-Base: rtsp://{self.address}/main.264/\r\n"
                          f"Content-Type: application/sdp\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body)
        elif method == "SETUP":
            conn.sendall((ok + "Session: 1234;timeout=60\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n")
                         .encode())
        elif method == "PLAY":
            conn.sendall((ok + "Session: 1234\r\n\r\n").encode())
            if self.mode == "noise":
                self.send_rtp(conn, deadline, lambda i: os.urandom(1000 + i % 400))
            elif self.mode == "endless-nal":
                # One FU-A fragment with the start bit, then continuations without end.
                start = bytes([0x7c, 0x85]) + os.urandom(1200)
                self.send_rtp(conn, deadline, lambda i: start if i == 0 else bytes([0x7c, 0x05]) + os.urandom(1200),
                              same_timestamp=True)
            elif self.mode == "silent":
                self.hold(conn, deadline)
            return True
        elif method == "TEARDOWN":
            conn.sendall((ok + "\r\n").encode())
            return True
        else:
            conn.sendall(f"RTSP/1.0 501 Not Implemented\r\nCSeq: {cseq}\r\n\r\n".encode())
        return False

    @staticmethod
    def hold(conn, deadline):
        while time.monotonic() < deadline:
            if not conn.recv(4096):
                return

    @staticmethod
    def flood(conn, deadline, chunk):
        sent = 0
        while sent < HOSTILE_LIMIT_BYTES and time.monotonic() < deadline:
            data = chunk(16384)
            conn.sendall(data)
            sent += len(data)

    @staticmethod
    def send_rtp(conn, deadline, payload, same_timestamp=False):
        sent, seq, i = 0, random.randrange(65536), 0
        ts = random.randrange(1 << 32)
        while sent < HOSTILE_LIMIT_BYTES and time.monotonic() < deadline:
            body = payload(i)
            rtp = struct.pack("!BBHII", 0x80, 96, seq, ts, 0x1234) + body
            conn.sendall(b"$\x00" + struct.pack("!H", len(rtp)) + rtp)
            sent += len(rtp) + 4
            seq = (seq + 1) & 0xFFFF
            i += 1
            if not same_timestamp:
                ts = (ts + 3600) & 0xFFFFFFFF
                time.sleep(0.005)


def control_server(port, cameras, ready, hostile=()):
    by_address = {c.address: c for c in cameras}
    by_address.update({h.address: h for h in hostile if h.port != REDIRECT_PORT})
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", port))
    sock.listen(4)
    ready["control-port"] = sock.getsockname()[1]

    def on_main(action, who, arg, done):
        targets = cameras if who == "all" else [by_address[who]]
        try:
            done.append(("ok", [getattr(c, action)(*arg) for c in targets]))
        except Exception as e:  # noqa: BLE001 - the answer names it
            done.append(("error", e))
        return False

    def run(action, who, *arg):
        # GStreamer's server objects belong to the main loop's thread.
        done = []
        GLib.idle_add(on_main, action, who, arg, done)
        for _ in range(200):
            if done:
                if done[0][0] == "error":
                    raise done[0][1]
                return done[0][1]
            time.sleep(0.01)
        raise TimeoutError("main loop busy")

    def serve(conn):
        with conn, conn.makefile("rw", encoding="utf-8", newline="\n") as f:
            for line in f:
                words = line.split()
                known = len(words) >= 2 and (words[1] == "all" or words[1] in by_address)
                try:
                    if known and len(words) == 2 and words[0] in ("stop", "start", "restart", "die"):
                        run(words[0], words[1])
                        f.write("ok\n")
                    elif known and len(words) == 3 and words[0] == "restart" and words[2].isdigit():
                        run("restart", words[1], min(int(words[2]), 600000))
                        f.write("ok\n")
                    elif known and len(words) == 3 and words[0] == "config":
                        run("config", words[1], words[2])
                        f.write("ok\n")
                    elif (known and len(words) == 4 and words[0] == "watch" and words[1] != "all"
                          and words[2].startswith("/") and words[3].isdigit()):
                        run("watch", words[1], words[2], min(int(words[3]), 3600))
                        f.write("ok\n")
                    elif known and len(words) == 2 and words[0] in ("viewers", "connections") and words[1] != "all":
                        f.write(f"ok {run(words[0], words[1])[0]}\n")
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
    p.add_argument("--camera", action="append", default=[], help="ADDRESS=KEY=VALUE,... (or all=...)")
    p.add_argument("--hostile", action="append", default=[], help="ADDRESS=MODE")
    p.add_argument("--control-port", type=int)
    p.add_argument("--ready-file")
    args = p.parse_args()

    settings = {a: dict(DEFAULTS) for a in args.address}
    for item in args.camera:
        who, _, text = item.partition("=")
        for a in args.address if who == "all" else [who]:
            if a not in settings:
                p.error(f"--camera: {who} is not an --address")
            try:
                settings[a] = parse_settings(text, settings[a])
            except ValueError as e:
                p.error(f"--camera {item}: {e}")
    hostile = {}
    for item in args.hostile:
        who, _, mode = item.partition("=")
        if who not in settings or mode not in HOSTILE:
            p.error(f"--hostile {item}: ADDRESS=one of {', '.join(HOSTILE)}")
        hostile[who] = mode

    Gst.init(None)
    cameras = [Camera(a, args.port, settings[a]) for a in args.address if a not in hostile]
    keep = [HostileCamera(a, args.port, m) for a, m in hostile.items()]
    keep += [HostileCamera(a, REDIRECT_PORT, "huge-sdp") for a, m in hostile.items() if m == "redirect-huge"]
    ready = {"rtsp-port": args.port}
    if args.control_port is not None:
        control_server(args.control_port, cameras, ready, keep)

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
    del keep


if __name__ == "__main__":
    sys.exit(main())
