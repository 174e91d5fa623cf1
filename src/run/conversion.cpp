#include "run/conversion.h"

#include "format/wave_tags.h"
#include "run/audio_source.h"
#include "run/loudness.h"

#include <cmath>
#include <map>
#include <mutex>

double decibelsToLinear(double db) {
    return db == 0.0 ? 1.0 : std::pow(10.0, db / 20.0);
}

double levelDbfs(double magnitude, int sampleBytes) {
    return 20.0 * std::log10(magnitude / double(wordLimit(sampleBytes)));
}

double targetPeakFor(int sampleBytes, double dbfs) {
    return double(wordLimit(sampleBytes)) * decibelsToLinear(dbfs);
}

// Its check over a dense grid costs more than converting a short file's
// first block.
bool preciseFor(std::int32_t rate, PreciseDesign& design) {
    static std::mutex lock;
    static std::map<std::int32_t, std::pair<bool, PreciseDesign>> designs;
    std::lock_guard<std::mutex> l(lock);
    auto at = designs.find(rate);
    if (at == designs.end()) {
        PreciseDesign d{};
        bool ok = designPrecise(rate, d);
        at = designs.emplace(rate, std::make_pair(ok, d)).first;
    }
    design = at->second.second;
    return at->second.first;
}


bool startMeterFor(const FileJob& job, std::int32_t rate, int wordBytes, LoudnessEdit& edit, LoudnessMeter& meter) {
    if (edit.mode == LoudnessTags::keep || edit.mode == LoudnessTags::remove || readsOnce(job.source))
        return true;
    bool tagChunk = false;
    const bool present = waveLoudnessTags(job.source, tagChunk, edit.referenceLufs);
    if (!present && !(edit.mode == LoudnessTags::add && tagChunk) && !job.albumMember)
        return true;
    return startLoudness(meter, unsigned(rate), wordBytes);
}

void takeLoudness(const LoudnessMeter& meter, LoudnessEdit& edit) {
    const Loudness measured = loudnessOf(meter);
    edit.values.track = measured.measured;
    edit.values.trackLufs = measured.lufs;
    edit.values.trackPeak = measured.peak;
}
