// Tags inside a converted WAVE file: an ID3v2 tag in an "id3 " (or "ID3 ")
// chunk, as foobar2000 and other taggers write it, may claim emphasis in a
// TXXX frame (PRE-EMPHASIS=yes). Such frames are taken out; frames the new
// audio makes wrong (ReplayGain) are named. LIST/INFO has no field for
// either, and is left as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fault.h"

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
Failure clearWaveEmphasisTags(int fd, long long origin, std::vector<std::string>& removed,
                              std::vector<std::string>& stale);

// Reading only, for the plan's evidence: the first TXXX frame claiming
// emphasis in a WAVE file's id3 chunks (before a streamed data chunk, which
// runs to the end), its description and value. False when there is none.
bool waveEmphasisTag(const std::string& path, std::string& name, std::string& value);
