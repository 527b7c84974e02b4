#!/usr/bin/python3
"""One call participant on aiortc, driven by the test over standard input and output.

Every line either way is one JSON object:
  out {"type": "offer", "sdp": ...}          the join offer, with every candidate, at start
  in  {"type": "answer", "sdp": ...}         the node's answer to it
  in  {"type": "offer", "sdp": ...}          a renegotiation offer of the node
  out {"type": "answer", "sdp": ...}         this peer's answer to it
  in  {"type": "report"}
  out {"type": "report", "tracks": [{"id", "kind", "frames"}], "state": ...}
  in  {"type": "quit"}
  out {"type": "error", "message": ...}      a step that failed
It sends a synthetic audio and video track and decodes whatever the node forwards. Only
127.0.0.1 is offered as a candidate, and no STUN server is used, so it stays on loopback.
"""

import asyncio
import json
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import AudioStreamTrack, MediaStreamError, VideoStreamTrack

# aioice leaves loopback addresses out of its host candidates.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

received = []  # [{"id", "kind", "frames"}]


def emit(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


async def consume(track, entry):
    try:
        while True:
            await track.recv()
            entry["frames"] += 1
    except MediaStreamError:
        pass


async def main():
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))

    @pc.on("track")
    def on_track(track):
        entry = {"id": track.id, "kind": track.kind, "frames": 0}
        received.append(entry)
        asyncio.ensure_future(consume(track, entry))

    pc.addTrack(AudioStreamTrack())
    pc.addTrack(VideoStreamTrack())
    await pc.setLocalDescription(await pc.createOffer())
    emit({"type": "offer", "sdp": pc.localDescription.sdp})

    loop = asyncio.get_event_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        message = json.loads(line)
        kind = message.get("type")
        try:
            if kind == "answer":
                await pc.setRemoteDescription(RTCSessionDescription(message["sdp"], "answer"))
            elif kind == "offer":
                await pc.setRemoteDescription(RTCSessionDescription(message["sdp"], "offer"))
                await pc.setLocalDescription(await pc.createAnswer())
                emit({"type": "answer", "sdp": pc.localDescription.sdp})
            elif kind == "report":
                emit({"type": "report", "tracks": received, "state": pc.connectionState})
            elif kind == "quit":
                break
        except Exception as e:  # the test reads the failure instead of a hung peer
            emit({"type": "error", "message": "%s: %r" % (kind, e)})
    await pc.close()


asyncio.run(main())
