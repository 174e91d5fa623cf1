// The new-form fuzz target's input, shared with the seed writer: a few
// option bytes, then a sheet's text, a WAVE file's bytes and a FLAC part,
// separated by PART_SEPARATOR (a separator rather than lengths, so that a
// mutation inside one part leaves the others where they were). The FLAC
// part is either a FLAC file's bytes, or frames that libFLAC encodes into
// one here, so that mutation reaches the decoder beyond the magic and the
// frames' CRCs.
#pragma once

#include <FLAC/metadata.h>
#include <FLAC/stream_encoder.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

inline constexpr char PART_SEPARATOR[] = "#PART#";
inline constexpr std::size_t OPTION_BYTES = 4;

struct NewFormInput {
    std::uint8_t options[OPTION_BYTES] = {};
    std::string sheet, wave, flac;
};

inline NewFormInput splitInput(const std::uint8_t* data, std::size_t size) {
    NewFormInput in;
    std::size_t n = size < OPTION_BYTES ? size : OPTION_BYTES;
    std::memcpy(in.options, data, n);
    std::string rest(reinterpret_cast<const char*>(data) + n, size - n);
    std::string* parts[] = {&in.sheet, &in.wave, &in.flac};
    std::size_t at = 0;
    for (int p = 0; p < 3; ++p) {
        std::size_t end = p == 2 ? std::string::npos : rest.find(PART_SEPARATOR, at);
        if (end == std::string::npos) {
            *parts[p] = rest.substr(at);
            break;
        }
        *parts[p] = rest.substr(at, end - at);
        at = end + std::strlen(PART_SEPARATOR);
    }
    return in;
}

inline std::string joinInput(const NewFormInput& in) {
    std::string s(reinterpret_cast<const char*>(in.options), OPTION_BYTES);
    return s + in.sheet + PART_SEPARATOR + in.wave + PART_SEPARATOR + in.flac;
}

// How the frames of an encoded FLAC part are laid out, from option byte 3.
struct FlacShape {
    unsigned rate = 44100;
    unsigned bits = 16;
    unsigned channels = 2;
    unsigned tracks = 0;       // a CUESHEET block of this many tracks (0: none)
    unsigned preMask = 0;      // which of them are flagged
    bool sheetComment = false; // the sheet's text as a CUESHEET comment
    bool emphasisTag = false;  // a tag claiming emphasis, and a gain tag
};

inline FlacShape flacShape(std::uint8_t b) {
    static constexpr unsigned RATES[] = {44100, 48000, 96000, 32000};
    FlacShape s;
    s.rate = RATES[b & 3];
    s.bits = (b & 4) != 0 ? 24 : 16;
    s.tracks = (b >> 3) & 3;
    s.preMask = (b >> 5) & 3;
    s.sheetComment = (b & 0x80) != 0;
    s.emphasisTag = (b & 0x80) == 0 && (b & 0x40) != 0;
    s.channels = (b & 0xC0) == 0xC0 ? 1 : 2;  // a mono file, refused
    return s;
}

struct EncoderHolder {
    FLAC__StreamEncoder* e = FLAC__stream_encoder_new();
    std::vector<FLAC__StreamMetadata*> blocks;
    ~EncoderHolder() {
        if (e != nullptr)
            FLAC__stream_encoder_delete(e);
        for (FLAC__StreamMetadata* b : blocks)
            FLAC__metadata_object_delete(b);
    }
};

// The encoded file in memory, seekable, so that libFLAC writes the length
// and MD5 into STREAMINFO at the end.
struct EncodedBytes {
    std::string bytes;
    std::size_t at = 0;
};

inline FLAC__StreamEncoderWriteStatus writeBytes(const FLAC__StreamEncoder*, const FLAC__byte buffer[], std::size_t bytes,
                                                 uint32_t, uint32_t, void* client) {
    auto* out = static_cast<EncodedBytes*>(client);
    if (out->bytes.size() < out->at + bytes)
        out->bytes.resize(out->at + bytes);
    std::memcpy(out->bytes.data() + out->at, buffer, bytes);
    out->at += bytes;
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

inline FLAC__StreamEncoderSeekStatus seekBytes(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* client) {
    static_cast<EncodedBytes*>(client)->at = std::size_t(offset);
    return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

inline FLAC__StreamEncoderTellStatus tellBytes(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* client) {
    *offset = static_cast<EncodedBytes*>(client)->at;
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

inline void addComment(FLAC__StreamMetadata* block, const std::string& entry) {
    FLAC__StreamMetadata_VorbisComment_Entry e;
    e.length = FLAC__uint32(entry.size());
    e.entry = reinterpret_cast<FLAC__byte*>(const_cast<char*>(entry.c_str()));
    FLAC__metadata_object_vorbiscomment_append_comment(block, e, true);
}

// A valid FLAC file of the frames (little-endian words, interleaved), its
// metadata as `shape` says; empty when libFLAC refuses.
inline std::string encodeFlac(const std::string& frames, const FlacShape& shape, const std::string& sheet) {
    const unsigned bytes = shape.bits / 8;
    std::size_t count = frames.size() / (bytes * shape.channels);
    // A CD's sheet wants whole sectors: the frames are cut to them.
    const bool cd = shape.tracks > 0 && shape.rate == 44100 && count >= 588 * shape.tracks;
    if (cd)
        count -= count % 588;
    std::vector<FLAC__int32> samples(count * shape.channels);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(frames.data()) + i * bytes;
        std::uint32_t v = p[0] | std::uint32_t(p[1]) << 8 | (bytes == 3 ? std::uint32_t(p[2]) << 16 : 0);
        const std::uint32_t sign = 1u << (shape.bits - 1);
        samples[i] = FLAC__int32(std::int64_t(v ^ sign) - std::int64_t(sign));
    }
    EncoderHolder h;
    if (h.e == nullptr)
        return {};
    FLAC__stream_encoder_set_channels(h.e, shape.channels);
    FLAC__stream_encoder_set_bits_per_sample(h.e, shape.bits);
    FLAC__stream_encoder_set_sample_rate(h.e, shape.rate);
    FLAC__stream_encoder_set_compression_level(h.e, 1);
    FLAC__stream_encoder_set_blocksize(h.e, 192);  // several frames from a short input
    FLAC__stream_encoder_set_total_samples_estimate(h.e, count);
    if (shape.tracks > 0) {
        FLAC__StreamMetadata* cue = FLAC__metadata_object_new(FLAC__METADATA_TYPE_CUESHEET);
        h.blocks.push_back(cue);
        // Tracks a CD sector apart, the last running to the end.
        cue->data.cue_sheet.is_cd = cd;
        for (unsigned t = 0; t < shape.tracks; ++t) {
            FLAC__metadata_object_cuesheet_insert_blank_track(cue, t);
            cue->data.cue_sheet.tracks[t].offset = cd ? 588u * t : (count * t) / shape.tracks;
            cue->data.cue_sheet.tracks[t].number = FLAC__byte(t + 1);
            cue->data.cue_sheet.tracks[t].pre_emphasis = (shape.preMask >> (t & 1)) & 1;
            FLAC__metadata_object_cuesheet_track_insert_blank_index(cue, t, 0);
            cue->data.cue_sheet.tracks[t].indices[0].number = 1;
        }
        FLAC__metadata_object_cuesheet_insert_blank_track(cue, shape.tracks);
        cue->data.cue_sheet.tracks[shape.tracks].offset = count;
        cue->data.cue_sheet.tracks[shape.tracks].number = cd ? 170 : 255;
        cue->data.cue_sheet.lead_in = cd ? 88200 : 0;
    }
    if (shape.sheetComment || shape.emphasisTag) {
        FLAC__StreamMetadata* vc = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
        h.blocks.push_back(vc);
        addComment(vc, "TITLE=fuzz");
        if (shape.sheetComment)
            addComment(vc, "CUESHEET=" + sheet);
        if (shape.emphasisTag) {
            addComment(vc, "PRE_EMPHASIS=1");
            addComment(vc, "REPLAYGAIN_TRACK_GAIN=-3.00 dB");
        }
    }
    if (!h.blocks.empty())
        FLAC__stream_encoder_set_metadata(h.e, h.blocks.data(), unsigned(h.blocks.size()));
    EncodedBytes out;
    if (FLAC__stream_encoder_init_stream(h.e, writeBytes, seekBytes, tellBytes, nullptr, &out) !=
        FLAC__STREAM_ENCODER_INIT_STATUS_OK)
        return {};
    const std::size_t chunk = 4096;
    for (std::size_t at = 0; at < count; at += chunk) {
        std::size_t n = count - at < chunk ? count - at : chunk;
        if (!FLAC__stream_encoder_process_interleaved(h.e, samples.data() + at * shape.channels, unsigned(n)))
            return {};
    }
    if (!FLAC__stream_encoder_finish(h.e))
        return {};
    return out.bytes;
}
