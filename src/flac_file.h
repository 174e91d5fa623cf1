// FLAC streams through libFLAC: frames decoded into the interleaved
// little-endian bytes the filter takes, frames encoded from them, and the
// metadata blocks carried across with the emphasis they claim taken off.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <FLAC/metadata.h>
#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>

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
    std::string problem;                // why decoding failed
    FlacReader() = default;
    FlacReader(const FlacReader&) = delete;
    FlacReader& operator=(const FlacReader&) = delete;
    ~FlacReader();
};

// Opens the file and reads its metadata. On failure `reader.problem` says why.
bool openFlac(const std::string& path, FlacReader& reader);
// Up to `frames` frames as 16- or 24-bit little-endian stereo; fewer only at
// the end. -1 when the stream is damaged.
long long readFlacFrames(FlacReader& reader, std::uint8_t* out, std::size_t frames);
// Moves to frame `frame` (the MD5 signature is then not checked).
bool seekFlac(FlacReader& reader, std::uint64_t frame);
// At the end of the stream: false if its MD5 signature does not match.
bool finishFlac(FlacReader& reader);

// An encoder writing to a stream opened for writing and seeking (STREAMINFO
// and the seek table are filled in at the end).
struct FlacWriter {
    FLAC__StreamEncoder* encoder = nullptr;
    std::FILE* out = nullptr;
    int bytes = 2;
    std::vector<FLAC__int32> samples;
    int systemError = 0;
    FlacWriter() = default;
    FlacWriter(const FlacWriter&) = delete;
    FlacWriter& operator=(const FlacWriter&) = delete;
    ~FlacWriter();
};

// The encoder's settings when the source says nothing: flac's own default.
inline constexpr unsigned FLAC_COMPRESSION_LEVEL = 5;

// `blockSize` 0 takes the compression level's own. `metadata` must outlive
// the writer. On failure `problem` says why.
bool openFlacWriter(FlacWriter& writer, std::FILE* out, unsigned sampleRate, int bytes, std::uint64_t totalFrames,
                    unsigned blockSize, const std::vector<FLAC__StreamMetadata*>& metadata, std::string& problem);
bool writeFlacFrames(FlacWriter& writer, const std::uint8_t* frames, std::size_t count);
bool finishFlacWriter(FlacWriter& writer, std::string& problem);

// A track of a CUESHEET block, in frames.
struct FlacTrack {
    int number;
    std::uint64_t start;  // INDEX 00 where there is one, else INDEX 01
    std::uint64_t end;
    bool preEmphasis;
};
// The audio tracks of the stream's CUESHEET block; false when it has none.
// `problem` says why the block cannot be followed (a track that does not
// start after the one ahead of it), and is left alone when it can.
bool flacCueTracks(const FlacMetadata& metadata, std::vector<FlacTrack>& tracks, std::string& problem);

// The cue sheet a stream keeps in a CUESHEET comment (foobar2000, CUETools,
// rippers that write no CUESHEET block), read from the file's metadata:
// false when the stream has a CUESHEET block, which decides, or no such
// comment.
bool flacSheetComment(const std::string& path, std::string& text);

// What a conversion does to the metadata: the pre-emphasis flag taken off the
// converted tracks of a CUESHEET block (and of a cue sheet in a CUESHEET
// comment), the comments claiming emphasis removed. Returns the names of the
// comments removed; `stale` gets those the new audio makes wrong and that are
// left alone (ReplayGain and R128 gains).
std::vector<std::string> clearEmphasis(FlacMetadata& metadata, const std::vector<int>& convertedTracks,
                                       std::vector<std::string>& stale);

