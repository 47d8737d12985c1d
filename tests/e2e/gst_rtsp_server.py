"""A third-party RTSP server for the stream reader's interoperability test: GStreamer's RTSP
server (python3-gi, gir1.2-gst-rtsp-server-1.0) serving H.264 at /cam, over TLS when given a
certificate, with Basic authorization when given a user. The video is an MPEG-TS file, or without
one a live test pattern at 30 fps, whose timestamps are exact frame steps (the file's pass through
nanoseconds and come out a 90 kHz tick off now and then). Prints "ready" once it
listens. Run it with /usr/bin/python3 (Debian's, which has gi)."""
import argparse
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import Gio, GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

ROLE = "viewer"


def _main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", required=True)
    parser.add_argument("--file")
    parser.add_argument("--cert", help="PEM certificate and key in one file: serve over TLS")
    parser.add_argument("--user")
    parser.add_argument("--password")
    args = parser.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(args.port)
    factory = GstRtspServer.RTSPMediaFactory()
    if args.file:
        source = f'filesrc location="{args.file}" ! tsdemux'
    else:
        source = ("videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1"
                  " ! openh264enc")
    factory.set_launch(f"( {source} ! h264parse ! rtph264pay name=pay0 pt=96 )")
    factory.set_shared(False)
    factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)

    if args.cert or args.user:
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, ROLE)
        if args.user:
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), token)
        else:
            auth.set_default_token(token)
        if args.cert:
            auth.set_tls_certificate(Gio.TlsCertificate.new_from_file(args.cert))
        server.set_auth(auth)
        factory.add_role_from_structure(Gst.Structure.from_string(
            f"{ROLE}, media.factory.access=(boolean)true, "
            "media.factory.construct=(boolean)true")[0])

    server.get_mount_points().add_factory("/cam", factory)
    if server.attach(None) == 0:
        sys.exit("cannot listen on port " + args.port)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    _main()
