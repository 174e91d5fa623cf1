#include "format/flac_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "sys/byte_io.h"
#include "plan/cue_sheet.h"
#include "dsp/filter.h"
#include "format/tag_names.h"

FlacMetadata::~FlacMetadata() {
    for (FLAC__StreamMetadata* block : blocks)
        FLAC__metadata_object_delete(block);
}

FlacReader::~FlacReader() {
    if (decoder != nullptr)
        FLAC__stream_decoder_delete(decoder);
}

FlacWriter::~FlacWriter() {
    closeFlacSections(sections);
    if (encoder != nullptr)
        FLAC__stream_encoder_delete(encoder);
}

namespace {

Failure fail(Fault fault, std::string detail = std::string(), int error = 0) {
    return {fault, error, std::move(detail)};
}

FLAC__StreamDecoderWriteStatus takeFrame(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                         const FLAC__int32* const buffer[], void* client) {
    FlacReader& r = *static_cast<FlacReader*>(client);
    // The filter is designed for STREAMINFO's rate, and the stream written
    // in its format: a frame in another would be converted wrongly.
    const FLAC__FrameHeader& h = frame->header;
    if (h.sample_rate != r.stream.sampleRate || h.channels != 2 || h.bits_per_sample != r.stream.bitsPerSample) {
        r.failure = fail(Fault::flacFormatChanges, std::to_string(r.nextSample) + " " + std::to_string(h.sample_rate) +
                                                       " " + std::to_string(h.channels) + " " +
                                                       std::to_string(h.bits_per_sample));
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    r.nextSample += h.blocksize;
    if (r.taken > 0) {
        r.pending.erase(r.pending.begin(), r.pending.begin() + std::ptrdiff_t(r.taken));
        r.taken = 0;
    }
    const int bytes = int(r.stream.bitsPerSample / 8);
    std::size_t at = r.pending.size();
    r.pending.resize(at + std::size_t(frame->header.blocksize) * 2 * std::size_t(bytes));
    std::uint8_t* out = r.pending.data() + at;
    for (unsigned n = 0; n < frame->header.blocksize; ++n)
        for (int c = 0; c < 2; ++c)
            putSample(out, n, c, buffer[c][n], bytes);
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void takeMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* client) {
    FlacReader& r = *static_cast<FlacReader*>(client);
    if (block->type == FLAC__METADATA_TYPE_STREAMINFO) {
        const FLAC__StreamMetadata_StreamInfo& info = block->data.stream_info;
        r.stream = {info.sample_rate, info.channels, info.bits_per_sample, info.total_samples, info.min_blocksize,
                    info.max_blocksize};
        return;
    }
    FLAC__StreamMetadata* copy = FLAC__metadata_object_clone(block);
    if (copy == nullptr)
        return;
    // A block read keeps the length its header gave, slack included; the
    // encoder writes that length before the block's content without it, and
    // the frames after it are lost. Setting a field again measures it anew.
    bool measured = true;
    if (copy->type == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
        FLAC__StreamMetadata_VorbisComment_Entry vendor = copy->data.vorbis_comment.vendor_string;
        measured = FLAC__metadata_object_vorbiscomment_set_vendor_string(copy, vendor, true);
    } else if (copy->type == FLAC__METADATA_TYPE_CUESHEET) {
        measured = FLAC__metadata_object_cuesheet_resize_tracks(copy, copy->data.cue_sheet.num_tracks);
    } else if (copy->type == FLAC__METADATA_TYPE_PICTURE) {
        // Eight 32-bit fields, the two strings and the picture's bytes.
        const FLAC__StreamMetadata_Picture& p = copy->data.picture;
        copy->length = 32 + unsigned(std::strlen(p.mime_type)) +
                       unsigned(std::strlen(reinterpret_cast<const char*>(p.description))) + p.data_length;
    }
    if (measured)
        r.metadata.blocks.push_back(copy);
    else
        FLAC__metadata_object_delete(copy);
}

Fault faultOf(FLAC__StreamDecoderErrorStatus status) {
    switch (status) {
    case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC:
        return Fault::flacLostSync;
    case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER:
        return Fault::flacBadHeader;
    case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH:
        return Fault::flacFrameCrc;
    case FLAC__STREAM_DECODER_ERROR_STATUS_UNPARSEABLE_STREAM:
        return Fault::flacUnparseable;
    default:
        return Fault::flacBadMetadata;
    }
}

// The first error counts: the decoder goes on past it, and what follows
// comes of it. Once the metadata is read, it concerns the frame that starts
// at the next sample.
void noteError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* client) {
    FlacReader& r = *static_cast<FlacReader*>(client);
    if (!r.failure.failed())
        r.failure = fail(faultOf(status), r.framesBegun ? std::to_string(r.nextSample) : std::string());
}

// The most bytes ahead of "fLaC" carried into the new stream (an ID3v2 tag
// with a huge picture is refused rather than held in memory).
constexpr long long MOST_ID3_BYTES = 64ll << 20;
constexpr std::uint32_t MOST_BLOCK_BYTES = (1u << 24) - 1;

// The bytes ahead of "fLaC" where libFLAC's metadata interface finds the
// stream behind an ID3v2 tag.
Failure readId3(const std::string& path, std::string& id3) {
    FLAC__Metadata_SimpleIterator* it = FLAC__metadata_simple_iterator_new();
    if (it == nullptr)
        return fail(Fault::outOfMemory);
    long long at = FLAC__metadata_simple_iterator_init(it, path.c_str(), true, false)
                       ? (long long)FLAC__metadata_simple_iterator_get_block_offset(it) - 4
                       : -1;
    FLAC__metadata_simple_iterator_delete(it);
    if (at < 0)
        return fail(Fault::flacUnknownLead);
    if (at > MOST_ID3_BYTES)
        return fail(Fault::flacId3TooLong, std::to_string(at));
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    id3.resize(std::size_t(at));
    int error = 0;
    bool read = fd >= 0 && readAt(fd, id3.data(), id3.size(), 0, error) == (long long)id3.size();
    if (fd >= 0)
        close(fd);
    if (!read)
        return fail(Fault::readSource, std::string(), fd < 0 ? errno : error != 0 ? error : EIO);
    return {};
}

} // namespace

bool flacBehindId3(const std::string& path) {
    FLAC__Metadata_SimpleIterator* it = FLAC__metadata_simple_iterator_new();
    if (it == nullptr)
        return false;
    bool found = FLAC__metadata_simple_iterator_init(it, path.c_str(), true, false);
    FLAC__metadata_simple_iterator_delete(it);
    return found;
}

namespace {

Failure openStream(const std::string& path, FlacReader& r) {
    r.decoder = FLAC__stream_decoder_new();
    if (r.decoder == nullptr)
        return fail(Fault::outOfMemory);
    FLAC__stream_decoder_set_md5_checking(r.decoder, true);
    FLAC__stream_decoder_set_metadata_respond_all(r.decoder);
    FLAC__StreamDecoderInitStatus status =
        FLAC__stream_decoder_init_file(r.decoder, path.c_str(), takeFrame, takeMetadata, noteError, &r);
    if (status != FLAC__STREAM_DECODER_INIT_STATUS_OK)
        return status == FLAC__STREAM_DECODER_INIT_STATUS_ERROR_OPENING_FILE
                   ? fail(Fault::openSource, std::string(), errno)
                   : fail(Fault::flacInitFailed, FLAC__StreamDecoderInitStatusString[status]);
    if (!FLAC__stream_decoder_process_until_end_of_metadata(r.decoder) || r.failure.failed())
        return r.failure.failed() ? r.failure : fail(Fault::notFlac);
    r.framesBegun = true;
    if (r.stream.sampleRate == 0)
        return fail(Fault::flacNoStreamInfo);
    char magic[4] = {};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool atStart = fd >= 0 && pread(fd, magic, 4, 0) == 4 && std::memcmp(magic, "fLaC", 4) == 0;
    if (fd >= 0)
        close(fd);
    if (!atStart) {
        Failure id3 = readId3(path, r.id3);
        if (id3.failed())
            return id3;
    }
    // Written again with libFLAC's vendor string, a comment block must still
    // fit a block's 24-bit length.
    const std::size_t vendor = std::strlen(FLAC__VENDOR_STRING);
    for (std::size_t i = 0; i < r.metadata.blocks.size(); ++i) {
        const FLAC__StreamMetadata* b = r.metadata.blocks[i];
        if (b->type == FLAC__METADATA_TYPE_VORBIS_COMMENT &&
            std::uint64_t(b->length) - b->data.vorbis_comment.vendor_string.length + vendor > MOST_BLOCK_BYTES)
            return fail(Fault::flacCommentsTooLong, std::to_string(i + 1));
    }
    return {};
}

} // namespace

Failure openFlac(const std::string& path, FlacReader& r) {
    r.failure = openStream(path, r);
    return r.failure;
}

long long readFlacFrames(FlacReader& r, std::uint8_t* out, std::size_t frames) {
    const std::size_t frameBytes = 2 * std::size_t(r.stream.bitsPerSample / 8);
    while ((r.pending.size() - r.taken) / frameBytes < frames) {
        if (FLAC__stream_decoder_get_state(r.decoder) == FLAC__STREAM_DECODER_END_OF_STREAM)
            break;
        if (!FLAC__stream_decoder_process_single(r.decoder) || r.failure.failed()) {
            const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(r.decoder);
            // The input ended inside a frame (in its header the decoder says
            // nothing, in its body it loses sync), short of the length
            // STREAMINFO gives: the stream was cut short. Bytes after a
            // whole stream (an ID3v1 tag) lose sync too.
            const bool cut = state == FLAC__STREAM_DECODER_END_OF_STREAM && r.nextSample < r.stream.totalFrames &&
                             (!r.failure.failed() || r.failure.fault == Fault::flacLostSync);
            if (cut)
                r.failure = fail(Fault::flacCutShort,
                                 std::to_string(r.nextSample) + " " + std::to_string(r.stream.totalFrames));
            else if (!r.failure.failed())
                r.failure = fail(Fault::flacDecoderFailed, FLAC__StreamDecoderStateString[state]);
            return -1;
        }
    }
    std::size_t got = std::min(frames, (r.pending.size() - r.taken) / frameBytes);
    if (got == 0)
        return 0;  // nothing decoded: the buffer may be no buffer at all
    std::memcpy(out, r.pending.data() + r.taken, got * frameBytes);
    r.taken += got * frameBytes;
    return (long long)got;
}

Failure seekFlac(FlacReader& r, std::uint64_t frame) {
    r.pending.clear();
    r.taken = 0;
    r.nextSample = frame;
    if (!FLAC__stream_decoder_seek_absolute(r.decoder, frame) && !r.failure.failed())
        r.failure = fail(Fault::flacSeekFailed);
    return r.failure;
}

Failure finishFlac(FlacReader& r) {
    if (FLAC__stream_decoder_finish(r.decoder))
        return {};
    r.failure = fail(Fault::flacMd5Mismatch);
    return r.failure;
}

namespace {

void putBigEndian(std::string& s, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        s.push_back(char(std::uint8_t(value >> (8 * i))));
}

void putLittleEndian32(std::string& s, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        s.push_back(char(std::uint8_t(value >> (8 * i))));
}

void putBytes(std::string& s, const void* bytes, std::size_t count) {
    if (count > 0)
        s.append(static_cast<const char*>(bytes), count);
}

// A block's body as the format lays it out, from libFLAC's reading of it
// (reserved bits zero, PADDING's bytes zero, as the format has them). A
// VORBIS_COMMENT block gets libFLAC's vendor string, as libFLAC's encoder
// gives every one it writes: the frames are its.
std::string blockBody(const FLAC__StreamMetadata* b) {
    std::string s;
    switch (b->type) {
    case FLAC__METADATA_TYPE_STREAMINFO: {
        const FLAC__StreamMetadata_StreamInfo& i = b->data.stream_info;
        putBigEndian(s, i.min_blocksize, 2);
        putBigEndian(s, i.max_blocksize, 2);
        putBigEndian(s, i.min_framesize, 3);
        putBigEndian(s, i.max_framesize, 3);
        putBigEndian(s, std::uint64_t(i.sample_rate) << 44 | std::uint64_t(i.channels - 1) << 41 |
                            std::uint64_t(i.bits_per_sample - 1) << 36 | (i.total_samples & 0xFFFFFFFFFull),
                     8);
        putBytes(s, i.md5sum, 16);
        break;
    }
    case FLAC__METADATA_TYPE_PADDING:
        s.assign(b->length, '\0');
        break;
    case FLAC__METADATA_TYPE_APPLICATION:
        putBytes(s, b->data.application.id, 4);
        if (b->length > 4 && b->data.application.data != nullptr)
            putBytes(s, b->data.application.data, b->length - 4);
        break;
    case FLAC__METADATA_TYPE_SEEKTABLE:
        for (unsigned p = 0; p < b->data.seek_table.num_points; ++p) {
            const FLAC__StreamMetadata_SeekPoint& point = b->data.seek_table.points[p];
            putBigEndian(s, point.sample_number, 8);
            putBigEndian(s, point.stream_offset, 8);
            putBigEndian(s, point.frame_samples, 2);
        }
        break;
    case FLAC__METADATA_TYPE_VORBIS_COMMENT: {
        const FLAC__StreamMetadata_VorbisComment& c = b->data.vorbis_comment;
        putLittleEndian32(s, std::uint32_t(std::strlen(FLAC__VENDOR_STRING)));
        putBytes(s, FLAC__VENDOR_STRING, std::strlen(FLAC__VENDOR_STRING));
        putLittleEndian32(s, c.num_comments);
        for (unsigned i = 0; i < c.num_comments; ++i) {
            putLittleEndian32(s, c.comments[i].length);
            putBytes(s, c.comments[i].entry, c.comments[i].length);
        }
        break;
    }
    case FLAC__METADATA_TYPE_CUESHEET: {
        const FLAC__StreamMetadata_CueSheet& c = b->data.cue_sheet;
        putBytes(s, c.media_catalog_number, 128);
        putBigEndian(s, c.lead_in, 8);
        s.push_back(char(c.is_cd ? 0x80 : 0));
        s.append(258, '\0');
        s.push_back(char(std::uint8_t(c.num_tracks)));
        for (unsigned t = 0; t < c.num_tracks; ++t) {
            const FLAC__StreamMetadata_CueSheet_Track& track = c.tracks[t];
            putBigEndian(s, track.offset, 8);
            s.push_back(char(track.number));
            putBytes(s, track.isrc, 12);
            s.push_back(char((track.type & 1) << 7 | (track.pre_emphasis & 1) << 6));
            s.append(13, '\0');
            s.push_back(char(track.num_indices));
            for (unsigned i = 0; i < track.num_indices; ++i) {
                putBigEndian(s, track.indices[i].offset, 8);
                s.push_back(char(track.indices[i].number));
                s.append(3, '\0');
            }
        }
        break;
    }
    case FLAC__METADATA_TYPE_PICTURE: {
        const FLAC__StreamMetadata_Picture& p = b->data.picture;
        const std::size_t mime = p.mime_type != nullptr ? std::strlen(p.mime_type) : 0;
        const std::size_t description =
            p.description != nullptr ? std::strlen(reinterpret_cast<const char*>(p.description)) : 0;
        putBigEndian(s, std::uint32_t(p.type), 4);
        putBigEndian(s, mime, 4);
        putBytes(s, p.mime_type, mime);
        putBigEndian(s, description, 4);
        putBytes(s, p.description, description);
        putBigEndian(s, p.width, 4);
        putBigEndian(s, p.height, 4);
        putBigEndian(s, p.depth, 4);
        putBigEndian(s, p.colors, 4);
        putBigEndian(s, p.data_length, 4);
        putBytes(s, p.data, p.data_length);
        break;
    }
    default:
        if (b->data.unknown.data != nullptr)
            putBytes(s, b->data.unknown.data, b->length);
    }
    return s;
}

// What goes ahead of the frames: the ID3v2 tag (if any), "fLaC", STREAMINFO
// and the blocks.
std::string headerOf(const FlacWriter& w) {
    std::string h = w.id3 + "fLaC";
    FLAC__StreamMetadata info{};
    info.type = FLAC__METADATA_TYPE_STREAMINFO;
    info.data.stream_info = w.info;
    for (std::size_t i = 0; i <= w.blocks.size(); ++i) {
        const FLAC__StreamMetadata* b = i == 0 ? &info : w.blocks[i - 1];
        std::string body = blockBody(b);
        h.push_back(char((i == w.blocks.size() ? 0x80 : 0) | (b->type & 0x7F)));
        putBigEndian(h, body.size(), 3);
        h += body;
    }
    return h;
}

// A frame written, from the encoder or from the sections in order.
bool keepFrame(FlacWriter& w, const FLAC__byte buffer[], size_t bytes, uint32_t samples) {
    if (std::fwrite(buffer, 1, bytes, w.out) != bytes || std::ferror(w.out)) {
        w.systemError = errno;
        return false;
    }
    // The seek points this frame holds, as libFLAC's encoder fills them in.
    const std::uint64_t first = w.samplesWritten, end = first + samples;
    for (; w.nextFill < w.fills.size() && w.fills[w.nextFill].sample < end; ++w.nextFill) {
        if (w.fills[w.nextFill].sample >= first)
            *w.fills[w.nextFill].point = {first, w.frameBytes, samples};
    }
    w.samplesWritten = end;
    w.frameBytes += bytes;
    const unsigned size = unsigned(bytes);
    w.minFrame = w.minFrame == 0 ? size : std::min(w.minFrame, size);
    w.maxFrame = std::max(w.maxFrame, size);
    return true;
}

FLAC__StreamEncoderWriteStatus putFrame(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                        uint32_t samples, uint32_t, void* client) {
    FlacWriter& w = *static_cast<FlacWriter*>(client);
    if (w.inHeader)
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;  // ours goes instead
    return keepFrame(w, buffer, bytes, samples) ? FLAC__STREAM_ENCODER_WRITE_STATUS_OK
                                                : FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
}

void takeInfo(const FLAC__StreamEncoder*, const FLAC__StreamMetadata* metadata, void* client) {
    FlacWriter& w = *static_cast<FlacWriter*>(client);
    const FLAC__StreamMetadata_StreamInfo& i = metadata->data.stream_info;
    w.info.min_blocksize = i.min_blocksize;
    w.info.max_blocksize = i.max_blocksize;
    std::memcpy(w.info.md5sum, i.md5sum, 16);
}

// The largest block a streamable-subset stream may have at 48 kHz or less.
constexpr unsigned SUBSET_BLOCK_SIZE = 4608;
// And above 48 kHz.
constexpr unsigned SUBSET_BLOCK_SIZE_ABOVE_48K = 16384;

} // namespace

Failure openFlacWriter(FlacWriter& w, std::FILE* out, unsigned sampleRate, int bytes, std::uint64_t totalFrames,
                       unsigned blockSize, const std::vector<FLAC__StreamMetadata*>& metadata, const std::string& id3) {
    w.out = out;
    w.bytes = bytes;
    w.id3 = id3;
    w.blocks = metadata;
    w.encoder = FLAC__stream_encoder_new();
    FLAC__StreamMetadata* tags =
        metadata.empty() ? FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT) : nullptr;
    if (tags != nullptr) {
        w.own.blocks.push_back(tags);
        w.blocks.push_back(tags);
    }
    if (w.encoder == nullptr || (metadata.empty() && tags == nullptr))
        return fail(Fault::outOfMemory);
    FLAC__stream_encoder_set_channels(w.encoder, 2);
    FLAC__stream_encoder_set_bits_per_sample(w.encoder, unsigned(bytes) * 8);
    FLAC__stream_encoder_set_sample_rate(w.encoder, sampleRate);
    FLAC__stream_encoder_set_compression_level(w.encoder, FLAC_COMPRESSION_LEVEL);
    if (blockSize != 0) {
        FLAC__stream_encoder_set_blocksize(w.encoder, blockSize);
        if ((blockSize > SUBSET_BLOCK_SIZE && sampleRate <= 48000) || blockSize > SUBSET_BLOCK_SIZE_ABOVE_48K)
            FLAC__stream_encoder_set_streamable_subset(w.encoder, false);
    }
    FLAC__stream_encoder_set_total_samples_estimate(w.encoder, totalFrames);
    FLAC__StreamEncoderInitStatus status =
        FLAC__stream_encoder_init_stream(w.encoder, putFrame, nullptr, nullptr, takeInfo, &w);
    w.inHeader = false;
    if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
        std::string detail = FLAC__StreamEncoderInitStatusString[status];
        if (status == FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR)
            detail += std::string(" ") + FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(w.encoder)];
        return fail(Fault::flacEncoderInit, detail);
    }
    const unsigned block = FLAC__stream_encoder_get_blocksize(w.encoder);
    w.info = {block, block, 0, 0, sampleRate, 2, unsigned(bytes) * 8, totalFrames, {}};
    // A stream opened to append writes at its end whatever the offset: its
    // header is not written again.
    const int flags = fcntl(fileno(out), F_GETFL);
    if (seeksBack(out) && flags >= 0 && (flags & O_APPEND) == 0)
        w.headerAt = (long long)ftello(out);
    // The source's seek points lead into its own frames: placeholders until
    // the new frame holding each goes by.
    for (FLAC__StreamMetadata* b : w.blocks) {
        if (b->type != FLAC__METADATA_TYPE_SEEKTABLE)
            continue;
        for (unsigned p = 0; p < b->data.seek_table.num_points; ++p) {
            FLAC__StreamMetadata_SeekPoint& point = b->data.seek_table.points[p];
            if (point.sample_number != FLAC__STREAM_METADATA_SEEKPOINT_PLACEHOLDER && w.headerAt >= 0)
                w.fills.push_back({point.sample_number, &point});
            point = {FLAC__STREAM_METADATA_SEEKPOINT_PLACEHOLDER, 0, 0};
        }
    }
    std::stable_sort(w.fills.begin(), w.fills.end(),
                     [](const SeekFill& a, const SeekFill& b) { return a.sample < b.sample; });
    std::string header = headerOf(w);
    w.headerBytes = header.size();
    if (std::fwrite(header.data(), 1, header.size(), out) != header.size() || std::ferror(out)) {
        w.systemError = errno;
        return fail(Fault::writeDestination, std::string(), w.systemError);
    }
    // On several CPUs, sections encoded at once give this encoder's frames
    // (loose mid-side stereo would carry state across them).
    if (w.encoders > 1 && w.spawn && !FLAC__stream_encoder_get_loose_mid_side_stereo(w.encoder)) {
        const FlacSectionSettings settings{sampleRate, bytes, block,
                                           bool(FLAC__stream_encoder_get_streamable_subset(w.encoder)),
                                           FLAC_COMPRESSION_LEVEL, w.encoders};
        w.sections = openFlacSections(
            settings, [&w](const std::uint8_t* frame, std::size_t n, unsigned samples) {
                return keepFrame(w, frame, n, samples);
            }, w.spawn);
        if (w.sections == nullptr)
            return fail(Fault::outOfMemory);
        // This encoder writes no frame: its memory goes now (finishing it
        // again at the end does nothing).
        FLAC__stream_encoder_finish(w.encoder);
    }
    return {};
}

bool writeFlacFrames(FlacWriter& w, const std::uint8_t* frames, std::size_t count) {
    if (w.sections != nullptr)
        return addFlacSections(*w.sections, frames, count);
    w.samples.resize(count * 2);
    for (std::size_t n = 0; n < count; ++n)
        for (int c = 0; c < 2; ++c)
            w.samples[2 * n + std::size_t(c)] = FLAC__int32(inputSample(frames, std::ptrdiff_t(n), c, w.bytes));
    return FLAC__stream_encoder_process_interleaved(w.encoder, w.samples.data(), unsigned(count));
}

namespace {

// Moves the bytes from `from` to the end of the file by `delta`.
bool shiftToTheEnd(int fd, long long from, long long delta, int& systemError) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        systemError = errno;
        return false;
    }
    const long long end = (long long)st.st_size;
    std::vector<std::uint8_t> chunk(1 << 20);
    const long long step = (long long)chunk.size();
    const auto move = [&](long long at, std::size_t n) {
        if (readAt(fd, chunk.data(), n, at, systemError) != (long long)n) {
            if (systemError == 0)
                systemError = EIO;
            return false;
        }
        systemError = writeAt(fd, chunk.data(), n, at + delta).error;
        return systemError == 0;
    };
    if (delta > 0) {
        for (long long at = end; at > from;) {
            const long long begin = at - step > from ? at - step : from;
            if (!move(begin, std::size_t(at - begin)))
                return false;
            at = begin;
        }
        return true;
    }
    for (long long at = from; at < end;) {
        const std::size_t n = std::size_t(end - at < step ? end - at : step);
        if (!move(at, n))
            return false;
        at += (long long)n;
    }
    if (ftruncate(fd, end + delta) != 0) {
        systemError = errno;
        return false;
    }
    return true;
}

// The header made `header` again at its first length, from a PADDING block,
// or else the frames moved to follow it.
Failure fitHeader(FlacWriter& w, std::string& header) {
    const long long delta = (long long)header.size() - (long long)w.headerBytes;
    for (FLAC__StreamMetadata* b : w.blocks) {
        if (b->type != FLAC__METADATA_TYPE_PADDING || (long long)b->length < delta)
            continue;
        b->length = unsigned((long long)b->length - delta);
        header = headerOf(w);
        return {};
    }
    if (!shiftToTheEnd(fileno(w.out), w.headerAt + (long long)w.headerBytes, delta, w.systemError))
        return fail(Fault::writeDestination, std::string(), w.systemError);
    if (fseeko(w.out, 0, SEEK_END) != 0) {
        w.systemError = errno;
        return fail(Fault::writeDestination, std::string(), w.systemError);
    }
    w.headerBytes = header.size();
    return {};
}

} // namespace

Failure flacWriterFailure(const FlacWriter& w) {
    if (w.sections != nullptr) {
        Failure sections = flacSectionsFailure(*w.sections);
        if (sections.fault == Fault::writeDestination)
            sections.error = w.systemError;
        return sections;
    }
    const FLAC__StreamEncoderState state = FLAC__stream_encoder_get_state(w.encoder);
    if (w.systemError != 0 || state == FLAC__STREAM_ENCODER_OK)
        return fail(Fault::writeDestination, std::string(), w.systemError);
    return fail(Fault::flacEncoderFailed, FLAC__StreamEncoderStateString[state]);
}

Failure finishFlacWriter(FlacWriter& w) {
    std::uint8_t sectionsMd5[16];
    if (w.sections != nullptr) {
        if (finishFlacSections(*w.sections, sectionsMd5).failed())
            return flacWriterFailure(w);
    }
    if (!FLAC__stream_encoder_finish(w.encoder))
        return flacWriterFailure(w);
    // This encoder had no frames: the signature is the sections'.
    if (w.sections != nullptr)
        std::memcpy(w.info.md5sum, sectionsMd5, 16);
    if (std::fflush(w.out) != 0) {
        w.systemError = errno;
        return fail(Fault::writeDestination, std::string(), w.systemError);
    }
    if (w.headerAt < 0)
        return {};
    w.info.total_samples = w.samplesWritten;
    w.info.min_framesize = w.minFrame;
    w.info.max_framesize = w.maxFrame;
    for (FLAC__StreamMetadata* b : w.blocks)
        if (b->type == FLAC__METADATA_TYPE_SEEKTABLE)
            FLAC__format_seektable_sort(&b->data.seek_table);
    std::string header = headerOf(w);
    if (header.size() != w.headerBytes) {
        Failure fitted = fitHeader(w, header);
        if (fitted.failed())
            return fitted;
    }
    Failure written = writeAt(fileno(w.out), header.data(), header.size(), w.headerAt);
    w.systemError = written.error;
    return written;
}

bool flacCueTracks(const FlacMetadata& metadata, std::uint64_t totalFrames, std::vector<FlacTrack>& tracks,
                   Failure& damage) {
    for (const FLAC__StreamMetadata* block : metadata.blocks) {
        if (block->type != FLAC__METADATA_TYPE_CUESHEET)
            continue;
        const FLAC__StreamMetadata_CueSheet& sheet = block->data.cue_sheet;
        tracks.clear();
        auto damaged = [&](Fault fault, int track = 0) {
            if (!damage.failed())
                damage = fail(fault, track != 0 ? std::to_string(track) : std::string());
        };
        // The last entry is the lead-out, its offset the end of the audio.
        // Taken for one, a last track would lose its flag, or keep it
        // converted.
        const FLAC__StreamMetadata_CueSheet_Track* last =
            sheet.num_tracks > 0 ? &sheet.tracks[sheet.num_tracks - 1] : nullptr;
        const bool leadOut = last != nullptr && last->num_indices == 0 && (last->number == 170 || last->number == 255);
        if (last != nullptr && !leadOut)
            damaged(Fault::cueNoLeadOut);
        std::uint64_t end = totalFrames != 0 ? totalFrames : UINT64_MAX;
        if (leadOut && last->offset < end)
            end = last->offset;
        const unsigned audioTracks = leadOut ? sheet.num_tracks - 1 : sheet.num_tracks;
        for (unsigned t = 0; t < audioTracks; ++t) {
            const FLAC__StreamMetadata_CueSheet_Track& track = sheet.tracks[t];
            // A data track is listed too: the audio track ahead of it ends
            // where it begins, and its frames are never converted.
            const bool data = track.type != 0;
            std::uint64_t start = track.offset;
            for (unsigned i = 0; i < track.num_indices; ++i)
                if (track.indices[i].number <= 1) {
                    start = track.offset + track.indices[i].offset;
                    break;
                }
            // Each track ends where the next begins: out of order, a flagged
            // track would lose its flag with none of its frames converted.
            if (!tracks.empty() && start <= tracks.back().start)
                damaged(Fault::cueTrackOutOfOrder, track.number);
            // So would a flagged track with no frames at all.
            if (!data && track.pre_emphasis != 0 && start >= end)
                damaged(Fault::cueTrackPastEnd, track.number);
            tracks.push_back({track.number, start, 0, !data && track.pre_emphasis != 0, data});
        }
        for (std::size_t t = 0; t < tracks.size(); ++t)
            tracks[t].end = t + 1 < tracks.size() ? tracks[t + 1].start : leadOut ? last->offset : UINT64_MAX;
        return true;
    }
    return false;
}

bool flacImage(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    FLAC__StreamMetadata* block = nullptr;
    if (FLAC__metadata_get_cuesheet(path.c_str(), &block)) {
        const bool tracks = block->data.cue_sheet.num_tracks > 0;
        FLAC__metadata_object_delete(block);
        if (tracks)
            return true;
    }
    std::string text;
    return flacSheetComment(path, text);
}

bool flacSheetComment(const std::string& path, std::string& text) {
    // Looking ahead in a pipe would take the stream from its reader.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    FLAC__StreamMetadata* block = nullptr;
    if (FLAC__metadata_get_cuesheet(path.c_str(), &block)) {
        FLAC__metadata_object_delete(block);
        return false;
    }
    std::vector<std::pair<std::string, std::string>> comments;
    if (!flacComments(path, comments))
        return false;
    for (const auto& [name, value] : comments)
        if (strcasecmp(name.c_str(), "CUESHEET") == 0) {
            text = value;
            return true;
        }
    return false;
}

bool flacComments(const std::string& path, std::vector<std::pair<std::string, std::string>>& comments) {
    FLAC__StreamMetadata* block = nullptr;
    if (!FLAC__metadata_get_tags(path.c_str(), &block))
        return false;
    const FLAC__StreamMetadata_VorbisComment& vorbis = block->data.vorbis_comment;
    for (unsigned i = 0; i < vorbis.num_comments; ++i) {
        std::string entry(reinterpret_cast<const char*>(vorbis.comments[i].entry), vorbis.comments[i].length);
        std::size_t equals = entry.find('=');
        if (equals != std::string::npos)
            comments.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    }
    FLAC__metadata_object_delete(block);
    return true;
}

std::vector<std::string> clearEmphasis(FlacMetadata& metadata, const std::vector<int>& convertedTracks,
                                       std::vector<std::string>& stale) {
    std::vector<std::string> removed;
    auto converted = [&](int number) {
        return std::find(convertedTracks.begin(), convertedTracks.end(), number) != convertedTracks.end();
    };
    for (FLAC__StreamMetadata* block : metadata.blocks) {
        if (block->type == FLAC__METADATA_TYPE_CUESHEET) {
            FLAC__StreamMetadata_CueSheet& sheet = block->data.cue_sheet;
            for (unsigned t = 0; t < sheet.num_tracks; ++t)
                if (converted(sheet.tracks[t].number))
                    sheet.tracks[t].pre_emphasis = 0;
            continue;
        }
        if (block->type != FLAC__METADATA_TYPE_VORBIS_COMMENT)
            continue;
        FLAC__StreamMetadata_VorbisComment& comments = block->data.vorbis_comment;
        for (unsigned i = comments.num_comments; i-- > 0;) {
            const FLAC__StreamMetadata_VorbisComment_Entry& entry = comments.comments[i];
            std::string text(reinterpret_cast<const char*>(entry.entry), entry.length);
            std::string name = text.substr(0, text.find('='));
            if (claimsEmphasis(name)) {
                removed.insert(removed.begin(), name);
                FLAC__metadata_object_vorbiscomment_delete_comment(block, i);
            } else if (staleAfterConversion(name)) {
                stale.insert(stale.begin(), name);
            } else if (strcasecmp(name.c_str(), "CUESHEET") == 0 && text.size() > name.size()) {
                // Rippers that skip the CUESHEET block keep the sheet here.
                std::string sheet = withoutPreEmphasis(text.substr(name.size() + 1), convertedTracks);
                std::string updated = name + "=" + sheet;
                FLAC__StreamMetadata_VorbisComment_Entry fresh{
                    FLAC__uint32(updated.size()), reinterpret_cast<FLAC__byte*>(updated.data())};
                FLAC__metadata_object_vorbiscomment_set_comment(block, i, fresh, true);
            }
        }
    }
    return removed;
}

bool prepareFlacLoudness(FlacMetadata& metadata, LoudnessEdit& edit, bool album) {
    bool left = false;
    FLAC__StreamMetadata* first = nullptr;
    std::vector<std::string> present;
    for (FLAC__StreamMetadata* block : metadata.blocks) {
        if (block->type != FLAC__METADATA_TYPE_VORBIS_COMMENT)
            continue;
        first = first != nullptr ? first : block;
        FLAC__StreamMetadata_VorbisComment& comments = block->data.vorbis_comment;
        for (unsigned i = comments.num_comments; i-- > 0;) {
            const FLAC__StreamMetadata_VorbisComment_Entry& entry = comments.comments[i];
            std::string text(reinterpret_cast<const char*>(entry.entry), entry.length);
            std::string name = text.substr(0, text.find('='));
            const LoudnessTag tag = loudnessTagOf(name);
            if (tag == LoudnessTag::none)
                continue;
            if (edit.mode == LoudnessTags::remove) {
                edit.removed.insert(edit.removed.begin(), name);
                FLAC__metadata_object_vorbiscomment_delete_comment(block, i);
                continue;
            }
            if (tag == LoudnessTag::reference && text.size() > name.size())
                edit.referenceLufs = referenceLufsOf(text.substr(name.size() + 1));
            present.push_back(name);
            left = left || tag != LoudnessTag::reference;
        }
    }
    if (edit.mode != LoudnessTags::add || first == nullptr)
        return left;
    for (const std::string& name : addedLoudnessNames(album)) {
        bool there = false;
        for (const std::string& p : present)
            there = there || strcasecmp(p.c_str(), name.c_str()) == 0;
        if (there)
            continue;
        std::string text = name + "=";
        FLAC__StreamMetadata_VorbisComment_Entry entry{FLAC__uint32(text.size()),
                                                       reinterpret_cast<FLAC__byte*>(text.data())};
        FLAC__metadata_object_vorbiscomment_append_comment(first, entry, true);
        left = true;
    }
    return left;
}

namespace {

// A comment's name and value ("NAME=value"; a comment without '=' is all name).
void splitComment(const FLAC__StreamMetadata_VorbisComment_Entry& entry, std::string& name, std::string& value) {
    const std::string text(reinterpret_cast<const char*>(entry.entry), entry.length);
    const std::size_t equals = text.find('=');
    name = text.substr(0, equals);
    value = equals == std::string::npos ? "" : text.substr(equals + 1);
}

// Comment i given `value` under its own name, and said among the edit's
// updates; false where libFLAC has no memory for it.
bool setComment(FLAC__StreamMetadata* block, unsigned i, const std::string& name, const std::string& old,
                const std::string& value, LoudnessEdit& edit) {
    edit.updated.push_back(name + ": " + (old.empty() ? "(none)" : old) + " -> " + value);
    std::string updated = name + "=" + value;
    FLAC__StreamMetadata_VorbisComment_Entry fresh{FLAC__uint32(updated.size()),
                                                   reinterpret_cast<FLAC__byte*>(updated.data())};
    return FLAC__metadata_object_vorbiscomment_set_comment(block, i, fresh, true);
}

} // namespace

void setFlacLoudness(FlacMetadata& metadata, LoudnessEdit& edit, std::vector<std::string>& stale) {
    for (FLAC__StreamMetadata* block : metadata.blocks) {
        if (block->type != FLAC__METADATA_TYPE_VORBIS_COMMENT)
            continue;
        FLAC__StreamMetadata_VorbisComment& comments = block->data.vorbis_comment;
        for (unsigned i = 0; i < comments.num_comments; ++i) {
            std::string name, old;
            splitComment(comments.comments[i], name, old);
            const LoudnessTag tag = loudnessTagOf(name);
            if (tag == LoudnessTag::none || tag == LoudnessTag::reference)
                continue;
            std::string value;
            if (!recomputedValue(tag, old, edit, value)) {
                if (!(edit.albumLater && isAlbumTag(tag)))
                    stale.push_back(name);
                continue;
            }
            setComment(block, i, name, old, value, edit);
        }
    }
}

Failure setFlacAlbumLoudness(const std::string& path, LoudnessEdit& edit) {
    struct Chain {
        FLAC__Metadata_Chain* chain = FLAC__metadata_chain_new();
        FLAC__Metadata_Iterator* it = FLAC__metadata_iterator_new();
        ~Chain() {
            if (it != nullptr)
                FLAC__metadata_iterator_delete(it);
            if (chain != nullptr)
                FLAC__metadata_chain_delete(chain);
        }
    } c;
    if (c.chain == nullptr || c.it == nullptr)
        return {Fault::writeDestination, ENOMEM, {}};
    if (!FLAC__metadata_chain_read(c.chain, path.c_str()))
        return {Fault::writeDestination, EIO, {}};
    FLAC__metadata_iterator_init(c.it, c.chain);
    FLAC__StreamMetadata* first = nullptr;
    std::vector<std::string> present;
    bool changed = false;
    do {
        FLAC__StreamMetadata* block = FLAC__metadata_iterator_get_block(c.it);
        if (block->type != FLAC__METADATA_TYPE_VORBIS_COMMENT)
            continue;
        first = first != nullptr ? first : block;
        FLAC__StreamMetadata_VorbisComment& comments = block->data.vorbis_comment;
        for (unsigned i = 0; i < comments.num_comments; ++i) {
            std::string name, old;
            splitComment(comments.comments[i], name, old);
            const LoudnessTag tag = loudnessTagOf(name);
            if (!isAlbumTag(tag))
                continue;
            present.push_back(name);
            std::string value;
            if (!recomputedValue(tag, old, edit, value))
                continue;
            if (!setComment(block, i, name, old, value, edit))
                return {Fault::writeDestination, ENOMEM, {}};
            changed = true;
        }
    } while (FLAC__metadata_iterator_next(c.it));
    if (edit.mode == LoudnessTags::add && first != nullptr && edit.values.album)
        for (const std::string& name : addedLoudnessNames(true)) {
            const LoudnessTag tag = loudnessTagOf(name);
            bool there = false;
            for (const std::string& p : present)
                there = there || strcasecmp(p.c_str(), name.c_str()) == 0;
            std::string value;
            if (there || !isAlbumTag(tag) || !recomputedValue(tag, "", edit, value))
                continue;
            std::string text = name + "=" + value;
            FLAC__StreamMetadata_VorbisComment_Entry entry{FLAC__uint32(text.size()),
                                                           reinterpret_cast<FLAC__byte*>(text.data())};
            if (!FLAC__metadata_object_vorbiscomment_append_comment(first, entry, true))
                return {Fault::writeDestination, ENOMEM, {}};
            edit.updated.push_back(name + ": (none) -> " + value);
            changed = true;
        }
    // libFLAC's own editing: a new length from the padding where it has
    // room, else the file written anew beside itself.
    if (changed && !FLAC__metadata_chain_write(c.chain, true, true))
        return {Fault::writeDestination, EIO, {}};
    return {};
}

bool hasCueSheetBlock(const FlacMetadata& metadata) {
    for (const FLAC__StreamMetadata* block : metadata.blocks)
        if (block->type == FLAC__METADATA_TYPE_CUESHEET && block->data.cue_sheet.num_tracks > 0)
            return true;
    return false;
}

namespace {

// The first CUESHEET comment: its block and index, or false.
bool findSheetComment(const FlacMetadata& metadata, FLAC__StreamMetadata*& block, unsigned& index) {
    for (FLAC__StreamMetadata* b : metadata.blocks) {
        if (b->type != FLAC__METADATA_TYPE_VORBIS_COMMENT)
            continue;
        const FLAC__StreamMetadata_VorbisComment& comments = b->data.vorbis_comment;
        for (unsigned i = 0; i < comments.num_comments; ++i)
            if (comments.comments[i].length > 9 && strncasecmp(reinterpret_cast<const char*>(comments.comments[i].entry),
                                                               "CUESHEET=", 9) == 0) {
                block = b;
                index = i;
                return true;
            }
    }
    return false;
}

} // namespace

bool sheetCommentOf(const FlacMetadata& metadata, std::string& text) {
    FLAC__StreamMetadata* block = nullptr;
    unsigned i = 0;
    if (!findSheetComment(metadata, block, i))
        return false;
    const FLAC__StreamMetadata_VorbisComment_Entry& entry = block->data.vorbis_comment.comments[i];
    text.assign(reinterpret_cast<const char*>(entry.entry) + 9, entry.length - 9);
    return true;
}

void setSheetComment(FlacMetadata& metadata, const std::string& text) {
    FLAC__StreamMetadata* block = nullptr;
    unsigned i = 0;
    if (!findSheetComment(metadata, block, i))
        return;
    const FLAC__StreamMetadata_VorbisComment_Entry& entry = block->data.vorbis_comment.comments[i];
    std::string updated = std::string(reinterpret_cast<const char*>(entry.entry), 9) + text;
    FLAC__StreamMetadata_VorbisComment_Entry fresh{FLAC__uint32(updated.size()),
                                                   reinterpret_cast<FLAC__byte*>(updated.data())};
    FLAC__metadata_object_vorbiscomment_set_comment(block, i, fresh, true);
}
