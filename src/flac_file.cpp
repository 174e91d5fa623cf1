#include "flac_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "cue_sheet.h"
#include "filter.h"
#include "tag_names.h"

// The blocks are clones made by takeMetadata and belong to this struct alone; copying is deleted,
// so none is freed twice.
FlacMetadata::~FlacMetadata() {
    for (FLAC__StreamMetadata* block : blocks)
        FLAC__metadata_object_delete(block);
}

// The decoder is still null if openFlac never ran or could not allocate it.
FlacReader::~FlacReader() {
    if (decoder != nullptr)
        FLAC__stream_decoder_delete(decoder);
}

FlacWriter::~FlacWriter() {
    if (encoder != nullptr)
        FLAC__stream_encoder_delete(encoder);
}

namespace {

FLAC__StreamDecoderWriteStatus takeFrame(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                         const FLAC__int32* const buffer[], void* client) {
    // Runs inside process_single, and also inside a seek, which hands over the frames from the
    // target on.
    FlacReader& r = *static_cast<FlacReader*>(client);
    // The queue is laid out by STREAMINFO's sample width, and the loop below reads buffer[0] and
    // buffer[1], so a frame of another shape must not get through.
    if (frame->header.channels != 2 || frame->header.bits_per_sample != r.stream.bitsPerSample) {
        r.problem = "damaged FLAC stream (a frame's format differs from STREAMINFO's)";
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    // Bytes already handed out are dropped here, once per decoded frame, so that small reads
    // needn't shift the queue each time. `taken` must go back to 0 with them, as it is an offset
    // from the front.
    if (r.taken > 0) {
        r.pending.erase(r.pending.begin(), r.pending.begin() + std::ptrdiff_t(r.taken));
        r.taken = 0;
    }
    const int bytes = int(r.stream.bitsPerSample / 8);
    std::size_t at = r.pending.size();
    // Two channels a frame: a block of 4096 frames at 16 bits adds 4096 * 2 * 2 = 16384 bytes.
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

const char* errorWords(FLAC__StreamDecoderErrorStatus status) {
    switch (status) {
    case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC:
        return "lost sync";
    case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER:
        return "bad frame header";
    case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH:
        return "frame CRC mismatch";
    case FLAC__STREAM_DECODER_ERROR_STATUS_UNPARSEABLE_STREAM:
        return "unparseable stream";
    default:
        return "bad metadata";
    }
}

void noteError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* client) {
    FlacReader& r = *static_cast<FlacReader*>(client);
    // Decoding goes on after an error callback and one fault can set off more, so the first is the
    // one kept. The libFLAC calls may still return true, which is why their callers test `problem`
    // as well.
    if (r.problem.empty())
        r.problem = std::string("damaged FLAC stream (") + errorWords(status) + ")";
}

} // namespace

bool openFlac(const std::string& path, FlacReader& r) {
    r.decoder = FLAC__stream_decoder_new();
    if (r.decoder == nullptr) {
        r.problem = "out of memory";
        return false;
    }
    // These settings are accepted only before the decoder is initialised. MD5 checking is off by
    // default, and finishFlac depends on it.
    FLAC__stream_decoder_set_md5_checking(r.decoder, true);
    // By default libFLAC passes on STREAMINFO alone; this brings the cue sheet, comments and other
    // blocks to takeMetadata.
    FLAC__stream_decoder_set_metadata_respond_all(r.decoder);
    FLAC__StreamDecoderInitStatus status =
        FLAC__stream_decoder_init_file(r.decoder, path.c_str(), takeFrame, takeMetadata, noteError, &r);
    if (status != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        r.problem = status == FLAC__STREAM_DECODER_INIT_STATUS_ERROR_OPENING_FILE
                        ? std::string("can't open: ") + std::strerror(errno)
                        : std::string("can't decode: ") + FLAC__StreamDecoderInitStatusString[status];
        return false;
    }
    if (!FLAC__stream_decoder_process_until_end_of_metadata(r.decoder) || !r.problem.empty()) {
        if (r.problem.empty())
            r.problem = "not a FLAC stream";
        return false;
    }
    // takeMetadata sets the rate, so one still at its initial 0 means no usable STREAMINFO came.
    if (r.stream.sampleRate == 0) {
        r.problem = "not a FLAC stream (no STREAMINFO)";
        return false;
    }
    return true;
}

long long readFlacFrames(FlacReader& r, std::uint8_t* out, std::size_t frames) {
    const std::size_t frameBytes = 2 * std::size_t(r.stream.bitsPerSample / 8);
    while ((r.pending.size() - r.taken) / frameBytes < frames) {
        if (FLAC__stream_decoder_get_state(r.decoder) == FLAC__STREAM_DECODER_END_OF_STREAM)
            break;
        if (!FLAC__stream_decoder_process_single(r.decoder) || !r.problem.empty()) {
            if (r.problem.empty())
                r.problem = std::string("can't decode: ") +
                            FLAC__StreamDecoderStateString[FLAC__stream_decoder_get_state(r.decoder)];
            return -1;
        }
    }
    std::size_t got = std::min(frames, (r.pending.size() - r.taken) / frameBytes);
    if (got > 0)  // a stream with no frames has no buffer at all
        std::memcpy(out, r.pending.data() + r.taken, got * frameBytes);
    r.taken += got * frameBytes;
    return (long long)got;
}

bool seekFlac(FlacReader& r, std::uint64_t frame) {
    // The queue is emptied before the seek, not after: the seek itself calls takeFrame with the
    // audio at the target, and clearing later would lose it.
    r.pending.clear();
    r.taken = 0;
    if (FLAC__stream_decoder_seek_absolute(r.decoder, frame) && r.problem.empty())
        return true;
    if (r.problem.empty())
        r.problem = "can't seek in the FLAC stream";
    return false;
}

bool finishFlac(FlacReader& r) {
    // The sum covers what has been decoded so far, so this belongs after the last frame has been
    // read. libFLAC turns the check off after a seek, and the call then succeeds.
    if (!FLAC__stream_decoder_finish(r.decoder)) {
        r.problem = "the decoded audio does not match the stream's MD5 signature";
        return false;
    }
    return true;
}

namespace {

FLAC__StreamEncoderWriteStatus putBytes(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes, uint32_t,
                                        uint32_t, void* client) {
    FlacWriter& w = *static_cast<FlacWriter*>(client);
    if (std::fwrite(buffer, 1, bytes, w.out) != bytes || std::ferror(w.out)) {
        // errno is saved at once, since later library calls may overwrite it before the caller can
        // report the cause.
        w.systemError = errno;
        return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamEncoderSeekStatus seekTo(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* client) {
    FlacWriter& w = *static_cast<FlacWriter*>(client);
    // libFLAC passes back absolute positions that it learned through tellAt, so both work from the
    // start of the file.
    return fseeko(w.out, off_t(offset), SEEK_SET) == 0 ? FLAC__STREAM_ENCODER_SEEK_STATUS_OK
                                                        : FLAC__STREAM_ENCODER_SEEK_STATUS_UNSUPPORTED;
}

FLAC__StreamEncoderTellStatus tellAt(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* client) {
    FlacWriter& w = *static_cast<FlacWriter*>(client);
    off_t at = ftello(w.out);
    if (at < 0)
        return FLAC__STREAM_ENCODER_TELL_STATUS_UNSUPPORTED;
    *offset = FLAC__uint64(at);
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

// The largest block a streamable-subset stream may have at 48 kHz or less.
constexpr unsigned SUBSET_BLOCK_SIZE = 4608;

} // namespace

bool openFlacWriter(FlacWriter& w, std::FILE* out, unsigned sampleRate, int bytes, std::uint64_t totalFrames,
                    unsigned blockSize, const std::vector<FLAC__StreamMetadata*>& metadata, std::string& problem) {
    w.out = out;
    w.bytes = bytes;
    w.encoder = FLAC__stream_encoder_new();
    if (w.encoder == nullptr) {
        problem = "out of memory";
        return false;
    }
    FLAC__stream_encoder_set_channels(w.encoder, 2);
    FLAC__stream_encoder_set_bits_per_sample(w.encoder, unsigned(bytes) * 8);
    FLAC__stream_encoder_set_sample_rate(w.encoder, sampleRate);
    FLAC__stream_encoder_set_compression_level(w.encoder, FLAC_COMPRESSION_LEVEL);
    // A source's block size can exceed the subset limit, and initialisation would then fail while
    // the subset is demanded. 4096 at 44100 Hz stays within it, 8192 at 44100 Hz switches it off,
    // and 8192 at 96000 Hz leaves it on.
    if (blockSize != 0) {
        FLAC__stream_encoder_set_blocksize(w.encoder, blockSize);
        if (blockSize > SUBSET_BLOCK_SIZE && sampleRate <= 48000)
            FLAC__stream_encoder_set_streamable_subset(w.encoder, false);
    }
    FLAC__stream_encoder_set_total_samples_estimate(w.encoder, totalFrames);
    if (!metadata.empty())
        FLAC__stream_encoder_set_metadata(w.encoder, const_cast<FLAC__StreamMetadata**>(metadata.data()),
                                          unsigned(metadata.size()));
    FLAC__StreamEncoderInitStatus status =
        FLAC__stream_encoder_init_stream(w.encoder, putBytes, seekTo, tellAt, nullptr, &w);
    if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
        problem = std::string("can't encode FLAC: ") + FLAC__StreamEncoderInitStatusString[status];
        // This status only says that the encoder itself failed; its state holds the actual reason.
        if (status == FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR)
            problem += std::string(" (") +
                       FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(w.encoder)] + ")";
        return false;
    }
    return true;
}

bool writeFlacFrames(FlacWriter& w, const std::uint8_t* frames, std::size_t count) {
    // The buffer lives in the writer so that its memory is reused from call to call.
    w.samples.resize(count * 2);
    for (std::size_t n = 0; n < count; ++n)
        for (int c = 0; c < 2; ++c)
            w.samples[2 * n + std::size_t(c)] = FLAC__int32(inputSample(frames, std::ptrdiff_t(n), c, w.bytes));
    // The count is in frames, not single samples: 1000 frames means 2000 values in `samples`. When
    // a write caused the failure, putBytes has left its errno in `systemError`.
    return FLAC__stream_encoder_process_interleaved(w.encoder, w.samples.data(), unsigned(count));
}

bool finishFlacWriter(FlacWriter& w, std::string& problem) {
    // Finishing encodes the last, possibly short, block and goes back through seekTo to complete
    // STREAMINFO, so `out` must still be open and seekable.
    if (!FLAC__stream_encoder_finish(w.encoder)) {
        problem = FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(w.encoder)];
        return false;
    }
    // stdio may still hold the last bytes, and a full disk may show up only now. The file is left
    // open for the caller to close.
    if (std::fflush(w.out) != 0) {
        w.systemError = errno;
        problem = "write";
        return false;
    }
    return true;
}

bool flacCueTracks(const FlacMetadata& metadata, std::vector<FlacTrack>& tracks, std::string& problem) {
    for (const FLAC__StreamMetadata* block : metadata.blocks) {
        if (block->type != FLAC__METADATA_TYPE_CUESHEET)
            continue;
        const FLAC__StreamMetadata_CueSheet& sheet = block->data.cue_sheet;
        // Cleared only once a block is found, so `tracks` is untouched when the result is false.
        // The first CUESHEET block decides.
        tracks.clear();
        // The last track is the lead-out; its offset ends the one before.
        for (unsigned t = 0; t + 1 < sheet.num_tracks; ++t) {
            const FLAC__StreamMetadata_CueSheet_Track& track = sheet.tracks[t];
            if (track.type != 0)
                continue;  // not audio
            // Index offsets count from the track's own offset. A track at 588000 with INDEX 00 at
            // 0 and INDEX 01 at 88200 starts at 588000; with only that INDEX 01 it starts at
            // 676200.
            std::uint64_t start = track.offset;
            for (unsigned i = 0; i < track.num_indices; ++i)
                if (track.indices[i].number <= 1) {
                    start = track.offset + track.indices[i].offset;
                    break;
                }
            // Each track ends where the next begins: out of order, a flagged
            // track would lose its flag with none of its frames converted.
            if (!tracks.empty() && start <= tracks.back().start && problem.empty())
                problem = "damaged CUESHEET block (track " + std::to_string(track.number) +
                          " starts before the track ahead of it)";
            // The end is a placeholder until the next start is known. A track out of order is
            // still added and the function still returns true, so the caller has to look at
            // `problem` too.
            tracks.push_back({track.number, start, 0, track.pre_emphasis != 0});
        }
        // Starts of 0 and 588000 with a lead-out at 1176000 give 0 to 588000 and 588000 to
        // 1176000. The lead-out is read only when there is a track, so an empty sheet never
        // indexes below zero.
        for (std::size_t t = 0; t < tracks.size(); ++t)
            tracks[t].end = t + 1 < tracks.size() ? tracks[t + 1].start : sheet.tracks[sheet.num_tracks - 1].offset;
        return true;
    }
    return false;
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
    if (!FLAC__metadata_get_tags(path.c_str(), &block))
        return false;
    const FLAC__StreamMetadata_VorbisComment& comments = block->data.vorbis_comment;
    bool found = false;
    for (unsigned i = 0; i < comments.num_comments && !found; ++i) {
        // Entries are counted by length, so the string is built from that and not from a
        // terminator.
        std::string entry(reinterpret_cast<const char*>(comments.comments[i].entry), comments.comments[i].length);
        std::size_t equals = entry.find('=');
        // Comment names ignore case. Only the first '=' separates, so the sheet's text may contain
        // others.
        found = equals != std::string::npos && strcasecmp(entry.substr(0, equals).c_str(), "CUESHEET") == 0;
        if (found)
            text = entry.substr(equals + 1);
    }
    // `comments` points into the block, so it is freed only after the text has been copied out.
    FLAC__metadata_object_delete(block);
    return found;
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
        // Runs backwards because a deletion moves later entries down: with entry 3 of 5 gone,
        // entry 4 becomes 3, which has been dealt with, and 2 is next. Inserting names at the
        // front puts them back in the order of the comments.
        for (unsigned i = comments.num_comments; i-- > 0;) {
            const FLAC__StreamMetadata_VorbisComment_Entry& entry = comments.comments[i];
            std::string text(reinterpret_cast<const char*>(entry.entry), entry.length);
            // Without a '=' the whole entry counts as the name.
            std::string name = text.substr(0, text.find('='));
            if (claimsEmphasis(name)) {
                removed.insert(removed.begin(), name);
                FLAC__metadata_object_vorbiscomment_delete_comment(block, i);
            } else if (staleAfterConversion(name)) {
                // The size test means there is a '=' after the name, so the value can be cut out
                // one past it, even when it is empty.
                stale.insert(stale.begin(), name);
            } else if (strcasecmp(name.c_str(), "CUESHEET") == 0 && text.size() > name.size()) {
                // Rippers that skip the CUESHEET block keep the sheet here.
                std::string sheet = withoutPreEmphasis(text.substr(name.size() + 1), convertedTracks);
                std::string updated = name + "=" + sheet;
                // `fresh` only borrows the buffer of `updated`, which is gone after this pass; the
                // final `true` makes libFLAC store a copy of its own.
                FLAC__StreamMetadata_VorbisComment_Entry fresh{
                    FLAC__uint32(updated.size()), reinterpret_cast<FLAC__byte*>(updated.data())};
                FLAC__metadata_object_vorbiscomment_set_comment(block, i, fresh, true);
            }
        }
    }
    return removed;
}
