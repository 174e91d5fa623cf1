#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus: small WAVE files in every chunk layout the
tool handles, and the damaged forms it refuses."""
import os
import struct
import sys

out = sys.argv[1] if len(sys.argv) > 1 else "fuzz/corpus"
os.makedirs(out, exist_ok=True)


def le16(v):
    return struct.pack("<H", v & 0xFFFF)


def le32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def chunk(tag, body, pad=True):
    data = tag + le32(len(body)) + body
    return data + (b"\0" if pad and len(body) % 2 else b"")


def fmt(tag=1, ch=2, rate=44100, byte_rate=None, align=4, bits=16, extra=b""):
    if byte_rate is None:
        byte_rate = rate * 4
    return le16(tag) + le16(ch) + le32(rate) + le32(byte_rate) + le16(align) + le16(bits) + extra


def riff(body):
    return b"RIFF" + le32(4 + len(body)) + b"WAVE" + body


frames = b"".join(le16(v) + le16(-v) for v in (0, 1000, -32768, 32767, 5, -5, 0, 12345))
frames24 = b"".join(struct.pack("<i", v)[:3] + struct.pack("<i", -v)[:3] for v in (0, 1000, -8388608, 8388607, 5, -5))
PCM_GUID = b"\1\0\0\0\0\0\x10\0\x80\0\0\xaa\0\x38\x9b\x71"


def ext(bits, guid=PCM_GUID, rate=44100):
    align = 2 * bits // 8
    return fmt(tag=0xFFFE, rate=rate, byte_rate=rate * align, align=align, bits=bits,
               extra=le16(22) + le16(bits) + le32(3) + guid)


def rf64(fmt_chunk, data):
    ds64 = chunk(b"ds64", struct.pack("<QQQI", 4 + 36 + len(fmt_chunk) + 8 + len(data), len(data), len(data) // 4, 0))
    return b"RF64" + le32(0xFFFFFFFF) + b"WAVE" + ds64 + fmt_chunk + b"data" + le32(0xFFFFFFFF) + data
lst = chunk(b"LIST", b"INFOISFT" + le32(5) + b"tool\0", pad=True)
# An ID3v2.3 tag whose TXXX frame claims emphasis, after a title frame, with
# padding: the new form edits it on its way.
def id3_tag():
    def frame(fid, body):
        return fid + struct.pack(">I", len(body)) + b"\0\0" + body
    frames_ = frame(b"TIT2", b"\0Song") + frame(b"TXXX", b"\0PRE-EMPHASIS\0yes") + frame(b"TXXX", b"\0REPLAYGAIN_TRACK_GAIN\0-3 dB")
    body = frames_ + b"\0" * 8
    size = len(body)
    syncsafe = bytes([(size >> 21) & 0x7F, (size >> 14) & 0x7F, (size >> 7) & 0x7F, size & 0x7F])
    return b"ID3\3\0\0" + syncsafe + body
id3 = chunk(b"id3 ", id3_tag())
cases = {
    "canonical": riff(chunk(b"fmt ", fmt()) + chunk(b"data", frames)),
    "list_before": riff(lst + chunk(b"fmt ", fmt()) + chunk(b"data", frames)),
    "list_after": riff(chunk(b"fmt ", fmt()) + chunk(b"data", frames) + lst),
    "id3_after": riff(chunk(b"fmt ", fmt()) + chunk(b"data", frames) + id3 + lst),
    "id3_before": riff(chunk(b"fmt ", fmt()) + id3 + chunk(b"data", frames + b"\7")),
    "odd_pad": riff(chunk(b"junk", b"abc") + chunk(b"fmt ", fmt()) + chunk(b"data", frames)),
    "odd_nopad": riff(chunk(b"junk", b"abc", pad=False) + chunk(b"fmt ", fmt()) + chunk(b"data", frames)),
    "fmt18": riff(chunk(b"fmt ", fmt(extra=le16(0))) + chunk(b"data", frames)),
    "fmt40": riff(chunk(b"fmt ", fmt(tag=0xFFFE, extra=le16(22) + b"\0" * 22)) + chunk(b"data", frames)),
    "fmt14": riff(chunk(b"fmt ", fmt()[:14]) + chunk(b"data", frames)),
    "data0": riff(chunk(b"fmt ", fmt())) + b"data" + le32(0) + frames + b"\1\2",
    "data_minus1": riff(chunk(b"fmt ", fmt())) + b"data" + le32(0xFFFFFFFF) + frames,
    "data_odd": riff(chunk(b"fmt ", fmt()) + chunk(b"data", frames + b"\7") + lst),
    "data_huge": riff(chunk(b"fmt ", fmt())) + b"data" + le32(0x7FFFFFFF) + frames,
    "chunk_huge": riff(chunk(b"fmt ", fmt())) + b"junk" + le32(0x7FFFFFFF) + b"xx",
    "mono": riff(chunk(b"fmt ", fmt(ch=1, byte_rate=88200, align=2)) + chunk(b"data", frames)),
    "rate8000": riff(chunk(b"fmt ", fmt(rate=8000)) + chunk(b"data", frames)),
    "rate6367": riff(chunk(b"fmt ", fmt(rate=6367)) + chunk(b"data", frames)),
    "rate0": riff(chunk(b"fmt ", fmt(rate=0, byte_rate=0)) + chunk(b"data", frames)),
    "rifx": b"RIFX" + riff(b"")[4:],
    "not_wave": b"RIFF" + le32(4) + b"AVI ",
    "cut_header": riff(chunk(b"fmt ", fmt()))[:30],
    "cut_frame": riff(chunk(b"fmt ", fmt()) + chunk(b"data", frames))[:-3],
    "silence_tail": riff(chunk(b"fmt ", fmt()) + chunk(b"data", frames + b"\0" * 400)),
    "extensible16": riff(chunk(b"fmt ", ext(16)) + chunk(b"data", frames)),
    "extensible24": riff(chunk(b"fmt ", ext(24)) + chunk(b"data", frames24)),
    "extensible_float": riff(chunk(b"fmt ", ext(32, guid=b"\3" + PCM_GUID[1:])) + chunk(b"data", frames)),
    "pcm24": riff(chunk(b"fmt ", fmt(rate=48000, byte_rate=288000, align=6, bits=24)) + chunk(b"data", frames24) + lst),
    "rf64": rf64(chunk(b"fmt ", fmt()), frames),
    "rf64_24": rf64(chunk(b"fmt ", ext(24)), frames24),
    "rf64_no_ds64": b"RF64" + le32(0xFFFFFFFF) + b"WAVE" + chunk(b"fmt ", fmt()) + chunk(b"data", frames),
}
for name, data in cases.items():
    with open(os.path.join(out, name + ".wav"), "wb") as f:
        f.write(data)
print(f"{len(cases)} seed files in {out}")
