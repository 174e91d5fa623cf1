// Tags inside a converted WAVE file: an ID3v2 tag in an "id3 " (or "ID3 ")
// chunk, as foobar2000 and other taggers write it, may claim emphasis in a
// TXXX frame (PRE-EMPHASIS=yes). Such frames are taken out; frames the new
// audio makes wrong (ReplayGain) are named. LIST/INFO has no field for
// either, and is left as it is.
#pragma once

#include <string>
#include <vector>

// Edits the complete destination (descriptor fd) in place: each removed
// frame's bytes go, the later frames move up, and the tag's padding grows by
// as much, so that no chunk changes size. Tags it cannot edit safely
// (unsynchronised, with an extended header, damaged) are left alone. The
// destination's bytes start at `origin` in its file. False with
// `systemError` when a read or write failed.
bool clearWaveEmphasisTags(int fd, long long origin, std::vector<std::string>& removed,
                           std::vector<std::string>& stale, int& systemError);
