// FLAC streams through libFLAC: frames decoded into the interleaved
// little-endian bytes the filter takes, frames encoded from them, and the
// metadata blocks carried across with the emphasis they claim taken off.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <FLAC/metadata.h>
#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>

#include "fault.h"
#include "format/flac_sections.h"
#include "format/loudness_tags.h"

// What STREAMINFO says.
struct FlacStream {
    unsigned sampleRate = 0;
    unsigned channels = 0;
    unsigned bitsPerSample = 0;
    std::uint64_t totalFrames = 0;  // 0: not given
    unsigned minBlockSize = 0;
    unsigned maxBlockSize = 0;
};

// The metadata blocks after STREAMINFO, in stream order (owned copies).
struct FlacMetadata {
    std::vector<FLAC__StreamMetadata*> blocks;
    FlacMetadata() = default;
    FlacMetadata(const FlacMetadata&) = delete;
    FlacMetadata& operator=(const FlacMetadata&) = delete;
    ~FlacMetadata();
};

// A decoder handing out frames on request.
struct FlacReader {
    FLAC__StreamDecoder* decoder = nullptr;
    FlacStream stream;
    FlacMetadata metadata;
    std::vector<std::uint8_t> pending;  // decoded, not yet taken
    std::size_t taken = 0;
    std::uint64_t nextSample = 0;       // where the next frame decoded starts
    std::string id3;                    // an ID3v2 tag ahead of "fLaC", as libFLAC skips it
    Failure failure;                    // why decoding failed
    bool framesBegun = false;           // the metadata read, errors concern frames
    FlacReader() = default;
    FlacReader(const FlacReader&) = delete;
    FlacReader& operator=(const FlacReader&) = delete;
    ~FlacReader();
};

// Whether libFLAC's metadata interface finds a FLAC stream behind an ID3v2
// tag at the start of the file (as flac and metaflac read it).
bool flacBehindId3(const std::string& path);

// Opens the file and reads its metadata. Fails also for a stream whose
// blocks cannot be written again (a VORBIS_COMMENT block that libFLAC's
// vendor string would make longer than a block can be). The failure is kept
// in `reader.failure` too.
Failure openFlac(const std::string& path, FlacReader& reader);
// Up to `frames` frames as 16- or 24-bit little-endian stereo; fewer only at
// the end. -1 when the stream is damaged, `reader.failure` saying how.
long long readFlacFrames(FlacReader& reader, std::uint8_t* out, std::size_t frames);
// Moves to frame `frame` (the MD5 signature is then not checked).
Failure seekFlac(FlacReader& reader, std::uint64_t frame);
// At the end of the stream: fails if its MD5 signature does not match.
Failure finishFlac(FlacReader& reader);

// A seek point of the source's SEEKTABLE, filled in as its frame goes by.
struct SeekFill {
    std::uint64_t sample;
    FLAC__StreamMetadata_SeekPoint* point;
};

// An encoder writing the frames, behind a header of our own: the encoder
// would add a VORBIS_COMMENT block where the source has none, and refuses
// blocks it calls invalid (a CUESHEET that is not CD-legal, a second
// VORBIS_COMMENT block) that the source holds and readers read. Its own
// header is dropped; ours holds the source's blocks as they were, and is
// written again at the end (STREAMINFO's MD5 signature, length and frame
// sizes, the seek points) where the stream can seek back. Where it cannot (a
// pipe), STREAMINFO says what FLAC defines for an unknown value (length
// unless given, MD5 signature, frame sizes: 0) and seek points are
// placeholders.
struct FlacWriter {
    FLAC__StreamEncoder* encoder = nullptr;
    std::FILE* out = nullptr;
    int bytes = 2;
    std::vector<FLAC__int32> samples;
    int systemError = 0;
    bool inHeader = true;                       // the encoder's own header goes by
    long long headerAt = -1;                    // where ours starts; -1: no seeking back
    std::string id3;                            // written ahead of "fLaC"
    std::vector<FLAC__StreamMetadata*> blocks;  // after STREAMINFO, not owned
    FlacMetadata own;                           // blocks made here
    FLAC__StreamMetadata_StreamInfo info{};
    std::size_t headerBytes = 0;                // of the header first written
    std::uint64_t samplesWritten = 0;
    std::uint64_t frameBytes = 0;               // of the frames so far
    unsigned minFrame = 0, maxFrame = 0;
    std::vector<SeekFill> fills;                // by sample, ascending
    std::size_t nextFill = 0;
    // Set before openFlacWriter: sections of the stream encoded this many at
    // once, on threads `spawn` runs (flac_sections.h); 1, this encoder alone.
    unsigned encoders = 1;
    FlacSpawn spawn;
    FlacSections* sections = nullptr;
    FlacWriter() = default;
    FlacWriter(const FlacWriter&) = delete;
    FlacWriter& operator=(const FlacWriter&) = delete;
    ~FlacWriter();
};

// The encoder's settings when the source says nothing: flac's own default.
inline constexpr unsigned FLAC_COMPRESSION_LEVEL = 5;

// `blockSize` 0 takes the compression level's own. `metadata`: the source's
// blocks after STREAMINFO, written as they are (its seek points filled in
// anew); empty, a VORBIS_COMMENT block of libFLAC's vendor string alone, as
// flac writes. It must outlive the writer. `totalFrames`: the length the
// header claims where it cannot be written again (0: unknown). `id3`: bytes
// written ahead of "fLaC".
Failure openFlacWriter(FlacWriter& writer, std::FILE* out, unsigned sampleRate, int bytes, std::uint64_t totalFrames,
                       unsigned blockSize, const std::vector<FLAC__StreamMetadata*>& metadata, const std::string& id3);
// False when the encoder stopped; flacWriterFailure then says why.
bool writeFlacFrames(FlacWriter& writer, const std::uint8_t* frames, std::size_t count);
// Why the encoder stopped: a write of ours (writeDestination, with its
// errno), else its own state.
Failure flacWriterFailure(const FlacWriter& writer);
// A header that changed length since it was first written (a loudness
// comment's new value) takes the difference from a PADDING block that has
// it; where none has, the frames are moved in the file.
Failure finishFlacWriter(FlacWriter& writer);
// Whether the writer can still rewrite its header (the stream seeks back).
inline bool rewritesHeader(const FlacWriter& writer) {
    return writer.headerAt >= 0;
}

// A track of a CUESHEET block, in frames.
struct FlacTrack {
    int number;
    std::uint64_t start;  // INDEX 00 where there is one, else INDEX 01
    std::uint64_t end;
    bool preEmphasis;
    bool data = false;  // not audio: never converted, its frames left as they are
};
// The tracks of the stream's CUESHEET block, its data tracks marked; false
// when it has none.
// `damage` says why the block cannot be followed, and is left alone when it
// can: a track that does not start after the one ahead of it, a flagged
// track that starts past the end of the audio (`totalFrames`, 0: unknown, or
// the lead-out), no lead-out (the last entry is numbered 170 or 255 and has
// no index points; without it every entry is a track, the last running to
// the end).
bool flacCueTracks(const FlacMetadata& metadata, std::uint64_t totalFrames, std::vector<FlacTrack>& tracks,
                   Failure& damage);

// A stream's comments as NAME and value, read from the file's metadata, in
// their order (those without "=" passed over); false where it has no
// VORBIS_COMMENT block.
bool flacComments(const std::string& path, std::vector<std::pair<std::string, std::string>>& comments);

// The cue sheet a stream keeps in a CUESHEET comment (foobar2000, CUETools,
// rippers that write no CUESHEET block), read from the file's metadata:
// false when the stream has a CUESHEET block, which decides, or no such
// comment.
bool flacSheetComment(const std::string& path, std::string& text);
// Whether a FLAC file is an image of a disc: a CUESHEET block with tracks, or
// a CUESHEET comment.
bool flacImage(const std::string& path);

// What a conversion does to the metadata: the pre-emphasis flag taken off the
// converted tracks of a CUESHEET block (and of a cue sheet in a CUESHEET
// comment), the comments claiming emphasis removed. Returns the names of the
// comments removed; `stale` gets those the new audio makes wrong and that are
// left alone (ReplayGain and R128 gains).
std::vector<std::string> clearEmphasis(FlacMetadata& metadata, const std::vector<int>& convertedTracks,
                                       std::vector<std::string>& stale);


// The cue sheet a CUESHEET comment of the blocks holds; false where none.
bool sheetCommentOf(const FlacMetadata& metadata, std::string& text);
// That comment's sheet replaced by `text` (the comment's name kept).
void setSheetComment(FlacMetadata& metadata, const std::string& text);

// Whether the stream has a CUESHEET block (an image of a disc).
bool hasCueSheetBlock(const FlacMetadata& metadata);

// Loudness comments, before the header goes out: with `remove` taken out
// (named in edit.removed); with `add`, those of addedLoudnessNames that the
// first VORBIS_COMMENT block lacks appended, their values set by
// setFlacLoudness. True where a loudness comment is left to recompute.
bool prepareFlacLoudness(FlacMetadata& metadata, LoudnessEdit& edit, bool album);
// After the frames: each loudness comment's value recomputed in place
// (edit.updated names them with the old and new values); `stale` gets those
// that cannot be (an album not seen whole).
void setFlacLoudness(FlacMetadata& metadata, LoudnessEdit& edit, std::vector<std::string>& stale);
// A complete FLAC file's album loudness comments recomputed once its album
// is measured (`edit.values.album`), in their places; with `add`, those
// missing appended to its first VORBIS_COMMENT block. edit.updated names
// them.
Failure setFlacAlbumLoudness(const std::string& path, LoudnessEdit& edit);
