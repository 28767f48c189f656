#!/usr/bin/env python3
"""A scripted RTP peer written from RFC 3550, 3389 and 4733: it sends a 1 kHz PCMU tone with
seeded loss, reordering and duplicates, a comfort-noise pause, two telephone events and
malformed datagrams, at the real pace of 20 ms frames. It prints "malformed N" at the end.
With --rtcp it also aims RTCP at that port: every half second a set of malformed packets
(lengths, counts, items and reasons past the datagram's end, an APP shorter than its
header), and a flood of well-formed APP packets, ten each frame; it then first prints
"rtcp bad N app M"."""

import argparse
import math
import random
import socket
import struct
import sys
import time

PCMU = 0
CN = 13
BIAS = 0x84
CLIP = 32635


def ulaw(sample):
    """G.711 mu-law of one 16-bit sample."""
    sign = 0x80 if sample < 0 else 0
    magnitude = min(abs(sample), CLIP) + BIAS
    exponent = 7
    mask = 0x4000
    while exponent > 0 and not magnitude & mask:
        exponent -= 1
        mask >>= 1
    mantissa = (magnitude >> (exponent + 3)) & 0x0F
    return ~(sign | (exponent << 4) | mantissa) & 0xFF


def header(marker, payload_type, sequence, timestamp, ssrc, first=0x80):
    return struct.pack("!BBHII", first, (0x80 if marker else 0) | payload_type,
                       sequence & 0xFFFF, timestamp & 0xFFFFFFFF, ssrc)


RTCP_SR, RTCP_RR, RTCP_SDES, RTCP_BYE, RTCP_APP = 200, 201, 202, 203, 204
APP_PER_FRAME = 10


def rtcp_header(count, packet_type, length_words, first=0x80):
    return struct.pack("!BBH", first | count, packet_type, length_words)


def sender_info(ssrc):
    return struct.pack("!IIIIII", ssrc, 0x83AA7E80, 0, 160, 1, 160)


def bad_rtcp(ssrc):
    """RTCP packets whose fields reach past the datagram, or that break RFC 3550 otherwise."""
    block = struct.pack("!IIIIII", ssrc + 1, 0, 1, 0, 0, 0)
    return [
        rtcp_header(0, RTCP_SR, 6)[:3],                                   # shorter than a header
        rtcp_header(0, RTCP_SR, 6, first=0x40) + sender_info(ssrc)[:24],  # version 1
        rtcp_header(31, RTCP_SR, 6) + sender_info(ssrc)[:24],             # 31 blocks, none there
        rtcp_header(0, RTCP_SR, 0xFFFF) + sender_info(ssrc)[:24],         # length past the end
        rtcp_header(1, RTCP_RR, 1) + struct.pack("!I", ssrc),             # block cut off
        rtcp_header(1, RTCP_RR, 7) + struct.pack("!I", ssrc) + block[:10],
        rtcp_header(31, RTCP_SDES, 2) + struct.pack("!IBB", ssrc, 1, 255) + b"x" * 2,  # item past the end
        rtcp_header(1, RTCP_BYE, 2) + struct.pack("!IB", ssrc, 200) + b"bye",         # reason past the end
        rtcp_header(0, RTCP_APP, 1) + struct.pack("!I", ssrc),            # APP below its header
        rtcp_header(0, RTCP_APP, 0xFFFF) + struct.pack("!I", ssrc) + b"QEL1" + b"\xAA" * 300,
        rtcp_header(0, 210, 1) + struct.pack("!I", ssrc),                 # unknown type
        rtcp_header(0, RTCP_SR, 6) + sender_info(ssrc) + b"\x80\xC9\xFF",  # compound, second cut
    ]


def app_packet(ssrc, serial):
    data = struct.pack("!I", serial)
    return rtcp_header(1, RTCP_APP, (12 + len(data)) // 4 - 1) + struct.pack("!I", ssrc) + b"QEL1" + data


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--to", required=True, help="ADDRESS:PORT of the engine's RTP socket")
    parser.add_argument("--bind", required=True, help="own address")
    parser.add_argument("--port", type=int, default=0, help="own port (0: any)")
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--event-type", type=int, default=101)
    parser.add_argument("--rtcp", help="ADDRESS:PORT of an RTCP socket for malformed RTCP and an APP flood")
    args = parser.parse_args()
    host, port = args.to.rsplit(":", 1)
    target = (host, int(port))
    rtcp_target = None
    if args.rtcp:
        rtcp_host, rtcp_port = args.rtcp.rsplit(":", 1)
        rtcp_target = (rtcp_host, int(rtcp_port))
    rtcp_bad = 0
    apps = 0
    rng = random.Random(args.seed)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.bind, args.port))

    ssrc = 0x1234ABCD
    sequence = rng.randrange(65536)
    timestamp = rng.randrange(1 << 32)
    frames = int(args.seconds * 50)
    pause = range(frames // 3, frames // 3 + 15)       # 300 ms of comfort noise
    events = {frames // 2: 7, frames // 2 + 10: 11}    # digit 7, then "#"
    malformed = 0
    held = None          # a packet kept back to be sent after the next (reordering)
    start = time.monotonic()
    marker = True
    event_left = 0

    for frame in range(frames):
        datagrams = []
        if frame in events:
            event, event_ts, event_left = events[frame], timestamp, 5
        if event_left:
            # 100 ms event over five frames: start with marker, updates, the end three times.
            step = 5 - event_left + 1
            end = event_left == 1
            payload = struct.pack("!BBH", event, (0x80 if end else 0) | 10, step * 160)
            for _ in range(3 if end else 1):
                datagrams.append(header(step == 1, args.event_type, sequence, event_ts, ssrc) + payload)
                sequence += 1
            event_left -= 1
            marker = True
        elif frame in pause:
            if frame == pause.start:
                datagrams.append(header(False, CN, sequence, timestamp, ssrc) + bytes([40]))
                sequence += 1
            marker = True
        else:
            samples = [int(8000 * math.sin(2 * math.pi * 1000 * (frame * 160 + i) / 8000))
                       for i in range(160)]
            packet = header(marker, PCMU, sequence, timestamp, ssrc) + bytes(ulaw(s) for s in samples)
            sequence += 1
            marker = False
            roll = rng.random()
            if roll < 0.05:
                pass                            # lost
            elif roll < 0.10 and held is None:
                held = packet                   # sent after the next one
            elif roll < 0.15:
                datagrams += [packet, packet]   # duplicated
            else:
                datagrams.append(packet)
                if held is not None:
                    datagrams.append(held)
                    held = None
        if frame % 25 == 10:
            bad = [
                header(False, PCMU, sequence, timestamp, ssrc)[:8],                       # truncated
                header(False, PCMU, sequence, timestamp, ssrc, first=0x8F) + b"\0" * 8,  # CSRCs past the end
                header(False, PCMU, sequence, timestamp, ssrc, first=0xA0) + b"\0" * 3 + b"\xc8",  # padding
                header(False, PCMU, sequence, timestamp, ssrc, first=0x40) + b"\xff" * 160,  # version 1
            ]
            datagrams += bad
            malformed += len(bad)
        for datagram in datagrams:
            sock.sendto(datagram, target)
        if rtcp_target:
            rtcp = [app_packet(ssrc, apps + i) for i in range(APP_PER_FRAME)]
            apps += APP_PER_FRAME
            if frame % 25 == 5:
                bad = bad_rtcp(ssrc)
                rtcp += bad
                rtcp_bad += len(bad)
            for datagram in rtcp:
                sock.sendto(datagram, rtcp_target)
        timestamp += 160
        delay = start + (frame + 1) * 0.02 - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    if rtcp_target:
        print("rtcp bad %d app %d" % (rtcp_bad, apps), flush=True)
    print("malformed %d" % malformed, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
