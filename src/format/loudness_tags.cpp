#include "format/loudness_tags.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

LoudnessTag loudnessTagOf(const std::string& name) {
    static const struct {
        const char* name;
        LoudnessTag tag;
    } names[] = {
        {"REPLAYGAIN_TRACK_GAIN", LoudnessTag::trackGain}, {"REPLAYGAIN_TRACK_PEAK", LoudnessTag::trackPeak},
        {"REPLAYGAIN_ALBUM_GAIN", LoudnessTag::albumGain}, {"REPLAYGAIN_ALBUM_PEAK", LoudnessTag::albumPeak},
        {"R128_TRACK_GAIN", LoudnessTag::r128Track},       {"R128_ALBUM_GAIN", LoudnessTag::r128Album},
        {"REPLAYGAIN_REFERENCE_LOUDNESS", LoudnessTag::reference},
    };
    for (const auto& n : names)
        if (strcasecmp(name.c_str(), n.name) == 0)
            return n.tag;
    return LoudnessTag::none;
}

double referenceLufsOf(const std::string& value) {
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    if (end == value.c_str() || !std::isfinite(number))
        return -18.0;
    while (*end == ' ')
        ++end;
    return strncasecmp(end, "LUFS", 4) == 0 || strncasecmp(end, "LKFS", 4) == 0 ? number : -18.0;
}

namespace {

// The old value's form: its sign, decimals and what follows the number;
// never fewer decimals than the convention's, since a value rounded coarser
// is wrong (a peak of "0" says silence, a gain of "-3 dB" is off by up to
// half a decibel).
struct NumberForm {
    bool plus = false;
    int decimals;
    std::string unit;
};

NumberForm formOf(const std::string& old, int decimals, const char* unit) {
    NumberForm f{false, decimals, unit};
    std::size_t i = 0;
    while (i < old.size() && old[i] == ' ')
        ++i;
    if (i == old.size())
        return f;
    f.plus = old[i] == '+';
    if (old[i] == '+' || old[i] == '-')
        ++i;
    std::size_t digits = i;
    while (i < old.size() && old[i] >= '0' && old[i] <= '9')
        ++i;
    if (i == digits)
        return {false, decimals, unit};
    int given = 0;
    if (i < old.size() && old[i] == '.') {
        for (++i; i < old.size() && old[i] >= '0' && old[i] <= '9'; ++i)
            ++given;
    }
    f.decimals = std::max(decimals, given);
    f.unit = old.substr(i);
    return f;
}

std::string written(double number, const NumberForm& f) {
    char text[64];
    std::snprintf(text, sizeof text, f.plus ? "%+.*f" : "%.*f", f.decimals, number);
    std::string s = text;
    // "-0.00" is 0.00 where a tagger writes it.
    if (std::atof(text) == 0.0 && s[0] == '-')
        s.erase(0, 1);
    return s + f.unit;
}

// RFC 7845: Q7.8, rounded to nearest, within a 16-bit signed integer.
std::string q78(double db) {
    double steps = std::nearbyint(db * 256.0);
    steps = steps < -32768.0 ? -32768.0 : steps > 32767.0 ? 32767.0 : steps;
    return std::to_string(int(steps));
}

} // namespace

bool recomputedValue(LoudnessTag tag, const std::string& old, const LoudnessEdit& edit, std::string& value) {
    const LoudnessValues& v = edit.values;
    const bool album = isAlbumTag(tag);
    if (tag == LoudnessTag::none || tag == LoudnessTag::reference || (album ? !v.album : !v.track))
        return false;
    const double lufs = album ? v.albumLufs : v.trackLufs;
    const double peak = album ? v.albumPeak : v.trackPeak;
    switch (tag) {
    case LoudnessTag::trackGain:
    case LoudnessTag::albumGain:
        value = written(edit.referenceLufs - lufs, formOf(old, 2, " dB"));
        return true;
    case LoudnessTag::trackPeak:
    case LoudnessTag::albumPeak:
        value = written(peak, formOf(old, 6, ""));
        return true;
    default:
        value = q78(-23.0 - lufs);
        return true;
    }
}

std::vector<std::string> addedLoudnessNames(bool album) {
    std::vector<std::string> names = {"REPLAYGAIN_TRACK_GAIN", "REPLAYGAIN_TRACK_PEAK"};
    if (album) {
        names.push_back("REPLAYGAIN_ALBUM_GAIN");
        names.push_back("REPLAYGAIN_ALBUM_PEAK");
    }
    return names;
}
