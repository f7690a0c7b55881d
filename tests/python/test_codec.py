"""encode and decode: the library's builder and the receiver's framing,
seen from Python."""

import random

import pytest

import klov32

# (address, type, sequence, payload, wire bytes): packets worked out by hand
# from the wire format (Fletcher check bytes, doubled DLE bytes).
WORKED = [
    (1, klov32.TYPE_DATA, 1, b"abc", "10 02 01 11 61 62 63 31 95 10 03"),
    (1, klov32.TYPE_INIT, 0, b"", "10 02 01 00 FC 02 10 03"),
    (5, klov32.TYPE_ACK, 0, b"", "10 02 05 02 EC 0C 10 03"),
    (5, klov32.TYPE_RESPONSE, 7, b"OK", "10 02 05 73 4F 4B 94 58 10 03"),
    (1, klov32.TYPE_DATA, 1, b"\x64", "10 02 01 11 64 FF 89 10 03"),  # C0 is 255
    (1, klov32.TYPE_DATA, 1, b"\x67\x38", "10 02 01 11 67 38 10 10 3E 10 03"),  # C0 is DLE
    (1, klov32.TYPE_DATA, 1, b"\x30\x78", "10 02 01 11 30 78 35 10 10 10 03"),  # C1 is DLE
    (16, klov32.TYPE_DATA, 2, b"\x10\x10", "10 02 10 10 21 10 10 10 10 DA D3 10 03"),
]


@pytest.mark.parametrize("address, type_, sequence, payload, wire", WORKED)
def test_encode_gives_the_worked_bytes(address, type_, sequence, payload, wire):
    assert klov32.encode(address, type_, sequence, payload) == bytes.fromhex(wire)


def test_constants_are_the_packet_types():
    assert (klov32.TYPE_INIT, klov32.TYPE_DATA, klov32.TYPE_ACK, klov32.TYPE_RESPONSE) == (0, 1, 2, 3)


@pytest.mark.parametrize("address, type_, sequence, payload, wire", WORKED)
def test_decode_gives_back_what_was_encoded(address, type_, sequence, payload, wire):
    frames = klov32.decode(bytes.fromhex(wire))
    assert frames == [klov32.Frame(address, type_, sequence, payload, True, 0, len(bytes.fromhex(wire)))]


# Payloads that stress the doubling: all DLE, the delimiter bytes, every
# byte value, the largest a receiver takes.
HEAVY = [
    b"\x10" * 250,
    b"\x10\x02\x10\x03" * 60,
    bytes(range(253)),
    bytes(range(3, 256)),
    b"\xff" * 253,
    b"\x10\x10\x10\x03\x10\x02",
]


@pytest.mark.parametrize("payload", HEAVY, ids=lambda p: "%d bytes from %02x" % (len(p), p[0]))
def test_dle_heavy_payloads_round_trip(payload):
    wire = klov32.encode(200, klov32.TYPE_RESPONSE, 9, payload)
    assert klov32.decode(wire) == [klov32.Frame(200, klov32.TYPE_RESPONSE, 9, payload, True, 0, len(wire))]


def test_random_stream_gives_every_frame_at_its_offset():
    rng = random.Random(25)
    stream = bytearray()
    expected = []
    for _ in range(300):
        # Stray bytes between frames: neither DLE, so that none starts a frame.
        stream += bytes(rng.choice([0x00, 0x02, 0x03, 0x55, 0xFF]) for _ in range(rng.randrange(4)))
        payload = bytes(rng.choice([0x10, 0x02, 0x03, rng.randrange(256)]) for _ in range(rng.randrange(120)))
        address, type_, sequence = rng.randrange(256), rng.randrange(16), rng.randrange(16)
        wire = klov32.encode(address, type_, sequence, payload)
        expected.append(klov32.Frame(address, type_, sequence, payload, True, len(stream), len(wire)))
        stream += wire
    assert klov32.decode(stream) == expected
    # Any bytes-like object.
    assert klov32.decode(memoryview(stream)) == expected
    assert klov32.decode(bytearray(stream)) == expected


def flip_changes_framing(wire, at, flipped):
    return wire[at] == 0x10 or flipped == 0x10


def test_every_damaged_copy_is_caught():
    """One flipped bit anywhere: decode never reports an intact frame with
    other content, and a damaged body byte gives its frame with ok false."""
    payload = b"\x10\x02hello\x10\x03"
    wire = klov32.encode(7, klov32.TYPE_DATA, 3, payload)
    original = klov32.decode(wire)[0]
    for at in range(len(wire)):
        for bit in range(8):
            damaged = bytearray(wire)
            damaged[at] ^= 1 << bit
            frames = klov32.decode(damaged)
            for frame in frames:
                assert not frame.ok or frame == original, "byte %d bit %d: %r" % (at, bit, frame)
            inside_body = 2 <= at < len(wire) - 2
            if inside_body and not flip_changes_framing(wire, at, damaged[at]):
                assert len(frames) == 1 and not frames[0].ok, "byte %d bit %d: %r" % (at, bit, frames)
                assert (frames[0].offset, frames[0].size) == (0, len(wire))


def test_swapped_bytes_fail_the_second_check_byte():
    # The byte sum stays a multiple of 255; only the second sum tells.
    good = klov32.encode(1, klov32.TYPE_DATA, 1, b"abc")
    swapped = bytearray(good)
    swapped[4], swapped[5] = swapped[5], swapped[4]
    (frame,) = klov32.decode(swapped)
    assert (frame.payload, frame.ok) == (b"bac", False)


# (name, wire bytes, frames as (offset, size, address, type, sequence, payload, ok))
FRAMING = [
    ("a DLE STX restarts the frame", "10 02 01 02 10 02 01 11 61 62 63 31 95 10 03", [(4, 11, 1, 1, 1, b"abc", True)]),
    ("stray bytes before and after", "55 10 03 10 02 01 11 61 62 63 31 95 10 03 AA", [(3, 11, 1, 1, 1, b"abc", True)]),
    ("a DLE pair of another byte is dropped", "10 02 01 11 10 41 61 62 63 31 95 10 03", [(0, 13, 1, 1, 1, b"abc", True)]),
    ("an unfinished frame at the end", "10 02 01 11 61 62 63 31 95 10", []),
    ("a frame that lost its DLE STX", "01 11 61 62 63 31 95 10 03", []),
    ("an empty body", "10 02 10 03", [(0, 4, -1, -1, -1, b"", False)]),
    ("a body of two bytes that passes the byte sum", "10 02 01 FE 10 03", [(0, 6, 1, 14, 15, b"", False)]),
]


@pytest.mark.parametrize("name, wire, expected", FRAMING, ids=[case[0] for case in FRAMING])
def test_framing_as_the_receiver_frames(name, wire, expected):
    got = [(f.offset, f.size, f.address, f.type, f.sequence, f.payload, f.ok) for f in klov32.decode(bytes.fromhex(wire))]
    assert got == expected


def test_bodies_a_receiver_drops_are_not_frames():
    # 253 payload bytes are the most a receiver takes; the builder makes 254,
    # whose 258-byte body a receiver drops.
    largest = klov32.encode(1, klov32.TYPE_DATA, 1, b"a" * 253)
    assert [f.payload for f in klov32.decode(largest)] == [b"a" * 253]
    assert klov32.decode(klov32.encode(1, klov32.TYPE_DATA, 1, b"a" * 254)) == []
    # A frame behind a dropped one is found.
    behind = klov32.encode(2, klov32.TYPE_ACK, 4, b"")
    assert klov32.decode(klov32.encode(1, klov32.TYPE_DATA, 1, b"a" * 254) + behind) == [
        klov32.Frame(2, klov32.TYPE_ACK, 4, b"", True, 262, len(behind))
    ]


def test_long_input_is_read_whole():
    wire = klov32.encode(3, klov32.TYPE_DATA, 5, b"x" * 100)
    stream = b"\x00" * 100000 + wire
    assert [f.offset for f in klov32.decode(stream)] == [100000]
    assert klov32.decode(b"") == []


# (call, exception): every bad argument is refused before any work.
BAD_ARGUMENTS = [
    (lambda: klov32.encode(256, 1, 1, b""), ValueError),
    (lambda: klov32.encode(-1, 1, 1, b""), ValueError),
    (lambda: klov32.encode(1, 16, 1, b""), ValueError),
    (lambda: klov32.encode(1, 1, 16, b""), ValueError),
    (lambda: klov32.encode(1, 1, 1, b"a" * 255), ValueError),
    (lambda: klov32.encode(1, 1, 1, b"\x10" * 254), ValueError),  # doubled, it does not fit 512 bytes
    (lambda: klov32.encode(1, 1, 1, "text"), TypeError),
    (lambda: klov32.encode("1", 1, 1, b""), TypeError),
    (lambda: klov32.encode(1.0, 1, 1, b""), TypeError),
    (lambda: klov32.encode(True, 1, 1, b""), TypeError),
    (lambda: klov32.decode("10 02"), TypeError),
    (lambda: klov32.decode(None), TypeError),
]


@pytest.mark.parametrize("call, exception", BAD_ARGUMENTS)
def test_bad_arguments_raise(call, exception):
    with pytest.raises(exception):
        call()


def test_encode_takes_any_bytes_like_payload():
    expected = bytes.fromhex("10 02 01 11 61 62 63 31 95 10 03")
    for payload in (b"abc", bytearray(b"abc"), memoryview(b"xabcx")[1:4], [0x61, 0x62, 0x63]):
        if isinstance(payload, list):
            with pytest.raises(TypeError):
                klov32.encode(1, 1, 1, payload)
        else:
            assert klov32.encode(1, 1, 1, payload) == expected
