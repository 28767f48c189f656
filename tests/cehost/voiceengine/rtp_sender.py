#!/usr/bin/env python3
"""A scripted RTP peer written from RFC 3550, 3389 and 4733: it sends a 1 kHz PCMU tone with
seeded loss, reordering and duplicates, a comfort-noise pause, two telephone events and
malformed datagrams, at the real pace of 20 ms frames. It prints "malformed N" at the end."""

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--to", required=True, help="ADDRESS:PORT of the engine's RTP socket")
    parser.add_argument("--bind", required=True, help="own address")
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--event-type", type=int, default=101)
    args = parser.parse_args()
    host, port = args.to.rsplit(":", 1)
    target = (host, int(port))
    rng = random.Random(args.seed)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.bind, 0))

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
        timestamp += 160
        delay = start + (frame + 1) * 0.02 - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    print("malformed %d" % malformed, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
