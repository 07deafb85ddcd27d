#!/usr/bin/env python3
"""Writes the seed inputs of the client fuzz target into corpus/: short
sessions in the target's input format (see fuzz_client.cpp) that join a
server's match, take snapshots, events, names and high scores, and lose the
link, so the fuzzer starts from messages the client takes whole."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def frame(ms=33):
    return bytes([4, ms])


def message(body, fast=False):
    op = 3 | (0x80 if fast else 0)  # op % 5 == 3: two length bytes
    return bytes([op]) + struct.pack("<H", len(body)) + body


def snapshot(tick, ack, clock, goats):
    body = b"\x41" + struct.pack("<IHffHHBff", tick, ack, clock, 10.0, 0x0003, 0x0100, 255,
                                 1.5, -2.0)
    body += bytes([len(goats)])
    for slot, x, y, hook_state in goats:
        flags = 0x01 | (hook_state << 3)
        body += bytes([slot, flags])
        body += struct.pack("<9f", x, y, 0.5, -0.5, 1.0, 0.0, 0.0, 0.0, 0.0)
        body += bytes([255, 4])
        body += struct.pack("<6f", x + 1.0, y, 0.0, 0.0, 0.0, 2.0)
        body += struct.pack("<h", 3)
    return body


def event(kind, a, b, value, x, y):
    return b"\x42" + bytes([kind, a, b, value]) + struct.pack("<ff", x, y)


def names(records):
    body = b"\x43" + bytes([len(records)])
    for slot, name in records:
        body += bytes([slot]) + name.encode().ljust(16, b"\0")[:16]
    return body


def high_scores(records):
    body = b"\x44" + bytes([len(records)])
    for name, score in records:
        body += name.encode().ljust(16, b"\0")[:16] + struct.pack("<h", score)
    return body


def online_session(mode, clocks):
    data = bytes([mode, 0]) + frame()  # connected
    data += message(b"\x40\xff") + frame()
    data += message(b"\x40\x03") + message(names([(3, "Tester"), (5, "Nanny")]), fast=True)
    data += frame()
    for k, clock in enumerate(clocks):
        data += message(snapshot(100 + k, k, clock, [(3, 0.1 * k, 1.0, k % 3), (5, -2.0, 0.5, 0)]),
                        fast=k % 2 == 1)
        data += frame(33 if k % 4 else 50)
    data += message(event(1, 3, 5, 20, 0.0, 0.0)) + message(event(7, 3, 0, 14, 1.0, 1.0))
    data += message(event(11, 3, 2, 14, 0.0, 0.0)) + message(event(12, 3, 0, 0, 0.0, 0.0))
    data += message(high_scores([("Tester", 12), ("Nanny", 9)])) + frame()
    data += bytes([1]) + frame() + frame(100)  # the link is lost
    return data


def main():
    corpus = os.path.join(HERE, "corpus")
    os.makedirs(corpus, exist_ok=True)
    # Mode bit 5 draws the input; every drawn seed has an undrawn twin or
    # kin, so both paths start with something to mutate.
    seeds = {
        "join_and_play": online_session(0x20, [12.0 + k / 30 for k in range(12)]),
        "autoplay_round_end": online_session(0x29, [89.9, 89.95, 90.0, -7.0, -6.9, -0.02, 0.03,
                                                     0.06]),
        "local_match_watching": bytes([0x22]) + frame() + message(b"\x40\xff") + frame()
        + message(high_scores([("Server", 40)])) + frame(100) * 4,
        "tick_jump": online_session(0x08, [30.0, 30.1]) + message(snapshot(101000, 0, 30.2, []))
        + frame() + message(snapshot(104, 0, 30.2, [(3, 0.0, 0.0, 0)])) + frame(),
        "offline_play": bytes([0x11]) + frame(100) * 20,
        "offline_play_drawn": bytes([0x31]) + frame(100) * 20,
    }
    for name, data in seeds.items():
        with open(os.path.join(corpus, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
