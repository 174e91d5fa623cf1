#include "run/loudness.h"

#include "run/block_pipeline.h"

#include <algorithm>
#include <cmath>

#include <ebur128.h>

LoudnessMeter::~LoudnessMeter() {
    finishLoudness(this);
    for (ebur128_state*& s : chunks)
        ebur128_destroy(&s);
    if (state != nullptr)
        ebur128_destroy(&state);
    for (ebur128_state*& s : spans)
        if (s != nullptr)
            ebur128_destroy(&s);
}

bool startLoudness(LoudnessMeter& meter, unsigned rate, int wordBytes, const std::vector<std::uint64_t>& spanStarts) {
    if (meter.state != nullptr)
        ebur128_destroy(&meter.state);
    meter.wordBytes = wordBytes;
    meter.rate = rate;
    meter.state = ebur128_init(2, rate, EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK);
    meter.starts = spanStarts;
    for (std::size_t i = 0; i < spanStarts.size(); ++i) {
        meter.spans.push_back(ebur128_init(2, rate, EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK));
        if (meter.spans.back() == nullptr)
            return false;
    }
    return meter.state != nullptr;
}

namespace {

void addFrames(ebur128_state* state, int wordBytes, const std::uint8_t* frames, std::size_t count,
               std::vector<std::int32_t>& words) {
    if (wordBytes == 2) {
        ebur128_add_frames_short(state, reinterpret_cast<const short*>(frames), count);
        return;
    }
    words.resize(2 * count);
    for (std::size_t i = 0; i < 2 * count; ++i) {
        const std::uint8_t* b = frames + 3 * i;
        words[i] = std::int32_t(std::uint32_t(b[0]) << 8 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 24);
    }
    ebur128_add_frames_int(state, words.data(), count);
}

void addTo(LoudnessMeter& meter, ebur128_state* state, const std::uint8_t* frames, std::size_t count) {
    if (meter.wordBytes == 2) {
        // Little-endian 16-bit words are the host's shorts here (x86, ARM).
        ebur128_add_frames_short(state, reinterpret_cast<const short*>(frames), count);
        return;
    }
    // 24-bit words at the top of an int: full scale is libebur128's 2^31.
    meter.words.resize(2 * count);
    for (std::size_t i = 0; i < 2 * count; ++i) {
        const std::uint8_t* b = frames + 3 * i;
        meter.words[i] = std::int32_t(std::uint32_t(b[0]) << 8 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 24);
    }
    ebur128_add_frames_int(state, meter.words.data(), count);
}

Loudness loudnessOfStates(ebur128_state** states, std::size_t count) {
    Loudness l;
    double lufs = 0.0;
    if (count == 0 || ebur128_loudness_global_multiple(states, count, &lufs) != EBUR128_SUCCESS || !std::isfinite(lufs))
        return l;
    double peak = 0.0;
    for (std::size_t i = 0; i < count; ++i)
        for (unsigned c = 0; c < 2; ++c) {
            double p = 0.0;
            if (ebur128_sample_peak(states[i], c, &p) != EBUR128_SUCCESS)
                return l;
            peak = p > peak ? p : peak;
        }
    l.measured = true;
    l.lufs = lufs;
    l.peak = peak;
    return l;
}

} // namespace

Loudness spanLoudness(const LoudnessMeter& meter, std::size_t i) {
    if (i >= meter.spans.size())
        return Loudness{};
    ebur128_state* s = meter.spans[i];
    return loudnessOfStates(&s, 1);
}

Loudness loudnessOver(const std::vector<std::pair<const LoudnessMeter*, std::size_t>>& spans) {
    std::vector<ebur128_state*> states;
    for (const auto& [meter, i] : spans)
        if (meter != nullptr && i < meter->spans.size())
            states.push_back(meter->spans[i]);
    return loudnessOfStates(states.data(), states.size());
}

namespace {

// The first frame a chunk's state is fed from, for a chunk owning the
// frames from `from`: 300 ms before the end of the gating block after the
// last one the chunks before own (libebur128's blocks end every 100 ms of
// frames, from the first 400 ms on).
std::uint64_t prerollFrom(const LoudnessMeter& meter, std::uint64_t from) {
    const std::uint64_t step = (std::uint64_t(meter.rate) + 5) / 10;  // libebur128's 100 ms
    const std::uint64_t grid = from / step * step;
    return grid >= 3 * step ? grid - 3 * step : 0;
}

ebur128_state* newState(const LoudnessMeter& meter) {
    return ebur128_init(2, meter.rate, EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK);
}

// A pool thread measures the kept frames from the chunk's preroll to `end`.
void launchChunk(LoudnessMeter& meter, std::uint64_t end) {
    const std::uint64_t from = prerollFrom(meter, meter.chunkFrom);
    meter.chunkFrom = end;
    ebur128_state* s = newState(meter);
    if (s == nullptr)
        return;  // out of memory: the chunk's blocks go unmeasured
    meter.chunks.push_back(s);
    const std::uint8_t* frames = meter.kept + from * 2 * std::uint64_t(meter.wordBytes);
    const std::size_t count = std::size_t(end - from);
    const int wordBytes = meter.wordBytes;
    {
        std::lock_guard<std::mutex> l(meter.lock);
        ++meter.running;
    }
    runOnPoolThread([&meter, s, frames, count, wordBytes] {
        std::vector<std::int32_t> words;
        addFrames(s, wordBytes, frames, count, words);
        std::lock_guard<std::mutex> l(meter.lock);
        --meter.running;
        meter.chunkDone.notify_all();
    });
}

// Frames per copied chunk (4 MiB of 16-bit stereo), and the chunks measured
// at once: a chunk past them waits, so that the copies' memory stays flat.
constexpr std::uint64_t COPIED_CHUNK_FRAMES = 1 << 20;
constexpr unsigned MOST_RUNNING = 6;

// The copied chunk's frames up to `end` measured on a pool thread; the next
// chunk's copy starts with its preroll.
void launchCopied(LoudnessMeter& meter, std::uint64_t end) {
    const std::size_t frameBytes = 2 * std::size_t(meter.wordBytes);
    const std::uint64_t next = std::max(prerollFrom(meter, end), meter.copyFrom);
    auto frames = meter.copy;
    auto following = std::make_shared<std::vector<std::uint8_t>>(
        frames->begin() + std::ptrdiff_t((next - meter.copyFrom) * frameBytes), frames->end());
    frames->resize(std::size_t((end - meter.copyFrom) * frameBytes));
    meter.copy = following;
    meter.copyFrom = next;
    meter.chunkFrom = end;
    ebur128_state* s = newState(meter);
    if (s == nullptr)
        return;
    meter.chunks.push_back(s);
    const int wordBytes = meter.wordBytes;
    {
        std::unique_lock<std::mutex> l(meter.lock);
        meter.chunkDone.wait(l, [&] { return meter.running < MOST_RUNNING; });
        ++meter.running;
    }
    runOnPoolThread([&meter, s, frames, frameBytes, wordBytes] {
        std::vector<std::int32_t> words;
        addFrames(s, wordBytes, frames->data(), frames->size() / frameBytes, words);
        std::lock_guard<std::mutex> l(meter.lock);
        --meter.running;
        meter.chunkDone.notify_all();
    });
}

} // namespace

void shareLoudness(LoudnessMeter* meter, const std::uint8_t* frames, std::uint64_t count, std::size_t blockFrames) {
    if (meter == nullptr || meter->state == nullptr || !meter->spans.empty() || meter->at != 0 || frames == nullptr)
        return;
    // At most about this many chunks (their states' memory), none shorter
    // than a block.
    constexpr std::uint64_t MOST_CHUNKS = 24;
    meter->kept = frames;
    meter->keptFrames = count;
    meter->chunkFrames = std::max<std::uint64_t>(blockFrames, (count / MOST_CHUNKS + blockFrames - 1) / blockFrames * blockFrames);
}

void finishLoudness(LoudnessMeter* meter) {
    if (meter == nullptr)
        return;
    if (meter->kept != nullptr && meter->rest == nullptr && meter->at > meter->chunkFrom)
        launchChunk(*meter, meter->at);
    if (meter->copy != nullptr && meter->at > meter->chunkFrom)
        launchCopied(*meter, meter->at);
    meter->kept = nullptr;
    meter->copy = nullptr;
    std::unique_lock<std::mutex> l(meter->lock);
    meter->chunkDone.wait(l, [&] { return meter->running == 0; });
}

void measureLoudness(LoudnessMeter* meter, const std::uint8_t* frames, std::size_t count) {
    if (meter == nullptr || meter->state == nullptr || count == 0)
        return;
    const std::size_t frameBytes = 2 * std::size_t(meter->wordBytes);
    if (meter->kept != nullptr && meter->rest == nullptr) {
        if (frames == meter->kept + meter->at * frameBytes && meter->at + count <= meter->keptFrames) {
            meter->at += count;
            while (meter->at - meter->chunkFrom >= meter->chunkFrames)
                launchChunk(*meter, meter->chunkFrom + meter->chunkFrames);
            return;
        }
        // A block that does not stay (past the reservation): the chunks end
        // before it, and the rest is measured here, in order, from its
        // preroll among the kept frames.
        if (meter->at > meter->chunkFrom)
            launchChunk(*meter, meter->at);
        meter->rest = newState(*meter);
        if (meter->rest == nullptr)
            return;
        meter->chunks.push_back(meter->rest);
        const std::uint64_t from = prerollFrom(*meter, meter->at);
        addTo(*meter, meter->rest, meter->kept + from * frameBytes, std::size_t(meter->at - from));
    }
    if (meter->rest != nullptr) {
        addTo(*meter, meter->rest, frames, count);
        meter->at += count;
        return;
    }
    if (meter->spans.empty() && (meter->copy != nullptr || meter->at == 0)) {
        if (meter->copy == nullptr)
            meter->copy = std::make_shared<std::vector<std::uint8_t>>();
        meter->copy->insert(meter->copy->end(), frames, frames + count * frameBytes);
        meter->at += count;
        while (meter->at - meter->chunkFrom >= COPIED_CHUNK_FRAMES)
            launchCopied(*meter, meter->chunkFrom + COPIED_CHUNK_FRAMES);
        return;
    }
    addTo(*meter, meter->state, frames, count);
    // Each span's share of these frames.
    for (std::size_t done = 0; done < count && !meter->spans.empty();) {
        const std::uint64_t at = meter->at + done;
        std::size_t span = 0;
        while (span + 1 < meter->starts.size() && meter->starts[span + 1] <= at)
            ++span;
        std::size_t n = count - done;
        if (span + 1 < meter->starts.size() && meter->starts[span + 1] - at < n)
            n = std::size_t(meter->starts[span + 1] - at);
        if (at >= meter->starts[0])
            addTo(*meter, meter->spans[span], frames + done * frameBytes, n);
        else
            n = std::size_t(std::min<std::uint64_t>(meter->starts[0] - at, count - done));
        done += n;
    }
    meter->at += count;
}

Loudness loudnessOf(const LoudnessMeter& meter) {
    Loudness l;
    if (meter.state == nullptr)
        return l;
    if (!meter.chunks.empty()) {
        std::vector<ebur128_state*> states = meter.chunks;
        return loudnessOfStates(states.data(), states.size());
    }
    double lufs = 0.0, left = 0.0, right = 0.0;
    if (ebur128_loudness_global(meter.state, &lufs) != EBUR128_SUCCESS ||
        ebur128_sample_peak(meter.state, 0, &left) != EBUR128_SUCCESS ||
        ebur128_sample_peak(meter.state, 1, &right) != EBUR128_SUCCESS || !std::isfinite(lufs))
        return l;
    l.measured = true;
    l.lufs = lufs;
    l.peak = left < right ? right : left;
    return l;
}
