// Tags inside a converted WAVE file: an ID3v2 tag in an "id3 " (or "ID3 ")
// chunk, as foobar2000 and other taggers write it, may claim emphasis in a
// TXXX frame (PRE-EMPHASIS=yes). Such frames are taken out; frames the new
// audio makes wrong (ReplayGain) are named. LIST/INFO has no field for
// either, and is left as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fault.h"

struct LoudnessEdit;

// What editing a file's tags found: the frames taken out, and those left
// that the new audio makes stale.
struct TagEdit {
    std::vector<std::string> removed;
    std::vector<std::string> stale;
};

// Whether a chunk is an id3 chunk small enough to be edited (a larger one, a
// huge picture, is left alone).
bool editableTagChunk(std::uint32_t tag, std::uint32_t size);
// One id3 chunk's body, edited in memory as clearWaveEmphasisTags edits it in
// a file.
void clearEmphasisInTag(std::uint8_t* body, std::size_t size, TagEdit& edit);

// Edits the complete destination (descriptor fd) in place: each removed
// frame's bytes go, the later frames move up, and the tag's padding grows by
// as much, so that no chunk changes size. Tags it cannot edit safely
// (unsynchronised, with an extended header, damaged) are left alone. The
// destination's bytes start at `origin` in its file. A failed read or write
// is Fault::writeDestination with its errno.
// With `loudness` (not keep), its ReplayGain and R128 frames are taken out
// or recomputed as it says (a value that grows takes the room from the tag's
// padding; without room it stays, named stale), and with `add` those missing
// are written into the padding.
Failure clearWaveEmphasisTags(int fd, long long origin, std::vector<std::string>& removed,
                              std::vector<std::string>& stale, LoudnessEdit* loudness = nullptr);

// Reading only: whether a WAVE file's id3 chunks hold a ReplayGain or R128
// frame to recompute; `tagChunk`, whether it has an id3 chunk at all;
// `reference`, what its REPLAYGAIN_REFERENCE_LOUDNESS names (left as it is
// where there is none); `values`, where given, each such frame's name and
// value.
bool waveLoudnessTags(const std::string& path, bool& tagChunk, double& reference,
                      std::vector<std::pair<std::string, std::string>>* values = nullptr);

// Reading only, for the plan's evidence: the first TXXX frame claiming
// emphasis in a WAVE file's id3 chunks (before a streamed data chunk, which
// runs to the end), its description and value. False when there is none.
bool waveEmphasisTag(const std::string& path, std::string& name, std::string& value);

// Reading only: a WAVE file's album, from its id3 tag's TALB frame, else its
// LIST/INFO chunk's IPRD; false where it names none.
bool waveAlbumTag(const std::string& path, std::string& album);

// A complete WAVE file's loudness frames edited again once its album is
// measured (`edit` with the track's values as they were written and the
// album's): the album's take their new values, or are added with `add`.
Failure setWaveAlbumLoudness(const std::string& path, long long origin, LoudnessEdit& edit);
