// Writes the new-form target's seeds into the folder given: sheets of one
// and two files with tracks flagged and not, WAVE files of 16 and 24 bits,
// and FLAC parts both as files libFLAC wrote (with a CUESHEET block, a
// CUESHEET comment, emphasis tags) and as frames for the target to encode,
// under a spread of option bytes.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "new_form_input.h"

namespace {

void le16(std::string& s, unsigned v) {
    s += char(v & 0xFF);
    s += char((v >> 8) & 0xFF);
}

void le32(std::string& s, std::uint32_t v) {
    le16(s, v & 0xFFFF);
    le16(s, v >> 16);
}

// Interleaved stereo frames of a tone, `bytes` a sample.
std::string tone(std::size_t frames, int bytes) {
    std::string s;
    const double full = bytes == 3 ? 8388607.0 : 32767.0;
    for (std::size_t i = 0; i < frames; ++i)
        for (int ch = 0; ch < 2; ++ch) {
            auto v = std::int32_t(std::lround(0.9 * full * std::sin(double(i) * (0.05 + 0.03 * ch))));
            for (int b = 0; b < bytes; ++b)
                s += char((std::uint32_t(v) >> (8 * b)) & 0xFF);
        }
    return s;
}

// An ID3v2.3 tag whose TXXX frame claims emphasis, beside a title and a
// gain frame, with padding: converted files have it edited.
std::string id3Chunk() {
    auto frame = [](const std::string& id, const std::string& body) {
        std::string f = id;
        for (int shift = 24; shift >= 0; shift -= 8)
            f += char((body.size() >> shift) & 0xFF);
        return f + std::string(2, '\0') + body;
    };
    std::string body = frame("TIT2", std::string("\0Song", 5)) +
                       frame("TXXX", std::string("\0PRE-EMPHASIS\0yes", 17)) +
                       frame("TXXX", std::string("\0REPLAYGAIN_TRACK_GAIN\0-3 dB", 29)) + std::string(8, '\0');
    std::string tag = std::string("ID3\3\0\0", 6);
    for (int shift = 21; shift >= 0; shift -= 7)
        tag += char((body.size() >> shift) & 0x7F);
    tag += body;
    std::string chunk = "id3 ";
    le32(chunk, std::uint32_t(tag.size()));
    chunk += tag;
    if (tag.size() % 2 != 0)
        chunk += '\0';
    return chunk;
}

std::string wave(const std::string& frames, int bytes, unsigned rate, bool list, bool id3 = false) {
    std::string fmt;
    le16(fmt, 1);
    le16(fmt, 2);
    le32(fmt, rate);
    le32(fmt, rate * 2 * unsigned(bytes));
    le16(fmt, 2 * unsigned(bytes));
    le16(fmt, 8 * unsigned(bytes));
    std::string body = "WAVEfmt ";
    le32(body, 16);
    body += fmt + "data";
    le32(body, std::uint32_t(frames.size()));
    body += frames;
    if (frames.size() % 2 != 0)
        body += '\0';
    if (id3)
        body += id3Chunk();
    if (list) {
        body += "LIST";
        le32(body, 14);
        body += "INFOISFT";
        le32(body, 6);
        body += "tool\0\0";
    }
    std::string s = "RIFF";
    le32(s, std::uint32_t(body.size()));
    return s + body;
}

const char* const SHEETS[] = {
    // One file, track 2 flagged, from a CD frame in.
    "REM GENRE Rock\r\nREM REPLAYGAIN_ALBUM_GAIN -3.00 dB\r\nFILE \"a.wav\" WAVE\r\n  TRACK 01 AUDIO\r\n"
    "    INDEX 01 00:00:00\r\n  TRACK 02 AUDIO\r\n    FLAGS DCP PRE\r\n    INDEX 00 00:00:01\r\n    INDEX 01 00:00:02\r\n",
    // Two files, a track running from one into the next.
    "FILE \"a.wav\" WAVE\n  TRACK 01 AUDIO\n    FLAGS PRE\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    INDEX 01 00:00:01\n"
    "FILE \"b.flac\" WAVE\n  TRACK 03 AUDIO\n    FLAGS PRE\n    INDEX 01 00:00:01\n",
    // Nothing flagged.
    "FILE \"b.flac\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    INDEX 01 00:00:01\n",
    // Every track flagged, pre-gap on track 1.
    "PERFORMER \"x\"\nFILE \"b.flac\" WAVE\n  TRACK 01 AUDIO\n    FLAGS PRE\n    INDEX 00 00:00:00\n    INDEX 01 00:00:01\n"
    "  TRACK 02 AUDIO\n    FLAGS PRE\n    INDEX 01 00:00:02\n",
};

} // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : ".";
    const std::string frames16 = tone(1500, 2), frames24 = tone(1000, 3);
    const std::string waves[] = {wave(frames16, 2, 44100, false), wave(frames24, 3, 48000, true),
                                 wave(frames16, 2, 44100, true, true)};
    // FLAC shapes (option byte 3): plain; a CUESHEET block of two tracks,
    // the second flagged; the sheet as a comment; emphasis tags; 24 bits.
    const std::uint8_t shapes[] = {0x00, 0x10 | 0x40 >> 1, 0x80, 0x40, 0x04 | 0x01, 0x18 | 0x60};
    int written = 0;
    auto put = [&](const NewFormInput& in) {
        std::ofstream f(dir + "/seed-" + std::to_string(written++), std::ios::binary);
        f << joinInput(in);
    };
    for (std::size_t s = 0; s < std::size(SHEETS); ++s)
        for (unsigned mode = 0; mode < 8; ++mode) {
            NewFormInput in;
            const std::uint8_t shape = shapes[(s + mode) % std::size(shapes)];
            in.options[0] = std::uint8_t(mode | (mode & 1) << 3 | (s == 1 ? 0x10 : 0));
            in.options[1] = std::uint8_t((s + mode) % 4 | ((mode >> 1) % 3) << 2 | (mode == 6 ? 0x40 : 0) |
                                         ((s + mode) % 3 == 0 ? 0x10 : 0));
            in.options[2] = std::uint8_t((mode % 2) | (mode == 3 ? 2 : 0) | (s == 2 ? 6 : 0));
            in.options[3] = shape;
            in.sheet = SHEETS[s];
            in.wave = waves[(s + mode) % std::size(waves)];
            const FlacShape fs = flacShape(shape);
            const std::string frames = fs.bits == 24 ? frames24 : frames16;
            in.flac = (in.options[2] & 1) != 0 ? frames : encodeFlac(frames, fs, in.sheet);
            put(in);
        }
    std::printf("%d seed files in %s\n", written, dir.c_str());
    return 0;
}
