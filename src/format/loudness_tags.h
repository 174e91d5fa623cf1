// ReplayGain and R128 tags, by the conventions taggers follow:
// - ReplayGain 2.0: REPLAYGAIN_TRACK_GAIN/ALBUM_GAIN are the gain to a
//   reference of -18 LUFS, written "%.2f dB"; REPLAYGAIN_TRACK_PEAK/ALBUM_PEAK
//   the sample peak as a linear ratio of full scale, "%.6f";
//   REPLAYGAIN_REFERENCE_LOUDNESS, where a file carries it, names another
//   reference ("-23.00 LUFS"), which its gains are then computed to.
// - R128_TRACK_GAIN/R128_ALBUM_GAIN (RFC 7845, as in Opus): the gain to
//   -23 LUFS as a Q7.8 integer (1/256 dB steps).
// A value recomputed keeps the old one's form: its decimals, its unit's
// spelling, a leading '+'.
#pragma once

#include <string>
#include <vector>

// What becomes of a converted file's loudness tags.
enum class LoudnessTags {
    update,  // the default: those present recomputed from the frames written
    keep,    // left as they were, with a warning
    remove,  // taken out
    add,     // recomputed, and written where there were none
};

enum class LoudnessTag { none, trackGain, trackPeak, albumGain, albumPeak, r128Track, r128Album, reference };

LoudnessTag loudnessTagOf(const std::string& name);
inline bool isAlbumTag(LoudnessTag tag) {
    return tag == LoudnessTag::albumGain || tag == LoudnessTag::albumPeak || tag == LoudnessTag::r128Album;
}

// Measured values (integrated loudness in LUFS, sample peak as a ratio).
struct LoudnessValues {
    bool track = false;  // measured
    double trackLufs = 0.0, trackPeak = 0.0;
    bool album = false;  // the album was seen whole
    double albumLufs = 0.0, albumPeak = 0.0;
};

// What the tag edits of one file do, and what they did.
struct LoudnessEdit {
    LoudnessTags mode = LoudnessTags::keep;
    LoudnessValues values;
    double referenceLufs = -18.0;          // from REPLAYGAIN_REFERENCE_LOUDNESS, where there is one
    // The file's album is measured once all of it is: its album tags are
    // edited then (or named where it cannot be seen whole), not here.
    bool albumLater = false;
    std::vector<std::string> updated;      // "NAME: old -> new"
    std::vector<std::string> removed;
    std::vector<std::string> unwritten;    // to add, with no room for them
};

// The reference a REPLAYGAIN_REFERENCE_LOUDNESS value names: "-18.00 LUFS",
// or "89 dB" (ReplayGain 1's SPL, which 2.0 sets at -18 LUFS); -18 when it
// names none.
double referenceLufsOf(const std::string& value);

// The tag's new value, in the form of `old` (empty: the convention's), or
// false where it is not to be recomputed (not measured, an album not seen
// whole, the reference itself).
bool recomputedValue(LoudnessTag tag, const std::string& old, const LoudnessEdit& edit, std::string& value);

// The names `add` writes where the file has none: the track's, and the
// album's where the album is seen whole.
std::vector<std::string> addedLoudnessNames(bool album);
