#include "format/flac_sections.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <FLAC/stream_encoder.h>
#include <nettle/md5.h>

namespace {

// Frames a section holds, at least: 64 KiB of 16-bit stereo. With a few
// blocks each, an encoder's start (its windows, its buffers) weighs little
// against its frames, and the sections in flight take little memory.
constexpr std::size_t SECTION_FRAMES = 1 << 14;
// Encoders at once: each takes about half a MiB of libFLAC's, and these keep
// a run's private memory under 4 MiB; beyond them the threads that read and
// filter the frames, and hand them out with their MD5 signature, soon become
// the slower side.
constexpr unsigned MOST_ENCODERS = 6;
// The sections' frames in flight, at most (unless three sections of the
// largest blocks take more): large blocks make for fewer encoders.
constexpr std::size_t RING_BYTES = 1 << 20;
// Frames converted to 32-bit samples at a time, per encoder.
constexpr std::size_t FEED_FRAMES = 1024;

// FLAC's CRC-8 (x^8 + x^2 + x + 1) over a frame header, and CRC-16
// (x^16 + x^15 + x^2 + 1) over a whole frame, both from 0, MSB first.
constexpr std::array<std::uint8_t, 256> crc8Table() {
    std::array<std::uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i;
        for (int b = 0; b < 8; ++b)
            c = (c & 0x80) != 0 ? (c << 1) ^ 0x07 : c << 1;
        t[i] = std::uint8_t(c);
    }
    return t;
}
// CRC-16 eight bytes at a time: table k gives a byte's CRC followed by k
// zero bytes.
using Crc16Tables = std::array<std::array<std::uint16_t, 256>, 8>;
constexpr Crc16Tables crc16Tables() {
    Crc16Tables t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i << 8;
        for (int b = 0; b < 8; ++b)
            c = (c & 0x8000) != 0 ? (c << 1) ^ 0x8005 : c << 1;
        t[0][i] = std::uint16_t(c);
    }
    for (std::size_t k = 1; k < 8; ++k)
        for (unsigned i = 0; i < 256; ++i)
            t[k][i] = std::uint16_t(t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 8];
    return t;
}
constexpr std::array<std::uint8_t, 256> CRC8 = crc8Table();
constexpr Crc16Tables CRC16 = crc16Tables();

std::uint8_t crc8(const std::uint8_t* p, std::size_t n) {
    std::uint8_t c = 0;
    for (std::size_t i = 0; i < n; ++i)
        c = CRC8[c ^ p[i]];
    return c;
}

std::uint16_t crc16(const std::uint8_t* p, std::size_t n) {
    unsigned c = 0;
    for (; n >= 8; n -= 8, p += 8) {
        c ^= unsigned(p[0]) << 8 | p[1];
        c = CRC16[7][c >> 8] ^ CRC16[6][c & 0xFF] ^ CRC16[5][p[2]] ^ CRC16[4][p[3]] ^ CRC16[3][p[4]] ^
            CRC16[2][p[5]] ^ CRC16[1][p[6]] ^ CRC16[0][p[7]];
    }
    for (; n > 0; --n, ++p)
        c = ((c << 8) & 0xFFFF) ^ CRC16[0][(c >> 8) ^ *p];
    return std::uint16_t(c);
}

// A frame number as a frame header codes it (UTF-8, extended to 36 bits).
void putCodedNumber(std::vector<std::uint8_t>& out, std::uint64_t v) {
    if (v < 0x80) {
        out.push_back(std::uint8_t(v));
        return;
    }
    int n = 2;
    while (n < 7 && v >= std::uint64_t(1) << (5 * n + 1))
        ++n;
    out.push_back(std::uint8_t((0xFF00u >> n) & 0xFF) | std::uint8_t(v >> (6 * (n - 1))));
    for (int i = n - 2; i >= 0; --i)
        out.push_back(std::uint8_t(0x80 | ((v >> (6 * i)) & 0x3F)));
}

// Appends the frame `f` to `out` numbered `number`: the header's coded
// number replaced, its CRC-8 and the frame's CRC-16 computed anew. False for
// bytes that are not a frame header libFLAC writes.
bool putRenumbered(const std::uint8_t* f, std::size_t n, std::uint64_t number, std::vector<std::uint8_t>& out) {
    if (n < 8 || f[0] != 0xFF || (f[1] & 0xFE) != 0xF8)
        return false;
    const unsigned lead = f[4];
    std::size_t codedLength = 1;
    if (lead >= 0x80) {
        if (lead < 0xC0 || lead == 0xFF)
            return false;
        while (codedLength < 7 && (lead & (0x80u >> codedLength)) != 0)
            ++codedLength;
    }
    const unsigned blockCode = f[2] >> 4, rateCode = f[2] & 0x0F;
    const std::size_t crcAt = 4 + codedLength + (blockCode == 6 ? 1 : blockCode == 7 ? 2 : 0) +
                              (rateCode == 12 ? 1 : rateCode == 13 || rateCode == 14 ? 2 : 0);
    if (crcAt + 3 > n)
        return false;
    const std::size_t start = out.size();
    out.insert(out.end(), f, f + 4);
    putCodedNumber(out, number);
    out.insert(out.end(), f + 4 + codedLength, f + crcAt);
    out.push_back(crc8(out.data() + start, out.size() - start));
    out.insert(out.end(), f + crcAt + 1, f + n - 2);
    const std::uint16_t c = crc16(out.data() + start, out.size() - start);
    out.push_back(std::uint8_t(c >> 8));
    out.push_back(std::uint8_t(c));
    return true;
}

struct FrameMark {
    std::uint32_t bytes;
    std::uint32_t samples;
};

struct Section {
    std::vector<std::uint8_t> in;  // interleaved little-endian frames
    std::size_t frames = 0;
    std::uint64_t firstFrame = 0;  // the number of its first FLAC frame
    std::vector<std::uint8_t> out; // its FLAC frames, numbered for the stream
    std::vector<FrameMark> marks;
    bool done = false;
    bool failed = false;
    Failure failure;
};

} // namespace

struct FlacSections {
    FlacSectionSettings settings;
    FlacFrameOut out;
    FlacSpawn spawn;
    std::size_t sectionFrames = 0;
    std::size_t frameBytes = 0;
    std::vector<Section> ring;     // section k in ring[k % size]
    md5_ctx md5{};                 // the hasher's, until it ends

    // The writer's side, on the calling thread alone.
    std::uint64_t filling = 0;     // the section being filled
    std::uint64_t drained = 0;     // sections handed out
    bool failed = false;
    Failure failure;

    std::mutex lock;
    std::condition_variable queuedMore;  // for the encoders
    std::condition_variable toHash;      // for the hasher
    std::condition_variable encoded;     // for the writer: a section encoded or hashed, a task ended
    std::uint64_t queued = 0;      // sections given to the encoders
    std::uint64_t claimed = 0;     // sections an encoder took
    bool closing = false;          // no section follows the queued ones
    unsigned running = 0;          // encoder and hasher tasks not yet ended
    unsigned idle = 0;             // encoders waiting for a section
    std::uint64_t hashed = 0;      // sections the MD5 signature has taken, in order
    bool hashing = false;          // the hasher started
};

namespace {

struct EncodeContext {
    Section* section;
    std::size_t next = 0;  // its frames written so far
    bool bad = false;
};

FLAC__StreamEncoderWriteStatus putSectionFrame(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                               uint32_t samples, uint32_t, void* client) {
    EncodeContext& e = *static_cast<EncodeContext*>(client);
    if (samples == 0)
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;  // the section's own header
    Section& s = *e.section;
    const std::size_t before = s.out.size();
    if (!putRenumbered(buffer, bytes, s.firstFrame + e.next, s.out)) {
        e.bad = true;
        return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }
    ++e.next;
    s.marks.push_back({std::uint32_t(s.out.size() - before), samples});
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

// The single encoder's settings (finishing an encoder puts its defaults back).
// Each also computes its section's MD5 signature, which goes unused: libFLAC
// 1.4 has no public way to turn it off.
void configure(FLAC__StreamEncoder* encoder, const FlacSectionSettings& s) {
    FLAC__stream_encoder_set_channels(encoder, 2);
    FLAC__stream_encoder_set_bits_per_sample(encoder, unsigned(s.bytes) * 8);
    FLAC__stream_encoder_set_sample_rate(encoder, s.sampleRate);
    FLAC__stream_encoder_set_compression_level(encoder, s.compressionLevel);
    FLAC__stream_encoder_set_blocksize(encoder, s.blockSize);
    FLAC__stream_encoder_set_streamable_subset(encoder, s.subset);
}

std::string stateOf(const FLAC__StreamEncoder* encoder) {
    return FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(encoder)];
}

void encodeSection(FLAC__StreamEncoder* encoder, const FlacSectionSettings& settings, Section& s,
                   std::vector<FLAC__int32>& samples) {
    s.out.clear();
    s.marks.clear();
    EncodeContext e{&s};
    configure(encoder, settings);
    const FLAC__StreamEncoderInitStatus status =
        FLAC__stream_encoder_init_stream(encoder, putSectionFrame, nullptr, nullptr, nullptr, &e);
    if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
        s.failed = true;
        s.failure = {Fault::flacEncoderInit, 0, FLAC__StreamEncoderInitStatusString[status]};
        return;
    }
    bool ok = true;
    const std::uint8_t* p = s.in.data();
    for (std::size_t at = 0; ok && at < s.frames; at += FEED_FRAMES) {
        const std::size_t n = std::min(FEED_FRAMES, s.frames - at);
        if (settings.bytes == 2) {
            for (std::size_t i = 0; i < 2 * n; ++i, p += 2)
                samples[i] = FLAC__int32(std::int16_t(std::uint16_t(p[0] | p[1] << 8)));
        } else {
            for (std::size_t i = 0; i < 2 * n; ++i, p += 3)
                samples[i] = FLAC__int32(std::uint32_t(p[0] | p[1] << 8 | p[2] << 16) << 8) >> 8;
        }
        ok = FLAC__stream_encoder_process_interleaved(encoder, samples.data(), unsigned(n));
    }
    if (!ok) {
        s.failed = true;
        s.failure = {Fault::flacEncoderFailed, 0, stateOf(encoder)};
    }
    if (!FLAC__stream_encoder_finish(encoder) && !s.failed) {
        s.failed = true;
        s.failure = {e.bad ? Fault::flacFrameUnnumbered : Fault::flacEncoderFailed, 0, e.bad ? std::string() : stateOf(encoder)};
    }
}

void runEncoder(FlacSections& f) {
    FLAC__StreamEncoder* encoder = FLAC__stream_encoder_new();
    std::vector<FLAC__int32> samples(2 * FEED_FRAMES);
    std::unique_lock<std::mutex> l(f.lock);
    for (;;) {
        ++f.idle;
        f.queuedMore.wait(l, [&] { return f.claimed < f.queued || f.closing; });
        --f.idle;
        if (f.claimed == f.queued)
            break;
        Section& s = f.ring[f.claimed++ % f.ring.size()];
        l.unlock();
        if (encoder != nullptr) {
            encodeSection(encoder, f.settings, s, samples);
        } else {
            s.failed = true;
            s.failure = {Fault::outOfMemory, 0, std::string()};
        }
        l.lock();
        s.done = true;
        f.encoded.notify_one();
    }
    if (encoder != nullptr)
        FLAC__stream_encoder_delete(encoder);
    // Its last touch of the sections, under the lock their owner waits on.
    --f.running;
    f.encoded.notify_one();
}

// The MD5 signature over the sections in order, on a thread of its own: on
// the writer's it would take as long as handing out every frame does.
void runHasher(FlacSections& f) {
    std::unique_lock<std::mutex> l(f.lock);
    for (;;) {
        f.toHash.wait(l, [&] { return f.hashed < f.queued || f.closing; });
        if (f.hashed == f.queued)
            break;
        const Section& s = f.ring[f.hashed % f.ring.size()];
        l.unlock();
        md5_update(&f.md5, s.frames * f.frameBytes, s.in.data());
        l.lock();
        ++f.hashed;
        f.encoded.notify_one();
    }
    // Its last touch of the sections, under the lock their owner waits on.
    --f.running;
    f.encoded.notify_one();
}

// Hands out the next section's frames, waiting for its encoder when `wait`;
// false when it is not done (not waiting) or failed.
bool drainOne(FlacSections& f, bool wait) {
    Section& s = f.ring[f.drained % f.ring.size()];
    {
        std::unique_lock<std::mutex> l(f.lock);
        if (!wait && !s.done)
            return false;
        f.encoded.wait(l, [&] { return s.done; });
    }
    ++f.drained;
    if (s.failed) {
        f.failed = true;
        f.failure = s.failure;
        return false;
    }
    const std::uint8_t* p = s.out.data();
    for (const FrameMark& m : s.marks) {
        if (!f.out(p, m.bytes, m.samples)) {
            f.failed = true;
            return false;
        }
        p += m.bytes;
    }
    return true;
}

// The section being filled goes to the encoders, and the next one is made
// ready: handed out, the oldest sections free their place.
bool queueFilling(FlacSections& f) {
    Section& s = f.ring[f.filling % f.ring.size()];
    s.firstFrame = f.filling * (f.sectionFrames / f.settings.blockSize);
    bool another = false, hasher = false;
    {
        std::lock_guard<std::mutex> l(f.lock);
        s.done = false;
        s.failed = false;
        ++f.queued;
        hasher = !f.hashing;
        f.hashing = true;
        f.running += hasher;
        f.toHash.notify_one();
        // Encoders start as sections wait for one: a short stream starts
        // only those it keeps busy.
        another = f.queued - f.claimed > f.idle && f.running < f.settings.encoders;
        if (another)
            ++f.running;
        f.queuedMore.notify_one();
    }
    if (hasher)
        f.spawn([&f] { runHasher(f); });
    if (another)
        f.spawn([&f] { runEncoder(f); });
    ++f.filling;
    while (f.drained < f.filling && drainOne(f, false)) {
    }
    if (f.failed)
        return false;
    if (f.filling - f.drained == f.ring.size() && !drainOne(f, true))
        return false;
    // The place is free once the signature has taken its section too.
    {
        std::unique_lock<std::mutex> l(f.lock);
        f.encoded.wait(l, [&] { return f.hashed + f.ring.size() > f.filling; });
    }
    f.ring[f.filling % f.ring.size()].frames = 0;
    return true;
}

// The encoders and the hasher end, once they have taken what is queued.
void stopEncoders(FlacSections& f) {
    std::unique_lock<std::mutex> l(f.lock);
    f.closing = true;
    f.queuedMore.notify_all();
    f.toHash.notify_all();
    f.encoded.wait(l, [&] { return f.running == 0; });
}

} // namespace

FlacSections* openFlacSections(const FlacSectionSettings& settings, FlacFrameOut out, const FlacSpawn& spawn) {
    if (settings.blockSize == 0)
        return nullptr;
    FlacSections* f = new (std::nothrow) FlacSections;
    if (f == nullptr)
        return nullptr;
    f->settings = settings;
    f->settings.encoders = std::max(1u, std::min(settings.encoders, MOST_ENCODERS));
    f->out = std::move(out);
    // Whole blocks: only the stream's last frame may be short.
    const std::size_t blocks = std::max<std::size_t>(1, (SECTION_FRAMES + settings.blockSize - 1) / settings.blockSize);
    f->sectionFrames = blocks * settings.blockSize;
    f->frameBytes = 2 * std::size_t(settings.bytes);
    // One being filled, one done and waiting to be handed out, the rest
    // being encoded.
    const std::size_t fit = std::max<std::size_t>(3, RING_BYTES / (f->sectionFrames * f->frameBytes));
    f->settings.encoders = unsigned(std::min<std::size_t>(f->settings.encoders, fit - 2));
    f->ring.resize(f->settings.encoders + 2);
    for (Section& s : f->ring)
        s.in.resize(f->sectionFrames * f->frameBytes);
    md5_init(&f->md5);
    f->spawn = spawn;
    return f;
}

bool addFlacSections(FlacSections& f, const std::uint8_t* frames, std::size_t count) {
    if (f.failed)
        return false;
    while (count > 0) {
        Section& s = f.ring[f.filling % f.ring.size()];
        const std::size_t n = std::min(count, f.sectionFrames - s.frames);
        std::memcpy(s.in.data() + s.frames * f.frameBytes, frames, n * f.frameBytes);
        s.frames += n;
        frames += n * f.frameBytes;
        count -= n;
        if (s.frames == f.sectionFrames && !queueFilling(f))
            return false;
    }
    return true;
}

Failure flacSectionsFailure(const FlacSections& f) {
    if (f.failed && !f.failure.failed())
        return {Fault::writeDestination, 0, std::string()};
    return f.failure;
}

Failure finishFlacSections(FlacSections& f, std::uint8_t md5[16]) {
    if (!f.failed && f.ring[f.filling % f.ring.size()].frames > 0)
        queueFilling(f);
    while (!f.failed && f.drained < f.filling)
        drainOne(f, true);
    stopEncoders(f);
    md5_digest(&f.md5, MD5_DIGEST_SIZE, md5);
    return flacSectionsFailure(f);
}

void closeFlacSections(FlacSections* f) {
    if (f == nullptr)
        return;
    stopEncoders(*f);
    delete f;
}
