// FLAC through the real binary: the decoded audio is the WAVE path's, every
// metadata block comes through (the emphasis it claims taken off), STREAMINFO
// describes the new audio, and damaged streams are refused.
#include <gtest/gtest.h>

#include <FLAC/metadata.h>
#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "wave_fixture.h"

namespace {

using namespace fixture;
namespace fs = std::filesystem;

// Builds FLAC files with libFLAC, runs the tool on them in the test's temporary directory, and
// checks its exit status, its messages and what it wrote. Audio travels as a string of
// little-endian interleaved frames: writeFlac encodes it, precisePass computes the expected result
// from the same bytes, and decode turns an output stream back into that layout so the two can be
// compared directly. Metadata travels in a Blocks, filled by the builders for a source stream or
// by readBlocks from a finished file.
class Flac : public TempDirTest {};

// A 44.1 kHz stereo stream of three tracks of one second (track 2 flagged,
// with a pre-gap of 10 CD frames) and a block of every kind a rip carries.
void metadataOfARip(FlacBlocks& blocks, std::uint64_t frames) {
    FLAC__StreamMetadata* seek = FLAC__metadata_object_new(FLAC__METADATA_TYPE_SEEKTABLE);
    FLAC__metadata_object_seektable_template_append_spaced_points_by_samples(seek, 44100, frames);
    FLAC__metadata_object_seektable_template_sort(seek, true);
    blocks.list.push_back(seek);

    FLAC__StreamMetadata* cue = FLAC__metadata_object_new(FLAC__METADATA_TYPE_CUESHEET);
    cue->data.cue_sheet.is_cd = true;
    cue->data.cue_sheet.lead_in = 88200;
    for (unsigned t = 0; t < 4; ++t) {
        FLAC__metadata_object_cuesheet_insert_blank_track(cue, t);
        FLAC__StreamMetadata_CueSheet_Track& track = cue->data.cue_sheet.tracks[t];
        track.number = t < 3 ? FLAC__byte(t + 1) : 170;
        track.offset = t < 3 ? t * 44100 : frames;
        track.pre_emphasis = t == 1;
        if (t == 3)
            continue;
        FLAC__StreamMetadata_CueSheet_Index index{0, 1};
        if (t == 1) {
            // Starts at 1 s minus 10 CD frames of pre-gap: offset 1 s - 5880.
            track.offset = 44100 - 5880;
            FLAC__StreamMetadata_CueSheet_Index gap{0, 0};
            FLAC__metadata_object_cuesheet_track_insert_index(cue, t, 0, gap);
            index.offset = 5880;
            FLAC__metadata_object_cuesheet_track_insert_index(cue, t, 1, index);
        } else {
            FLAC__metadata_object_cuesheet_track_insert_index(cue, t, 0, index);
        }
    }
    blocks.list.push_back(cue);

    FLAC__StreamMetadata* tags = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
    addComment(tags, "TITLE=Caf\xC3\xA9");
    addComment(tags, "PRE_EMPHASIS=yes");
    addComment(tags, "REPLAYGAIN_TRACK_GAIN=-3.10 dB");
    addComment(tags, "ARTIST=Someone");
    blocks.list.push_back(tags);

    FLAC__StreamMetadata* picture = FLAC__metadata_object_new(FLAC__METADATA_TYPE_PICTURE);
    picture->data.picture.type = FLAC__STREAM_METADATA_PICTURE_TYPE_FRONT_COVER;
    FLAC__metadata_object_picture_set_mime_type(picture, const_cast<char*>("image/png"), true);
    FLAC__metadata_object_picture_set_description(picture, reinterpret_cast<FLAC__byte*>(const_cast<char*>("cover")), true);
    std::string image = "\x89PNG not really a picture";
    FLAC__metadata_object_picture_set_data(picture, reinterpret_cast<FLAC__byte*>(image.data()), FLAC__uint32(image.size()), true);
    blocks.list.push_back(picture);

    FLAC__StreamMetadata* app = FLAC__metadata_object_new(FLAC__METADATA_TYPE_APPLICATION);
    std::memcpy(app->data.application.id, "tstA", 4);
    std::string appData = "application bytes";
    FLAC__metadata_object_application_set_data(app, reinterpret_cast<FLAC__byte*>(appData.data()),
                                               unsigned(appData.size()), true);
    blocks.list.push_back(app);

    FLAC__StreamMetadata* padding = FLAC__metadata_object_new(FLAC__METADATA_TYPE_PADDING);
    padding->length = 1234;
    blocks.list.push_back(padding);
}

// Edits a stream's blocks through libFLAC's metadata chain, which writes
// what the encoder would refuse (two VORBIS_COMMENT blocks, a CUESHEET that
// is not CD-legal, no VORBIS_COMMENT block at all), as taggers do.
template <class Edit>
void editBlocks(const std::string& path, Edit edit) {
    FLAC__Metadata_Chain* chain = FLAC__metadata_chain_new();
    ASSERT_TRUE(FLAC__metadata_chain_read(chain, path.c_str()));
    FLAC__Metadata_Iterator* it = FLAC__metadata_iterator_new();
    FLAC__metadata_iterator_init(it, chain);
    edit(it);
    FLAC__metadata_iterator_delete(it);
    EXPECT_TRUE(FLAC__metadata_chain_write(chain, false, false));
    FLAC__metadata_chain_delete(chain);
}

// Built from each entry's stated length, in the order of the block, so comparisons with the result
// also catch comments that were moved.
std::vector<std::string> commentsOf(const FLAC__StreamMetadata* b) {
    std::vector<std::string> list;
    for (unsigned i = 0; i < b->data.vorbis_comment.num_comments; ++i)
        list.emplace_back(reinterpret_cast<const char*>(b->data.vorbis_comment.comments[i].entry),
                          b->data.vorbis_comment.comments[i].length);
    return list;
}

// Bytes in a second of 16-bit stereo audio: 44100 frames of 4 bytes, 176400.
constexpr std::size_t SECOND = 44100 * 4;

TEST_F(Flac, RoundTripEqualsTheWavePathAndKeepsEveryBlock) {
    const std::size_t frames = 3 * 44100;
    std::string data = frameBytes(noiseFrames(frames, 12000));
    FlacBlocks source;
    metadataOfARip(source, frames);
    writeFlac(path("disc.flac"), data, 2, source);
    fs::create_directory(path("out"));
    // Kept, the loudness tags are named stale (loudness_test.cpp recomputes them).
    RunResult r = runTool({"--loudness-tags=keep", "-t", path("out"), path("disc.flac")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("toralune: " + path("disc.flac") + ": warning: left alone, now stale: REPLAYGAIN_TRACK_GAIN"),
              std::string::npos)
        << r.err;

    // Track 2 from its pre-gap, as de-emphasising the whole stream gives it.
    const std::size_t first = (44100 - 5880) * 4, end = 2 * SECOND;
    std::string whole = precisePass(data, 44100, 1.0).frames;
    DecodedFlac out = decodeFlac(path("out/disc.flac"));
    EXPECT_TRUE(out.md5Matches);
    EXPECT_BYTES_EQ(out.frames, data.substr(0, first) + whole.substr(first, end - first) + data.substr(end));

    FlacBlocks before, after;
    readFlacBlocks(path("disc.flac"), before);
    readFlacBlocks(path("out/disc.flac"), after);
    ASSERT_EQ(before.list.size(), after.list.size());
    for (std::size_t i = 0; i < before.list.size(); ++i) {
        const FLAC__StreamMetadata *a = before.list[i], *b = after.list[i];
        SCOPED_TRACE(FLAC__MetadataTypeString[a->type]);
        ASSERT_EQ(a->type, b->type);
        switch (a->type) {
        case FLAC__METADATA_TYPE_STREAMINFO:
            EXPECT_EQ(a->data.stream_info.total_samples, b->data.stream_info.total_samples);
            EXPECT_NE(std::memcmp(a->data.stream_info.md5sum, b->data.stream_info.md5sum, 16), 0);
            break;
        case FLAC__METADATA_TYPE_CUESHEET: {
            FLAC__StreamMetadata* expected = FLAC__metadata_object_clone(a);
            expected->data.cue_sheet.tracks[1].pre_emphasis = 0;
            EXPECT_TRUE(FLAC__metadata_object_is_equal(expected, b));
            FLAC__metadata_object_delete(expected);
            break;
        }
        case FLAC__METADATA_TYPE_VORBIS_COMMENT:
            EXPECT_EQ(commentsOf(b), (std::vector<std::string>{"TITLE=Caf\xC3\xA9", "REPLAYGAIN_TRACK_GAIN=-3.10 dB",
                                                               "ARTIST=Someone"}));
            break;
        case FLAC__METADATA_TYPE_SEEKTABLE:
            ASSERT_EQ(a->data.seek_table.num_points, b->data.seek_table.num_points);
            for (unsigned p = 0; p < a->data.seek_table.num_points; ++p)
                EXPECT_EQ(a->data.seek_table.points[p].sample_number, b->data.seek_table.points[p].sample_number);
            EXPECT_TRUE(FLAC__format_seektable_is_legal(&b->data.seek_table));
            break;
        default:
            EXPECT_TRUE(FLAC__metadata_object_is_equal(a, b));
        }
    }
    if (std::system("command -v flac >/dev/null 2>&1") == 0)
        EXPECT_EQ(std::system(("flac -t -s " + path("out/disc.flac")).c_str()), 0);
    else
        std::printf("flac not installed: the stream is checked by libFLAC alone\n");

    // The result carries no flag and no claim: converting again leaves it.
    fs::create_directory(path("again"));
    r = runTool({"-t", path("again"), path("out/disc.flac")});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("no track is flagged for pre-emphasis"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(path("again")));
}

// FLAC in, WAVE out, and the other way round, by the destination's name;
// without a CUESHEET block the whole stream is de-emphasised.
TEST_F(Flac, FormatFollowsTheDestinationName) {
    std::string data = frameBytes(noiseFrames(30000, 12000));
    std::string whole = precisePass(data, 44100, 1.0).frames;
    FlacBlocks none;
    writeFlac(path("plain.flac"), data, 2, none);
    writeFile(path("plain.wav"), canonicalWave(framesOf(data)));
    RunResult r = runTool({"-v", path("plain.flac"), path("out.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_BYTES_EQ(readFile(path("out.wav")), canonicalWave(framesOf(whole)));
    r = runTool({"-v", path("plain.wav"), path("out.flac")});
    ASSERT_EQ(r.status, 0) << r.err;
    DecodedFlac d = decodeFlac(path("out.flac"));
    EXPECT_TRUE(d.md5Matches);
    EXPECT_BYTES_EQ(d.frames, whole);

    // 24-bit FLAC to a 16-bit FLAC, as --bits says.
    std::string wide = frameBytes(noiseFrames(3000, 9000));
    std::string wide24;
    for (std::size_t i = 0; i < wide.size(); i += 2) {
        wide24.push_back('\x5A');
        wide24.append(wide, i, 2);
    }
    writeFlac(path("wide.flac"), wide24, 3, none);
    r = runTool({"--bits=16", path("wide.flac"), path("narrow.flac")});
    ASSERT_EQ(r.status, 0) << r.err;
    d = decodeFlac(path("narrow.flac"));
    EXPECT_EQ(d.bits, 16u);
    EXPECT_BYTES_EQ(d.frames, precisePass(wide24, 44100, 1.0, sampleWord(3, 2, Rounding::dither)).frames);
}

TEST_F(Flac, DamagedOrUnsupportedStreamsAreRefusedAndNothingWritten) {
    std::string data = frameBytes(noiseFrames(44100, 12000));
    FlacBlocks none;
    writeFlac(path("good.flac"), data, 2, none);
    std::string bytes = readFile(path("good.flac"));
    std::string damaged = bytes;
    for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i)
        damaged[i] = char(damaged[i] ^ 0x55);
    writeFile(path("damaged.flac"), damaged);
    writeFile(path("short.flac"), bytes.substr(0, bytes.size() / 2));
    writeFile(path("notflac.flac"), "fLaC but nothing after it");
    writeFlac(path("mono.flac"), data, 2, none, 1);
    // One below the lowest rate the design serves.
    writeFlac(path("slow.flac"), data, 2, none, 2, 6366);
    // A VORBIS_COMMENT block as long as a block can be, with an empty vendor
    // string: with libFLAC's it could not be written again.
    writeFile(path("long-comments.flac"), bytes);
    editBlocks(path("long-comments.flac"), [](FLAC__Metadata_Iterator* it) {
        while (FLAC__metadata_iterator_get_block_type(it) != FLAC__METADATA_TYPE_VORBIS_COMMENT)
            ASSERT_TRUE(FLAC__metadata_iterator_next(it));
        FLAC__StreamMetadata* tags = FLAC__metadata_iterator_get_block(it);
        FLAC__StreamMetadata_VorbisComment_Entry empty{0, reinterpret_cast<FLAC__byte*>(const_cast<char*>(""))};
        ASSERT_TRUE(FLAC__metadata_object_vorbiscomment_set_vendor_string(tags, empty, true));
        addComment(tags, "COMMENT=" + std::string((1u << 24) - 1 - 12 - 8, 'x'));
        ASSERT_EQ(tags->length, (1u << 24) - 1);
    });
    struct Case {
        const char* name;
        const char* message;
    };
    const Case cases[] = {
        {"damaged.flac", "damaged FLAC stream"},
        {"short.flac", "damaged FLAC stream (it ends after 20480 of its 44100 frames)"},
        {"notflac.flac", "damaged FLAC stream (bad metadata)"},
        {"mono.flac", "mono 16-bit FLAC is not supported (16- or 24-bit integer PCM, 2 channels)"},
        {"slow.flac", "sample rate 6366 S/sec is not supported (6367 S/sec or more)"},
        {"long-comments.flac", "can't carry metadata block 1 (VORBIS_COMMENT): with libFLAC's vendor string it "
                               "would be longer than a block can be"},
    };
    fs::create_directory(path("out"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = runTool({"-t", path("out"), path(c.name)});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("toralune: " + path(c.name) + ": " + c.message), std::string::npos) << r.err;
        EXPECT_TRUE(fs::is_empty(path("out")));
    }
}

// Where each frame of a stream starts in its file, and where the last ends.
struct FrameBounds {
    std::vector<std::uint64_t> offsets;
    FLAC__StreamDecoder* decoder = nullptr;
};

FLAC__StreamDecoderWriteStatus noteBound(const FLAC__StreamDecoder*, const FLAC__Frame*, const FLAC__int32* const[],
                                         void* client) {
    FrameBounds& b = *static_cast<FrameBounds*>(client);
    FLAC__uint64 at = 0;
    FLAC__stream_decoder_get_decode_position(b.decoder, &at);
    b.offsets.push_back(at);
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// The decoder will not initialise without an error callback. Nothing is lost by ignoring the
// errors: a stream with damaged audio shows up in the frame comparison or in md5Matches.
void ignoreError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

std::vector<std::uint64_t> frameBounds(const std::string& path) {
    FrameBounds b;
    b.decoder = FLAC__stream_decoder_new();
    EXPECT_EQ(FLAC__stream_decoder_init_file(b.decoder, path.c_str(), noteBound, nullptr, ignoreError, &b),
              FLAC__STREAM_DECODER_INIT_STATUS_OK);
    EXPECT_TRUE(FLAC__stream_decoder_process_until_end_of_metadata(b.decoder));
    FLAC__uint64 first = 0;
    FLAC__stream_decoder_get_decode_position(b.decoder, &first);
    b.offsets.push_back(first);
    EXPECT_TRUE(FLAC__stream_decoder_process_until_end_of_stream(b.decoder));
    FLAC__stream_decoder_finish(b.decoder);
    FLAC__stream_decoder_delete(b.decoder);
    return b.offsets;
}

// A stream damaged in its frames is refused naming the sample its damaged
// frame starts at; one cut short, wherever the cut falls, saying how much of
// it is there, and told from one that loses sync after its last frame (bytes
// appended, an ID3v1 tag) by STREAMINFO's length.
TEST_F(Flac, DamagedFrameIsNamedByTheSampleItStartsAt) {
    FlacBlocks none;
    writeFlac(path("good.flac"), frameBytes(noiseFrames(10 * 4096, 12000)), 2, none);
    const std::string bytes = readFile(path("good.flac"));
    const std::vector<std::uint64_t> bounds = frameBounds(path("good.flac"));
    ASSERT_EQ(bounds.size(), 11u);  // frames of 4096 samples, the compression level's
    ASSERT_EQ(bounds.back(), bytes.size());
    std::string crc = bytes;
    crc[bounds[6] - 1] = char(crc[bounds[6] - 1] ^ 0x01);  // frame 5's CRC-16, its last byte
    const std::string cut = "damaged FLAC stream (it ends after 20480 of its 40960 frames)";
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;
    };
    const Case cases[] = {
        {"crc.flac", crc, "damaged FLAC stream (frame CRC mismatch at sample 20480)"},
        {"cut-in-frame.flac", bytes.substr(0, (bounds[5] + bounds[6]) / 2), cut},
        {"cut-in-header.flac", bytes.substr(0, bounds[5] + 3), cut},
        {"cut-between-frames.flac", bytes.substr(0, bounds[5]), cut},
        {"appended.flac", bytes + "TAG" + std::string(125, 'x'), "damaged FLAC stream (lost sync at sample 40960)"},
    };
    fs::create_directory(path("out"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path(c.name), c.bytes);
        RunResult r = runTool({"-t", path("out"), path(c.name)});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("toralune: " + path(c.name) + ": " + c.message + "\n"), std::string::npos) << r.err;
        EXPECT_TRUE(fs::is_empty(path("out")));
    }
}

std::string id3Tag();

// FLAC is told from WAVE, and its metadata read, by reading the start of a
// file again, which a pipe cannot give: a stream from one is refused with
// that reason, whether or not its name ends in .flac, and nothing written;
// so is one behind an ID3v2 tag.
TEST_F(Flac, StreamFromAPipeIsRefusedWithItsReason) {
    FlacBlocks none;
    writeFlac(path("disc.flac"), frameBytes(noiseFrames(44100, 12000)), 2, none);
    const std::string bytes = readFile(path("disc.flac"));
    fs::create_directory(path("out"));
    const std::string plain = "a FLAC stream is read from a file, not a pipe";
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;
    };
    const Case cases[] = {
        {"pipe", bytes, plain},
        {"pipe.flac", bytes, plain},
        {"id3-pipe", id3Tag() + bytes,
         "not a RIFF/WAVE file, and a FLAC stream behind an ID3v2 tag is read from a file, not a pipe"},
        {"id3-pipe.flac", id3Tag() + bytes, plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(mkfifo(path(c.name).c_str(), 0600), 0);
        FifoFeeder feed(path(c.name), c.bytes);
        RunResult r = runTool({"-t", path("out"), path(c.name)});
        feed.finish();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "toralune: " + path(c.name) + ": " + c.message + "\n");
        EXPECT_TRUE(fs::is_empty(path("out")));
    }
}

// A CUESHEET block of three tracks starting at `starts` (frames, INDEX 01 at
// the track's offset), `flagged` flagged PRE, and the lead-out at `frames`.
void cueSheetBlock(FlacBlocks& blocks, const std::uint64_t (&starts)[3], const bool (&flagged)[3], std::uint64_t frames) {
    FLAC__StreamMetadata* cue = FLAC__metadata_object_new(FLAC__METADATA_TYPE_CUESHEET);
    for (unsigned t = 0; t < 4; ++t) {
        FLAC__metadata_object_cuesheet_insert_blank_track(cue, t);
        FLAC__StreamMetadata_CueSheet_Track& track = cue->data.cue_sheet.tracks[t];
        track.number = t < 3 ? FLAC__byte(t + 1) : 170;
        track.offset = t < 3 ? starts[t] : frames;
        if (t == 3)
            continue;
        track.pre_emphasis = flagged[t];
        FLAC__StreamMetadata_CueSheet_Index index{0, 1};
        FLAC__metadata_object_cuesheet_track_insert_index(cue, t, 0, index);
    }
    blocks.list.push_back(cue);
}

// A track that does not start after the one ahead of it leaves the block's
// spans undefined: followed as they stood, track 2's flag below went with
// none of its frames converted. Where the flags decide, such a stream is
// refused and nothing written; --emphasis=all and none do not depend on it.
TEST_F(Flac, CueSheetBlockWhoseTracksAreOutOfOrderIsRefusedWhereItsFlagsDecide) {
    const std::size_t frames = 3 * 44100;
    std::string data = frameBytes(noiseFrames(frames, 12000));
    struct Case {
        const char* name;
        std::uint64_t starts[3];
        bool flagged[3];
    };
    const Case cases[] = {
        {"backwards.flac", {0, 88200, 44100}, {true, true, false}},
        {"together.flac", {0, 44100, 44100}, {false, true, false}},
    };
    fs::create_directory(path("out"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlacBlocks source;
        cueSheetBlock(source, c.starts, c.flagged, frames);
        writeFlac(path(c.name), data, 2, source);
        for (const char* emphasis : {"--emphasis=flagged", "--dry-run"}) {
            RunResult r = runTool({emphasis, "-t", path("out"), path(c.name)});
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("toralune: " + path(c.name) +
                                 ": damaged CUESHEET block (track 3 starts before the track ahead of it)"),
                      std::string::npos)
                << r.err;
            EXPECT_TRUE(fs::is_empty(path("out")));
        }
        RunResult r = runTool({"--emphasis=all", path(c.name), path("all.flac")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_BYTES_EQ(decodeFlac(path("all.flac")).frames, precisePass(data, 44100, 1.0).frames);
        r = runTool({"--emphasis=none", path(c.name), path("none.flac")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_BYTES_EQ(readFile(path("none.flac")), readFile(path(c.name)));
        fs::remove(path("all.flac"));
        fs::remove(path("none.flac"));
    }
}

// The comments of the stream's VORBIS_COMMENT block.
std::vector<std::string> commentsIn(const std::string& path) {
    FlacBlocks blocks;
    readFlacBlocks(path, blocks);
    for (const FLAC__StreamMetadata* b : blocks.list)
        if (b->type == FLAC__METADATA_TYPE_VORBIS_COMMENT)
            return commentsOf(b);
    return {};
}

// A stream without a CUESHEET block whose cue sheet is in a CUESHEET comment
// (as foobar2000 and CUETools embed it): its flags decide, as a sheet's do.
// Only track 2 is converted, and its PRE goes from the comment; the new
// stream is then flagged nowhere. Converted whole, every track's flag goes.
TEST_F(Flac, CueSheetInACommentDecidesWhenThereIsNoCueSheetBlock) {
    const std::size_t frames = 3 * 44100;
    std::string data = frameBytes(noiseFrames(frames, 12000));
    const std::string sheet = "FILE \"disc.wav\" WAVE\r\n  TRACK 01 AUDIO\r\n    INDEX 01 00:00:00\r\n"
                              "  TRACK 02 AUDIO\r\n    FLAGS DCP PRE\r\n    INDEX 01 00:01:00\r\n"
                              "  TRACK 03 AUDIO\r\n    INDEX 01 00:02:00\r\n";
    std::string unflagged = sheet;
    unflagged.replace(unflagged.find("DCP PRE"), 7, "DCP");
    FlacBlocks source;
    FLAC__StreamMetadata* tags = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
    addComment(tags, "TITLE=Disc");
    addComment(tags, "CUESHEET=" + sheet);
    source.list.push_back(tags);
    writeFlac(path("disc.flac"), data, 2, source);

    RunResult r = runTool({"-v", path("disc.flac"), path("out.flac")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected = data;
    const std::size_t second = 44100 * 4;
    expected.replace(second, second, precisePass(data, 44100, 1.0).frames.substr(second, second));
    EXPECT_BYTES_EQ(decodeFlac(path("out.flac")).frames, expected);
    EXPECT_EQ(commentsIn(path("out.flac")), (std::vector<std::string>{"TITLE=Disc", "CUESHEET=" + unflagged}));
    r = runTool({"-v", path("out.flac"), path("again.flac")});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("no track is flagged for pre-emphasis; nothing written"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("again.flac")));

    r = runTool({"--emphasis=all", path("disc.flac"), path("all.flac")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_BYTES_EQ(decodeFlac(path("all.flac")).frames, precisePass(data, 44100, 1.0).frames);
    EXPECT_EQ(commentsIn(path("all.flac")), (std::vector<std::string>{"TITLE=Disc", "CUESHEET=" + unflagged}));
}

// A comment's sheet that cannot be followed refuses the stream where its
// flags decide, and nothing is written; --emphasis=all converts it whole.
TEST_F(Flac, CueSheetCommentThatCannotBeFollowedIsRefusedWhereItsFlagsDecide) {
    std::string data = frameBytes(noiseFrames(2 * 44100, 12000));
    struct Case {
        const char* name;
        const char* sheet;
        const char* message;
    };
    const Case cases[] = {
        {"damaged.flac", "FILE \"a.wav\" WAVE\n  TRACK 01 AUDIO\n    FLAGS PRE\n    INDEX 01 00:0\n",
         "CUESHEET comment: damaged cue sheet (line 4: \"00:0\" is not a time"},
        {"files.flac",
         "FILE \"a.wav\" WAVE\n  TRACK 01 AUDIO\n    FLAGS PRE\n    INDEX 01 00:00:00\n"
         "FILE \"b.wav\" WAVE\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n",
         "CUESHEET comment: its sheet names several files; nothing written (--emphasis=all converts it all)"},
    };
    fs::create_directory(path("out"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlacBlocks source;
        FLAC__StreamMetadata* tags = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
        addComment(tags, std::string("CUESHEET=") + c.sheet);
        source.list.push_back(tags);
        writeFlac(path(c.name), data, 2, source);
        RunResult r = runTool({"-t", path("out"), path(c.name)});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("toralune: " + path(c.name) + ": " + c.message), std::string::npos) << r.err;
        EXPECT_TRUE(fs::is_empty(path("out")));
        r = runTool({"--emphasis=all", path(c.name), path("all.flac")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_BYTES_EQ(decodeFlac(path("all.flac")).frames, precisePass(data, 44100, 1.0).frames);
        fs::remove(path("all.flac"));
    }
}

// --emphasis=all converts a stream whose sheet flags nothing, and clears the
// flags it has; none copies it byte for byte.
TEST_F(Flac, EmphasisChoicesOnAStreamWithACueSheet) {
    const std::size_t frames = 3 * 44100;
    std::string data = frameBytes(noiseFrames(frames, 12000));
    FlacBlocks source;
    metadataOfARip(source, frames);
    writeFlac(path("disc.flac"), data, 2, source);
    RunResult r = runTool({"--emphasis=all", path("disc.flac"), path("all.flac")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_BYTES_EQ(decodeFlac(path("all.flac")).frames, precisePass(data, 44100, 1.0).frames);
    r = runTool({"--emphasis=none", path("disc.flac"), path("none.flac")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_BYTES_EQ(readFile(path("none.flac")), readFile(path("disc.flac")));
}

bool flacTestPasses(const std::string& path) {
    return std::system(("flac -t -s " + path + " 2>/dev/null").c_str()) == 0;
}

std::vector<FLAC__MetadataType> typesOf(const FlacBlocks& blocks) {
    std::vector<FLAC__MetadataType> types;
    for (const FLAC__StreamMetadata* b : blocks.list)
        types.push_back(b->type);
    return types;
}

// An ID3v2.3 tag of a title and a TXXX frame claiming emphasis, with padding.
std::string id3Tag() {
    auto frame = [](const std::string& id, const std::string& body) {
        std::string f = id;
        for (int i = 3; i >= 0; --i)
            f.push_back(char(std::uint8_t(body.size() >> (8 * i))));
        return f + std::string(2, '\0') + body;
    };
    std::string body = frame("TIT2", std::string("\0Title", 6)) +
                       frame("TXXX", std::string("\0PRE-EMPHASIS\0yes", 17)) + std::string(64, '\0');
    std::string tag = "ID3\x03";
    tag += std::string(2, '\0');
    for (int shift : {21, 14, 7, 0})
        tag.push_back(char((body.size() >> shift) & 0x7F));
    return tag + body;
}

// FLAC as libFLAC reads it and writes it again: a stream behind an ID3v2
// tag is converted (the tag kept ahead of the new stream, its emphasis claim
// taken out), blocks the encoder calls invalid are written as they were, and
// no block is added that the source lacked. Each is converted whole (or from
// its flagged track) and passes flac -t.
// The stream with `slack` zero bytes after its VORBIS_COMMENT block's
// content, the block's length (a 24-bit big-endian field after its type
// byte) counting them.
std::string withCommentSlack(std::string flac, std::size_t slack) {
    for (std::size_t at = 4; at + 4 <= flac.size();) {
        const unsigned char type = static_cast<unsigned char>(flac[at]);
        std::size_t length = std::size_t(static_cast<unsigned char>(flac[at + 1])) << 16 |
                             std::size_t(static_cast<unsigned char>(flac[at + 2])) << 8 |
                             std::size_t(static_cast<unsigned char>(flac[at + 3]));
        if ((type & 0x7f) == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
            const std::size_t grown = length + slack;
            flac[at + 1] = char(grown >> 16);
            flac[at + 2] = char(grown >> 8);
            flac[at + 3] = char(grown);
            flac.insert(at + 4 + length, slack, '\0');
            return flac;
        }
        if (type & 0x80)
            break;
        at += 4 + length;
    }
    ADD_FAILURE() << "no VORBIS_COMMENT block";
    return flac;
}

TEST_F(Flac, BlocksAsLibFlacReadsThemAreWrittenAsTheyWere) {
    const std::size_t frames = 3 * 44100;
    const std::string data = frameBytes(noiseFrames(frames, 12000));
    const std::string whole = precisePass(data, 44100, 1.0).frames;
    struct Case {
        const char* name;
        std::uint64_t firstConverted;  // frames before it are as they were
        bool id3;
        void (*edit)(FLAC__Metadata_Iterator*);
        // What the new stream's blocks are, from the source's.
        void (*expected)(FlacBlocks&);
        bool slack = false;  // its VORBIS_COMMENT block longer than what it holds
    };
    const Case cases[] = {
        {"id3.flac", 0, true, [](FLAC__Metadata_Iterator*) {}, [](FlacBlocks&) {}},
        {"two-comment-blocks.flac", 0, false,
         [](FLAC__Metadata_Iterator* it) {
             FLAC__StreamMetadata* second = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
             addComment(second, "PRE_EMPHASIS=yes");
             addComment(second, "ALBUM=Second");
             while (FLAC__metadata_iterator_next(it)) {
             }
             ASSERT_TRUE(FLAC__metadata_iterator_insert_block_after(it, second));
         },
         [](FlacBlocks& b) { FLAC__metadata_object_vorbiscomment_delete_comment(b.list.back(), 0); }},
        {"not-cd-legal.flac", 44100 + 1, false,
         [](FLAC__Metadata_Iterator* it) {
             // CD-DA, yet track 2 starts off a CD frame's boundary.
             FLAC__StreamMetadata* cue = FLAC__metadata_object_new(FLAC__METADATA_TYPE_CUESHEET);
             cue->data.cue_sheet.is_cd = true;
             cue->data.cue_sheet.lead_in = 88200;
             for (unsigned t = 0; t < 3; ++t) {
                 FLAC__metadata_object_cuesheet_insert_blank_track(cue, t);
                 FLAC__StreamMetadata_CueSheet_Track& track = cue->data.cue_sheet.tracks[t];
                 track.number = t < 2 ? FLAC__byte(t + 1) : 170;
                 track.offset = t == 0 ? 0 : t == 1 ? 44100 + 1 : 3 * 44100;
                 track.pre_emphasis = t == 1;
                 if (t < 2)
                     FLAC__metadata_object_cuesheet_track_insert_index(cue, t, 0, {0, 1});
             }
             ASSERT_FALSE(FLAC__format_cuesheet_is_legal(&cue->data.cue_sheet, true, nullptr));
             ASSERT_TRUE(FLAC__metadata_iterator_insert_block_after(it, cue));
         },
         [](FlacBlocks& b) {
             for (FLAC__StreamMetadata* block : b.list)
                 if (block->type == FLAC__METADATA_TYPE_CUESHEET)
                     block->data.cue_sheet.tracks[1].pre_emphasis = 0;
         }},
        {"no-comment-block.flac", 0, false,
         [](FLAC__Metadata_Iterator* it) {
             while (FLAC__metadata_iterator_next(it))
                 if (FLAC__metadata_iterator_get_block_type(it) == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
                     ASSERT_TRUE(FLAC__metadata_iterator_delete_block(it, false));
                 }
             FLAC__StreamMetadata* app = FLAC__metadata_object_new(FLAC__METADATA_TYPE_APPLICATION);
             std::memcpy(app->data.application.id, "tstA", 4);
             ASSERT_TRUE(FLAC__metadata_iterator_insert_block_after(it, app));
         },
         [](FlacBlocks&) {}},
        // Slack after a block's content is skipped by every decoder; written
        // under its old length, the block swallowed the first frames.
        {"comment-slack.flac", 0, false, [](FLAC__Metadata_Iterator*) {}, [](FlacBlocks&) {}, true},
    };
    fs::create_directory(path("out"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlacBlocks source;
        FLAC__StreamMetadata* tags = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
        addComment(tags, "TITLE=Disc");
        source.list.push_back(tags);
        FLAC__StreamMetadata* padding = FLAC__metadata_object_new(FLAC__METADATA_TYPE_PADDING);
        padding->length = 100;
        source.list.push_back(padding);
        writeFlac(path(c.name), data, 2, source);
        editBlocks(path(c.name), c.edit);
        if (c.id3)
            writeFile(path(c.name), id3Tag() + readFile(path(c.name)));
        if (c.slack)
            writeFile(path(c.name), withCommentSlack(readFile(path(c.name)), 64));
        ASSERT_TRUE(flacTestPasses(path(c.name)));

        RunResult r = runTool({"-v", "-t", path("out"), path(c.name)});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string written = path("out/") + c.name;
        if (!fileExists(written))
            continue;
        DecodedFlac out = decodeFlac(written);
        EXPECT_TRUE(out.md5Matches);
        EXPECT_BYTES_EQ(out.frames, data.substr(0, c.firstConverted * 4) + whole.substr(c.firstConverted * 4));
        EXPECT_TRUE(flacTestPasses(written));

        FlacBlocks before, after;
        readFlacBlocks(path(c.name), before);
        readFlacBlocks(written, after);
        c.expected(before);
        ASSERT_EQ(typesOf(after), typesOf(before));
        for (std::size_t i = 1; i < before.list.size(); ++i) {
            SCOPED_TRACE(i);
            FLAC__StreamMetadata* a = before.list[i];
            if (a->type == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
                EXPECT_EQ(commentsOf(after.list[i]), commentsOf(a));
                continue;
            }
            EXPECT_TRUE(FLAC__metadata_object_is_equal(a, after.list[i]));
        }
        if (c.id3) {
            // The tag as it was, but for the frame claiming emphasis.
            std::string tag = id3Tag(), kept = readFile(written).substr(0, tag.size());
            EXPECT_EQ(kept.find("PRE-EMPHASIS"), std::string::npos);
            EXPECT_EQ(kept.substr(0, 10 + 16), tag.substr(0, 10 + 16));
            EXPECT_EQ(readFile(written).substr(tag.size(), 4), "fLaC");
            EXPECT_NE(r.err.find("toralune: " + path(c.name) +
                                 ": warning: the ID3v2 tag ahead of its FLAC stream is kept ahead of the new one"),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.out.find(path(c.name) + ": removed PRE-EMPHASIS"), std::string::npos) << r.out;
        }
    }
}

// The offset of the first frame: past "fLaC" and every metadata block.
std::size_t framesStart(const std::string& flac) {
    std::size_t at = 4;
    for (;;) {
        const auto* h = reinterpret_cast<const std::uint8_t*>(flac.data() + at);
        at += 4 + (std::size_t(h[1]) << 16 | std::size_t(h[2]) << 8 | h[3]);
        if ((h[0] & 0x80) != 0)
            return at;
    }
}

// A stream whose rate, channels or bits change mid-stream (one stream's
// frames followed by another's, STREAMINFO claiming both's length) cannot be
// filtered with one design nor written in one format: it is refused, naming
// the frame, and nothing written.
TEST_F(Flac, StreamWhoseFormatChangesMidStreamIsRefusedNamingTheFrame) {
    const std::string first = frameBytes(noiseFrames(44100, 12000));
    struct Case {
        const char* name;
        unsigned rate, channels;
        int bytes;
        const char* format;
    };
    const Case cases[] = {
        {"rate.flac", 48000, 2, 2, "48000 Hz, 2 channels, 16 bits"},
        {"bits.flac", 44100, 2, 3, "44100 Hz, 2 channels, 24 bits"},
        {"channels.flac", 44100, 1, 2, "44100 Hz, 1 channel, 16 bits"},
    };
    FlacBlocks none;
    writeFlac(path("first.flac"), first, 2, none);
    fs::create_directory(path("out"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t more = 48000;
        std::string second = frameBytes(noiseFrames(more, 12000, 2));
        if (c.bytes == 3)
            second = widened(second);
        if (c.channels == 1)
            second = second.substr(0, second.size() / 2);
        writeFlac(path("second.flac"), second, c.bytes, none, c.channels, c.rate);
        const std::string tail = readFile(path("second.flac"));
        writeFile(path(c.name), readFile(path("first.flac")) + tail.substr(framesStart(tail)));
        editBlocks(path(c.name), [&](FLAC__Metadata_Iterator* it) {
            FLAC__StreamMetadata* info = FLAC__metadata_iterator_get_block(it);
            info->data.stream_info.total_samples = 44100 + (c.channels == 1 ? more / 2 : more);
            std::memset(info->data.stream_info.md5sum, 0, 16);
        });
        for (const char* emphasis : {"--emphasis=all", "-v"}) {
            RunResult r = runTool({emphasis, "-t", path("out"), path(c.name)});
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("toralune: " + path(c.name) +
                                 ": the stream's format changes at the FLAC frame at sample 44100 (" + c.format +
                                 ", where STREAMINFO says 44100 Hz, 2 channels, 16 bits)"),
                      std::string::npos)
                << r.err;
            EXPECT_TRUE(fs::is_empty(path("out")));
        }
    }
}

// A CUESHEET block whose flagged track starts past the end of the audio has
// none of its frames to convert, and its flag would come off: a damaged
// block. One with no lead-out would have its last track taken for one (its
// flag ignored, or kept on converted audio): where the flags decide it is
// refused; --emphasis=all converts it whole and takes every flag off.
TEST_F(Flac, CueSheetBlockPastTheAudioOrWithoutLeadOut) {
    const std::size_t frames = 44100;
    const std::string data = frameBytes(noiseFrames(frames, 12000));
    struct Case {
        const char* name;
        std::vector<std::uint64_t> offsets;  // the tracks', 1 up
        std::vector<bool> flagged;
        int leadOut;                         // its number, 0: none
        std::uint64_t leadOutOffset;
        const char* message;
    };
    const Case cases[] = {
        {"past.flac", {0, 2 * 44100}, {false, true}, 255, 3 * 44100, "track 2 starts past the end of the audio"},
        {"past-lead-out.flac", {0, 30000}, {false, true}, 255, 20000, "track 2 starts past the end of the audio"},
        {"no-lead-out.flac", {0, 14700, 29400}, {false, false, true}, 0, 0, "it has no lead-out track"},
    };
    fs::create_directory(path("out"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlacBlocks source;
        FLAC__StreamMetadata* cue = FLAC__metadata_object_new(FLAC__METADATA_TYPE_CUESHEET);
        for (unsigned t = 0; t < c.offsets.size(); ++t) {
            FLAC__metadata_object_cuesheet_insert_blank_track(cue, t);
            cue->data.cue_sheet.tracks[t].number = FLAC__byte(t + 1);
            cue->data.cue_sheet.tracks[t].offset = c.offsets[t];
            cue->data.cue_sheet.tracks[t].pre_emphasis = c.flagged[t];
            FLAC__metadata_object_cuesheet_track_insert_index(cue, t, 0, {0, 1});
        }
        if (c.leadOut != 0) {
            FLAC__metadata_object_cuesheet_insert_blank_track(cue, unsigned(c.offsets.size()));
            cue->data.cue_sheet.tracks[c.offsets.size()].number = FLAC__byte(c.leadOut);
            cue->data.cue_sheet.tracks[c.offsets.size()].offset = c.leadOutOffset;
        }
        source.list.push_back(cue);
        writeFlac(path(c.name), data, 2, source);
        for (const char* emphasis : {"--emphasis=flagged", "--dry-run"}) {
            RunResult r = runTool({emphasis, "-t", path("out"), path(c.name)});
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("toralune: " + path(c.name) + ": damaged CUESHEET block (" + c.message + ")"),
                      std::string::npos)
                << r.err;
            EXPECT_TRUE(fs::is_empty(path("out")));
        }
        RunResult r = runTool({"--emphasis=all", path(c.name), path("all.flac")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_BYTES_EQ(decodeFlac(path("all.flac")).frames, precisePass(data, 44100, 1.0).frames);
        FLAC__StreamMetadata* written = nullptr;
        ASSERT_TRUE(FLAC__metadata_get_cuesheet(path("all.flac").c_str(), &written));
        for (unsigned t = 0; t < written->data.cue_sheet.num_tracks; ++t)
            EXPECT_EQ(written->data.cue_sheet.tracks[t].pre_emphasis, 0u) << t;
        FLAC__metadata_object_delete(written);
        fs::remove(path("all.flac"));
    }
}

std::uint64_t totalSamplesOf(const std::string& path, bool& md5Zero) {
    FLAC__StreamMetadata info;
    EXPECT_TRUE(FLAC__metadata_get_streaminfo(path.c_str(), &info));
    md5Zero = true;
    for (int i = 0; i < 16; ++i)
        md5Zero = md5Zero && info.data.stream_info.md5sum[i] == 0;
    return info.data.stream_info.total_samples;
}

// Into a pipe the header cannot be written again once the frames follow:
// STREAMINFO claims no length the source may not give (a WAVE file cut short
// inside its data chunk: 0, unknown, as FLAC defines it), its MD5 signature
// is 0 (unknown), and the source's seek points, which lead into its own
// frames, are placeholders. flac -t passes each.
TEST_F(Flac, IntoAPipeTheHeaderClaimsOnlyWhatIsKnown) {
    const std::string data = frameBytes(noiseFrames(44100, 12000));
    const std::string whole = precisePass(data, 44100, 1.0).frames;
    std::string wave = canonicalWave(framesOf(data));
    writeFile(path("full.wav"), wave);
    // The header says 44100 frames; 30000 follow.
    writeFile(path("cut.wav"), wave.substr(0, 44 + 30000 * 4));
    FlacBlocks seekable;
    FLAC__StreamMetadata* seek = FLAC__metadata_object_new(FLAC__METADATA_TYPE_SEEKTABLE);
    FLAC__metadata_object_seektable_template_append_spaced_points_by_samples(seek, 8192, 44100);
    FLAC__metadata_object_seektable_template_sort(seek, true);
    seekable.list.push_back(seek);
    writeFlac(path("disc.flac"), data, 2, seekable);
    ASSERT_EQ(mkfifo(path("pipe.flac").c_str(), 0600), 0);
    struct Case {
        const char* source;
        std::uint64_t frames;  // converted
        std::uint64_t claimed;
    };
    const Case cases[] = {
        {"cut.wav", 30000, 0},
        {"full.wav", 44100, 44100},
        {"disc.flac", 44100, 44100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const std::string got = path("got.flac");
        std::string command = std::string(TORALUNE_BINARY) + " -q -f " + path(c.source) + " " + path("pipe.flac") +
                              " & cat " + path("pipe.flac") + " > " + got + "; wait $!";
        ASSERT_EQ(std::system(command.c_str()), 0);
        bool md5Zero = false;
        EXPECT_EQ(totalSamplesOf(got, md5Zero), c.claimed);
        EXPECT_TRUE(md5Zero);
        EXPECT_TRUE(flacTestPasses(got));
        EXPECT_BYTES_EQ(decodeFlac(got).frames, whole.substr(0, c.frames * 4));
        FlacBlocks blocks;
        readFlacBlocks(got, blocks);
        for (const FLAC__StreamMetadata* b : blocks.list) {
            if (b->type != FLAC__METADATA_TYPE_SEEKTABLE)
                continue;
            for (unsigned p = 0; p < b->data.seek_table.num_points; ++p)
                EXPECT_EQ(b->data.seek_table.points[p].sample_number, FLAC__STREAM_METADATA_SEEKPOINT_PLACEHOLDER);
        }
    }
    // Into a file, the header is written again with what the frames gave,
    // and the seek points lead into the new frames.
    RunResult r = runTool({"-q", "-f", path("cut.wav"), path("cut.flac")});
    ASSERT_EQ(r.status, 0) << r.err;
    bool md5Zero = true;
    EXPECT_EQ(totalSamplesOf(path("cut.flac"), md5Zero), 30000u);
    EXPECT_FALSE(md5Zero);
    r = runTool({"-f", path("disc.flac"), path("new.flac")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(flacTestPasses(path("new.flac")));
    DecodedFlac after = decodeFlac(path("new.flac"), 40000);
    EXPECT_BYTES_EQ(after.frames, whole.substr(40000 * 4));
}

// A stream with no frames at all comes through as one with none.
TEST_F(Flac, StreamWithNoFramesIsWrittenWithNone) {
    FlacBlocks none;
    writeFlac(path("empty.flac"), "", 2, none);
    RunResult r = runTool({"-f", path("empty.flac"), path("out.flac")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(decodeFlac(path("out.flac")).frames, "");
    EXPECT_TRUE(flacTestPasses(path("out.flac")));
}

} // namespace
