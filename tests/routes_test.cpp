// Every route through the binary, its output pinned by a digest: a table of
// command lines run on small fixtures made here, each row's digest taken from
// the binary as it was before the code was restructured. A change that alters
// one output byte, one line of a report or one exit status on any route fails
// its row.
//
// To print the digests another binary gives (after a deliberate change of
// output), set TORALUNE_ROUTES_BINARY=/path/to/toralune and
// TORALUNE_ROUTES_PRINT=1 and run build/tests/toralune_tests with
// --gtest_filter='Routes.*'.
#include <gtest/gtest.h>

#include <FLAC/metadata.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "wave_fixture.h"

namespace {

using namespace fixture;
namespace fs = std::filesystem;

class Routes : public TempDirTest {};

// Tone and noise from a seeded generator, near full scale so that a gain
// clips, with a stretch of digital silence in both channels and one in the
// left alone (where dither must fall silent).
std::string audio(std::int32_t rate, int bytes, double seconds, std::uint32_t seed) {
    const std::int64_t frames = std::int64_t(seconds * rate);
    const std::int64_t full = bytes == 2 ? 32767 : 8388607;
    const std::int64_t period = rate / 997;
    std::string out;
    for (std::int64_t n = 0; n < frames; ++n) {
        for (int c = 0; c < 2; ++c) {
            seed = seed * 1664525u + 1013904223u;
            std::int64_t phase = (n + c * period / 4) % period;
            std::int64_t triangle = (4 * phase < 2 * period ? 4 * phase - period : 3 * period - 4 * phase);
            std::int64_t tone = triangle * (full * 7 / 10) / period;
            std::int64_t noise = std::int64_t(seed >> 8) % (full / 2) - full / 4;
            std::int64_t v = std::clamp<std::int64_t>(tone + noise, -full - 1, full);
            bool silent = (n >= rate / 2 && n < rate * 9 / 10) || (c == 0 && n >= rate * 13 / 10 && n < rate * 3 / 2);
            if (silent)
                v = 0;
            for (int b = 0; b < bytes; ++b)
                out += char(std::uint64_t(v) >> (8 * b));
        }
    }
    return out;
}

std::string wave(const std::string& frames, std::int32_t rate, int bytes) {
    return riff(chunk("fmt ", fmtBody(1, 2, rate, rate * 2 * bytes, 2 * bytes, 8 * bytes)) + chunk("data", frames) +
                chunk("LIST", std::string("INFOINAM\x06\0\0\0Title\0", 18)));
}

// A stream with a CUESHEET block of three tracks of a third each (the frames
// a multiple of 3 CD frames), the second (with a pre-gap) and the third
// flagged, and a comment.
void flacWithCueSheet(const std::string& path, const std::string& frames) {
    const std::uint64_t total = frames.size() / 4;
    FlacBlocks blocks;
    FLAC__StreamMetadata* cue = FLAC__metadata_object_new(FLAC__METADATA_TYPE_CUESHEET);
    cue->data.cue_sheet.is_cd = true;
    cue->data.cue_sheet.lead_in = 88200;
    const std::uint64_t starts[3] = {0, total / 3 - 5880, 2 * total / 3};
    for (unsigned t = 0; t < 4; ++t) {
        FLAC__metadata_object_cuesheet_insert_blank_track(cue, t);
        FLAC__StreamMetadata_CueSheet_Track& track = cue->data.cue_sheet.tracks[t];
        track.number = t < 3 ? FLAC__byte(t + 1) : 170;
        track.offset = t < 3 ? starts[t] : total;
        track.pre_emphasis = t == 1 || t == 2;
        if (t == 3)
            continue;
        if (t == 1) {
            FLAC__metadata_object_cuesheet_track_insert_index(cue, t, 0, FLAC__StreamMetadata_CueSheet_Index{0, 0});
            FLAC__metadata_object_cuesheet_track_insert_index(cue, t, 1, FLAC__StreamMetadata_CueSheet_Index{5880, 1});
        } else {
            FLAC__metadata_object_cuesheet_track_insert_index(cue, t, 0, FLAC__StreamMetadata_CueSheet_Index{0, 1});
        }
    }
    blocks.list.push_back(cue);
    blocks.list.push_back(commentBlock({"TITLE=Disc", "ARTIST=Someone"}));
    writeFlac(path, frames, 2, blocks);
}

// Three tracks, the second (with a pre-gap) and the third flagged.
std::string sheet(const std::string& file, int secondAt, int thirdAt) {
    auto at = [](int second, int frame) {
        char text[32];
        std::snprintf(text, sizeof text, "%02d:%02d:%02d", second / 60, second % 60, frame);
        return std::string(text);
    };
    return "REM GENRE Classical\nTITLE \"Disc\"\nFILE \"" + file + "\" WAVE\n" +
           "  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n" +
           "  TRACK 02 AUDIO\n    FLAGS PRE\n    INDEX 00 " + at(secondAt - 1, 60) + "\n    INDEX 01 " +
           at(secondAt, 0) + "\n" + "  TRACK 03 AUDIO\n    FLAGS DCP PRE\n    INDEX 01 " + at(thirdAt, 0) + "\n";
}

// The fixtures every row reads, under `in`.
void makeFixtures(const std::string& in) {
    fs::create_directories(in + "/tree/sheet");
    fs::create_directories(in + "/tree/plain");
    fs::create_directories(in + "/tree/flac");
    struct Source {
        const char* name;
        std::int32_t rate;
        int bytes;
    };
    const Source sources[] = {{"s44", 44100, 2}, {"s48", 48000, 2}, {"s96", 96000, 2},
                              {"s44_24", 44100, 3}, {"s48_24", 48000, 3}, {"s96_24", 96000, 3}};
    std::uint32_t seed = 1;
    for (const Source& s : sources) {
        std::string frames = audio(s.rate, s.bytes, 2.0, seed++);
        writeFile(in + "/" + s.name + ".wav", wave(frames, s.rate, s.bytes));
        FlacBlocks none;
        writeFlac(in + "/" + s.name + ".flac", frames, s.bytes, none, 2, unsigned(s.rate));
    }
    // WAVE_FORMAT_EXTENSIBLE with chunks around the frames, one of odd
    // length; and RF64, its sizes in ds64.
    const std::string x = audio(48000, 3, 1.0, 50);
    const std::string guid("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16);
    writeFile(in + "/x48_24.wav",
              riff(chunk("bext", std::string(602, 'b')) +
                   chunk("fmt ", fmtBody(0xFFFE, 2, 48000, 48000 * 6, 6, 24) + le16(22) + le16(24) + le32(3) + guid) +
                   chunk("data", x) + chunk("junk", "odd")));
    const std::string r = audio(44100, 2, 1.0, 51);
    const std::string ds64 = chunk("ds64", le32(std::uint32_t(4 + 44 + 24 + 8 + r.size())) + le32(0) +
                                               le32(std::uint32_t(r.size())) + le32(0) +
                                               le32(std::uint32_t(r.size() / 4)) + le32(0) + le32(0));
    writeFile(in + "/rf64.wav", "RF64" + le32(0xFFFFFFFFu) + "WAVE" + ds64 +
                                    chunk("fmt ", fmtBody(1, 2, 44100, 44100 * 4, 4, 16)) + "data" +
                                    le32(0xFFFFFFFFu) + r);
    const std::string disc = audio(44100, 2, 3.0, 99);
    writeFile(in + "/disc.wav", wave(disc, 44100, 2));
    writeFile(in + "/disc.cue", sheet("disc.wav", 1, 2));
    flacWithCueSheet(in + "/disc.flac", disc);
    // Sources long enough for the pipeline's workers (shorter ones run on
    // the calling thread alone).
    const std::string longDisc = audio(44100, 2, 30.0, 100);
    writeFile(in + "/long.wav", wave(longDisc, 44100, 2));
    writeFile(in + "/long.cue", sheet("long.wav", 10, 20));
    flacWithCueSheet(in + "/long_disc.flac", longDisc);
    FlacBlocks none;
    writeFlac(in + "/long.flac", longDisc, 2, none);
    writeFile(in + "/long96_24.wav", wave(audio(96000, 3, 12.5, 101), 96000, 3));
    fs::copy_file(in + "/disc.wav", in + "/tree/sheet/disc.wav");
    fs::copy_file(in + "/disc.cue", in + "/tree/sheet/disc.cue");
    fs::copy_file(in + "/s44.wav", in + "/tree/plain/s44.wav");
    fs::copy_file(in + "/disc.flac", in + "/tree/flac/disc.flac");
    writeFile(in + "/tree/plain/notes.txt", "notes\n");
}

void put64(std::string& s, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        s += char(v >> (8 * i));
}

void putBytes(std::string& s, const void* data, std::size_t size) {
    put64(s, size);
    s.append(static_cast<const char*>(data), size);
}

// What a FLAC file says, without what depends on libFLAC's version: the
// decoded audio and every block, but not the vendor string, the frame sizes
// STREAMINFO records or the padding's length.
std::string flacContent(const std::string& path) {
    std::string s = "FLAC";
    DecodedFlac d = decodeFlac(path);
    s += d.md5Matches ? "md5 ok" : "md5 bad";
    put64(s, d.bits);
    putBytes(s, d.frames.data(), d.frames.size());
    FlacBlocks blocks;
    readFlacBlocks(path, blocks);
    for (const FLAC__StreamMetadata* b : blocks.list) {
        put64(s, b->type);
        switch (b->type) {
        case FLAC__METADATA_TYPE_STREAMINFO: {
            const auto& i = b->data.stream_info;
            for (std::uint64_t v : {std::uint64_t(i.min_blocksize), std::uint64_t(i.max_blocksize),
                                    std::uint64_t(i.sample_rate), std::uint64_t(i.channels),
                                    std::uint64_t(i.bits_per_sample), i.total_samples})
                put64(s, v);
            putBytes(s, i.md5sum, 16);
            break;
        }
        case FLAC__METADATA_TYPE_VORBIS_COMMENT:
            for (unsigned i = 0; i < b->data.vorbis_comment.num_comments; ++i)
                putBytes(s, b->data.vorbis_comment.comments[i].entry, b->data.vorbis_comment.comments[i].length);
            break;
        case FLAC__METADATA_TYPE_CUESHEET: {
            const auto& c = b->data.cue_sheet;
            putBytes(s, c.media_catalog_number, sizeof c.media_catalog_number);
            put64(s, c.lead_in);
            put64(s, c.is_cd);
            for (unsigned t = 0; t < c.num_tracks; ++t) {
                const auto& track = c.tracks[t];
                put64(s, track.offset);
                put64(s, track.number);
                putBytes(s, track.isrc, sizeof track.isrc);
                put64(s, track.type);
                put64(s, track.pre_emphasis);
                for (unsigned i = 0; i < track.num_indices; ++i) {
                    put64(s, track.indices[i].offset);
                    put64(s, track.indices[i].number);
                }
            }
            break;
        }
        case FLAC__METADATA_TYPE_PADDING:
            break;
        default:
            // Other blocks as libFLAC reads them: their length says enough
            // for the ones these fixtures do not carry.
            put64(s, b->length);
            break;
        }
    }
    return s;
}

std::string sha256(const std::string& bytes, const std::string& scratch) {
    writeFile(scratch, bytes);
    std::string command = "sha256sum '" + scratch + "'";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return "no sha256sum";
    char line[65] = {};
    std::size_t n = fread(line, 1, 64, p);
    pclose(p);
    return std::string(line, n);
}

std::string withoutDir(const std::string& text, const std::string& dir, const char* mark) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(dir, from)) != std::string::npos; from = at + dir.size())
        out += text.substr(from, at - from) + mark;
    return out + text.substr(from);
}

// A route: its arguments (@ stands for the fixtures' folder, @o for a fresh
// output folder), the file given as standard input, and the digest of what
// it gives: the exit status, standard output and every file written under @o.
struct Route {
    const char* name;
    std::vector<std::string> args;
    const char* stdinFile;  // under @, or nullptr
    const char* digest;
};

const Route ROUTES[] = {
    // The classic form, with and without a gain, and its report.
    {"classic", {"@/s44.wav", "@o/out.wav"}, nullptr,
     "3b14a3d1417bc9e12e6b8d60e922dae1f92085088bad9b242da68639b29247f1"},
    {"classic 48k", {"@/s48.wav", "@o/out.wav"}, nullptr,
     "e0aa07d5dbce1a8da6467d904901851edb99fbacc4c318f9897958faefb2fa35"},
    {"classic 96k", {"@/s96.wav", "@o/out.wav"}, nullptr,
     "c9de48e237bb88bc0025f30a00cec0ff3ef45710ec96bf345b143835811eae1e"},
    {"classic gain 0.5", {"@/s44.wav", "@o/out.wav", "0.5"}, nullptr,
     "1cbf8b1bb9505e665eec988872b2f083c4df207dca5e75245c121e6b41a9fe4c"},
    {"classic gain 1.5 clips", {"@/s44.wav", "@o/out.wav", "1.5"}, nullptr,
     "24d8662d204b92927d7f95c845ea5be998d72852fbc8b46e92a17b738191fdf3"},
    {"classic auto", {"@/s44.wav", "@o/out.wav", "A"}, nullptr,
     "c94c8e6610335fc41f9100f3f2c7d49bf63541e94200d606402ee4e952e5bc4a"},
    {"classic auto 32000", {"@/s48.wav", "@o/out.wav", "a32000"}, nullptr,
     "5fe348f45f644536071b047df1bcc7aa4b1e9d11ad18f5de37ab166ac4903bb9"},
    {"classic refuses 24 bit", {"@/s44_24.wav", "@o/out.wav"}, nullptr,
     "b55bbfdac30bebfb3c85626bfb59b15cfb99bd1ac58c22cc73a1c2c38828c731"},
    // WAVE to WAVE, every rate and word.
    {"wav 44/16", {"--", "@/s44.wav", "@o/out.wav"}, nullptr,
     "d214838911fc03ea5d4119a524dbdfbb02af1a8602c9de0706487fa6a53a02cc"},
    {"wav 48/16", {"--", "@/s48.wav", "@o/out.wav"}, nullptr,
     "b76cec9a106868519de8c8cfe1f5be6048e5e7e082f30f38234191125d9982e3"},
    {"wav 96/16", {"--", "@/s96.wav", "@o/out.wav"}, nullptr,
     "e4fd92bd24a07a9e56119ec10d5baa2f3691bcde8073c185a684e96e364e0da4"},
    {"wav 44/24", {"--", "@/s44_24.wav", "@o/out.wav"}, nullptr,
     "6ea80599f2cd417203ff8c03d8148e0e5fe129b652ddd1ecbb8487fa95d5448e"},
    {"wav 48/24", {"--", "@/s48_24.wav", "@o/out.wav"}, nullptr,
     "b60ed0a4131d291c8b9236bb103ca91ba3b659c9475ac79dc2c95667f2b42ae4"},
    {"wav 96/24", {"--", "@/s96_24.wav", "@o/out.wav"}, nullptr,
     "61e1442f40c2787e431a2568cf5bcbca7fa253967a117b44a721c2ccc83484d6"},
    {"wav extensible", {"--", "@/x48_24.wav", "@o/out.wav"}, nullptr, "3bc88e8d22348b47351390c4d2f40be4de0085c770a83a4cb41fdad2d8d0333f"},
    {"wav extensible bits 16", {"--bits=16", "@/x48_24.wav", "@o/out.wav"}, nullptr, "457de728428ff64cd7828c205a8ac86c3806f8d385b5ce2fd3eb12fac1957e93"},
    {"wav extensible to flac", {"--", "@/x48_24.wav", "@o/out.flac"}, nullptr, "50bdbd21df4c67aa47b9f12309becfd03b20fdcf5c6a3a15c44afac0117f0760"},
    {"rf64", {"--", "@/rf64.wav", "@o/out.wav"}, nullptr, "88244c187ebb77840f8ab6fda17944e4fe6f0ca7e5563ce7e494080bf441c032"},
    {"rf64 to pipe", {"-n", "@/rf64.wav", "-"}, nullptr, "e97bcd3263714347d7d0ada76477c8f18021bdd7883ca2da6e2255eb715a8291"},
    {"classic rf64", {"@/rf64.wav", "@o/out.wav"}, nullptr, "dcc7714ef4002e2ad328a898919997579a8a5df1e3b433e25b67151e5824e1fc"},
    {"wav classic filter", {"--filter=classic", "@/s44.wav", "@o/out.wav"}, nullptr,
     "d6f6a9dd2d7fb10a6f494a7f07093f567241b30a66ccee9f63844db3bca29bf1"},
    {"wav classic filter 96/24", {"--filter=classic", "@/s96_24.wav", "@o/out.wav"}, nullptr,
     "dbdf983ad13a895bdf116e530b1d7d25a67ed16e975cd1a7a8263241cccc595c"},
    {"wav precise filter", {"--filter=precise", "@/s48.wav", "@o/out.wav"}, nullptr,
     "b76cec9a106868519de8c8cfe1f5be6048e5e7e082f30f38234191125d9982e3"},
    {"wav bits 24 from 16", {"--bits=24", "@/s44.wav", "@o/out.wav"}, nullptr,
     "447aedb93afe8f01e960eb762f811da17c5756cff4b29a9e13e14f97503c8a06"},
    {"wav bits 16 from 24", {"--bits=16", "@/s96_24.wav", "@o/out.wav"}, nullptr,
     "6392bfb230f0b29639b40e336c73a9c043ebef77f25e8123ef18fb397f24d1a9"},
    {"wav bits 16 no dither", {"--bits", "16", "--dither=none", "@/s48_24.wav", "@o/out.wav"}, nullptr,
     "29d2e8bde5d90ddb066b3dd97675c175fb0b3886bd91551f1e0055039550ded6"},
    {"wav bits 16 truncate", {"--bits=16", "--dither=truncate", "@/s44_24.wav", "@o/out.wav"}, nullptr,
     "6104b8a132e1287c2cbb7d63bbc5e6caadf903269779e37defb04de3291997be"},
    {"wav gain -3", {"--gain=-3", "@/s44.wav", "@o/out.wav"}, nullptr,
     "30b98bbd8240e4f0fca1e97dc997c349e5fbd90ecc5ea85f105c5cd20a873dae"},
    {"wav gain +3 clips", {"-g", "+3dB", "@/s44.wav", "@o/out.wav"}, nullptr,
     "0b33ea21bb0d83d6d021272d25eea78a7975e795f9ee5b75db2599f1ecb807fd"},
    {"wav gain +3 clips 24", {"--gain=3", "@/s96_24.wav", "@o/out.wav"}, nullptr,
     "35feaa441125c3f898c247ae6e5b1f8890e2392d7229657da365c5b699bac524"},
    {"wav classic gain +3", {"--filter=classic", "--gain=3", "@/s48.wav", "@o/out.wav"}, nullptr,
     "3b993b24b8fadb7fb26a8e634a6421e282d6c37726a6b207a66a096d6d7b1c08"},
    {"wav normalize", {"-n", "@/s44.wav", "@o/out.wav"}, nullptr,
     "86a055b03f188bf1e57427e6081fd301486a9cd4eceb7202f0b2247848e2926d"},
    {"wav normalize -0.5 24", {"-n-0.5", "@/s48_24.wav", "@o/out.wav"}, nullptr,
     "e475132d594a8f846f0b28747c7a5276b979f2a4b2ef5f16d58af3d4b66b4a96"},
    {"wav normalize verbose", {"-n", "-v", "@/s48.wav", "@o/out.wav"}, nullptr,
     "db5a5abf4abf08d37f888c7c818d5b62d644d2e75fe72e18d39dcbfb8a47fa8d"},
    {"wav album", {"--album", "-t", "@o", "@/s44.wav", "@/s48.wav"}, nullptr,
     "48bbbed4c0678c9573ce624bff00341730470a92607a540f108ea2da8307d3e2"},
    {"wav verbose", {"-v", "@/s44.wav", "@o/out.wav"}, nullptr,
     "f84d8c1f8b725e24e99405447158f5597a1d7ec7f51aa52703de56114ccf1279"},
    {"wav emphasis none", {"--emphasis=none", "@/s44.wav", "@o/out.wav"}, nullptr,
     "27cb0821754f58fc9275c13003e438c6fa81539b3b1dddb8daea25c065d0e7e8"},
    {"many into dir", {"-t", "@o", "@/s44.wav", "@/s96_24.wav", "@/s48.flac"}, nullptr,
     "4cd212d9715be11fe6b2b1eab39d29b3b42b3f9a829c52dc92646c7d09d21959"},
    // Between formats.
    {"wav to flac", {"--", "@/s44.wav", "@o/out.flac"}, nullptr,
     "f9cd81fb8cecb3e62118da9c00bc04e7cdb3e11f76ca8bbcd3ae5a8b799eb98d"},
    {"wav to flac 96/24", {"--", "@/s96_24.wav", "@o/out.flac"}, nullptr,
     "b9603fb473607c73d067471988de6c129d92610b6425477696ac9586aa8c26f9"},
    {"wav to flac bits 16", {"--bits=16", "@/s96_24.wav", "@o/out.flac"}, nullptr,
     "290f37ee7dee845d61c43b675c91932627c4468e0142dd450d2257724061a27e"},
    {"flac to wav", {"--", "@/s44.flac", "@o/out.wav"}, nullptr,
     "7659045945663f16a44495b97f6b5a6c755d926f5265244a14491a0cf5837e57"},
    {"flac to wav 96/24", {"--", "@/s96_24.flac", "@o/out.wav"}, nullptr,
     "2fb4f8eb03a1a7ec59a3bbd06f052783f67b196725f3a882933dcfc234d9c040"},
    {"flac to wav classic", {"--filter=classic", "@/s48.flac", "@o/out.wav"}, nullptr,
     "f673e161070af24e402186afc0008d0f29c5b362b701f9612a1bd48467f8e2de"},
    {"flac to flac", {"--", "@/s44.flac", "@o/out.flac"}, nullptr,
     "f9cd81fb8cecb3e62118da9c00bc04e7cdb3e11f76ca8bbcd3ae5a8b799eb98d"},
    {"flac to flac 48/24 gain", {"--gain=-1", "@/s48_24.flac", "@o/out.flac"}, nullptr,
     "90264de46374f885122b2f2c214f7f3be24586e0c69844be7874fe3ff9dd78f2"},
    {"flac to flac normalize", {"-n", "@/s96.flac", "@o/out.flac"}, nullptr,
     "b8d67f30f71984e0b95c2aa98ff5cd114d9ec380b0ce12b1c4dd7c0488172e6c"},
    {"flac to flac bits 24", {"--bits=24", "@/s44.flac", "@o/out.flac"}, nullptr,
     "36db4e0c3589c5d9ca8a93db3c0f8f1f90c4f8b6bb64279bf39d9346d2c2b859"},
    // A FLAC file's CUESHEET block.
    {"cuesheet flac", {"--", "@/disc.flac", "@o/out.flac"}, nullptr,
     "d04b980df4fb7ad9c9720d0c7cd6b7725245156f9abcfb076648991f8219d9a5"},
    {"cuesheet flac to wav", {"--", "@/disc.flac", "@o/out.wav"}, nullptr,
     "6f6674cbb0c3a7ad2aaccf09b42b17a15c8b85c371d8905281ee9bcd1704720c"},
    {"cuesheet flac all", {"--emphasis=all", "@/disc.flac", "@o/out.flac"}, nullptr,
     "02b91f00f919482a6360d357ec2502c8c681c762528c98bd3f45c8e9911b90cb"},
    {"cuesheet flac none", {"--emphasis=none", "@/disc.flac", "@o/out.flac"}, nullptr,
     "df8556af0a629db2653617524add6bf89882978fb98fd05f73a21fdedd92f16f"},
    {"cuesheet flac classic gain", {"--filter=classic", "--gain=2", "@/disc.flac", "@o/out.flac"}, nullptr,
     "0209da37dc05fba60fc6fc5b1edb89d8f86830b887fb0cc499911c703f894a26"},
    {"cuesheet flac verbose", {"-v", "@/disc.flac", "@o/out.flac"}, nullptr,
     "1d47ecbdc15fec92f1c298e10ca85b37c010cfaba71b5b65530d7d678a064b01"},
    // A cue sheet's tracks.
    {"sheet", {"-t", "@o", "@/disc.cue"}, nullptr, "920719f0330aeb9edb5f6a96316f4bc46ab696e78087b1be3f6be0938ae1899a"},
    {"sheet all", {"--emphasis=all", "-t", "@o", "@/disc.cue"}, nullptr,
     "e4424c40285c1e0160cfe3571f6d1ca3636be8f4c5c966fc944af79d6e521ea2"},
    {"sheet classic", {"--filter=classic", "-t", "@o", "@/disc.cue"}, nullptr,
     "562f0e90d59ab67df1527e549b7f39010a54c9158a0348033fb95e31f6de1efd"},
    {"sheet normalize bits 24", {"-n", "--bits=24", "-t", "@o", "@/disc.cue"}, nullptr,
     "1bc071e194fc024f01b787f4cc807b713cddb6a272b668424dd3ae579fd32492"},
    {"sheet gain clips", {"--gain=+4", "-t", "@o", "@/disc.cue"}, nullptr,
     "14cb380c554e77698cc2ed021c9ff665d483c3d201328d318c21a42fead7db13"},
    {"sheet verbose", {"-v", "-t", "@o", "@/disc.cue"}, nullptr,
     "e7ea749c363c6e06b4c83766d12131cf51393019adc63a6a6b849eb11e699d21"},
    {"sheet to dest", {"--", "@/disc.cue", "@o/new.cue"}, nullptr,
     "49c7f00b53a5b93cd49ceaf0d63df7340883afe8ce7d80c192ea486adb2a5979"},
    {"tree", {"-r", "-t", "@o", "@/tree"}, nullptr, "3d0d1e02b91805e88822ff6f7b1440a6f0d7b4ba8497cbc3583f35304c47a65b"},
    {"tree copy others", {"-r", "--copy-others", "-v", "-t", "@o", "@/tree"}, nullptr,
     "833647b0250821f7601ea7f849c2b3b26114c3b1c915f2fa6e4752079ddf9aea"},
    {"tree all", {"-r", "--emphasis=all", "-t", "@o", "@/tree"}, nullptr,
     "b4540bb535b93b7bc28b9d355847d5931d002d8f61d88e4eebbbbabb2e3f0418"},
    // Long sources, through the workers.
    {"classic long", {"@/long.wav", "@o/out.wav"}, nullptr, "b1efb509d5813a07649bc64ed9ce59d1a63b4dc65d5abeb7e88c6a78fb084f23"},
    {"classic long auto", {"@/long.wav", "@o/out.wav", "A"}, nullptr, "a245a0925137f3e0165f4b86cd911f0a351555c8886a85859530c09d1003ea94"},
    {"long", {"--", "@/long.wav", "@o/out.wav"}, nullptr, "b19cc4be9748cde5f573c585d5d6ae366e029d334a827e1ee4a7474e23ffd2fa"},
    {"long -j1", {"-j1", "@/long.wav", "@o/out.wav"}, nullptr, "b19cc4be9748cde5f573c585d5d6ae366e029d334a827e1ee4a7474e23ffd2fa"},
    {"long classic filter", {"--filter=classic", "@/long.wav", "@o/out.wav"}, nullptr, "7f8f7f09a30ea7e0157bbded3e689f4940f5e260df79df39fa04950966fe55d5"},
    {"long normalize", {"-n", "@/long.wav", "@o/out.wav"}, nullptr, "ebceed64067028b2da87e44eec60b2c596ab76e93512b1a6331596eb350004ac"},
    {"long gain clips", {"--gain=+4", "-v", "@/long.wav", "@o/out.wav"}, nullptr, "fc38196b1c25340659c851037b6c5d532ba2fa95a72b65a41327c161e3802416"},
    {"long 96/24", {"--", "@/long96_24.wav", "@o/out.wav"}, nullptr, "d7402c753e6a76f6f673f7bdf0ac4384e8363977cc9e30953c15fc0df6e91200"},
    {"long 96/24 bits 16", {"--bits=16", "@/long96_24.wav", "@o/out.wav"}, nullptr, "2e1830be4b90530c917580ad2829f1fe2415e9299eccbb4c9319e5c91e2793bf"},
    {"long to flac", {"--", "@/long.wav", "@o/out.flac"}, nullptr, "8a1864991d9b4f4c47e83ae025aec618704a71b35fe4d7e092a309cfc06c623f"},
    {"long flac to wav", {"--", "@/long.flac", "@o/out.wav"}, nullptr, "90a7f0eb7b8fbeb93d1a88282370d98795778ef15e85a9b17a7dc9bceb94ac42"},
    {"long flac to flac", {"--", "@/long.flac", "@o/out.flac"}, nullptr, "badb045bcc010df84ee741947f0f94fae63e315efac986a06bf0cdcb0bb06b44"},
    {"long sheet", {"-t", "@o", "@/long.cue"}, nullptr, "0c7eab988f19ab8833b24ea10e8708a9ca313b60af907822ec80c4ec7cbf7fbc"},
    {"long sheet normalize", {"-n", "-t", "@o", "@/long.cue"}, nullptr, "cccbfd5c5da7d8029b30c74466c981ab2c5fea18e9023f101155a021d68a4dc1"},
    {"long cuesheet flac", {"--", "@/long_disc.flac", "@o/out.flac"}, nullptr, "4088016a2e7c6e58e1303695701bfabeee2fb78281e9143bead381ed2afd0c7c"},
    {"long cuesheet flac to wav", {"--gain=-2", "@/long_disc.flac", "@o/out.wav"}, nullptr, "fd8758a90546f44eca4761776383e7e20f48ebd1021733b4bdfaa1491dfffec2"},
    {"long pipe to pipe", {"--", "-", "-"}, "long.wav", "40991aed1f314e69b186e90af25dfa3fb1cce6abf7df76aeace2a9bd96dedbd5"},
    {"long pipe to file", {"--", "-", "@o/out.wav"}, "long96_24.wav", "d7402c753e6a76f6f673f7bdf0ac4384e8363977cc9e30953c15fc0df6e91200"},
    {"long file to pipe", {"--", "@/long.wav", "-"}, nullptr, "f7a196f1169c9d5be0af9c6005c1d0e2a6bdf509a5ae09d12ac0b9d4f381af2d"},
    {"long album", {"--album", "-t", "@o", "@/long.wav", "@/long96_24.wav", "@/s44.wav"}, nullptr, "7f78f850366eae0e00265336e04e86ac4176d1334d6ecef6cd8aed4a89381d59"},
    // Dry runs say what they would do on standard output.
    {"dry run", {"--dry-run", "@/s44.wav", "@o/out.wav"}, nullptr,
     "da1f8ab042e067b452398e54372c49cbe4665965766eb68a800020b4dfa7e856"},
    {"dry run normalize", {"--dry-run", "-n", "@/s48_24.wav", "@o/out.flac"}, nullptr,
     "b6dba7784de41ed339f0dc3192649e100524c845ef7fdd6b1d210a9a609b843d"},
    {"dry run sheet", {"--dry-run", "-t", "@o", "@/disc.cue"}, nullptr,
     "c76b9f76b26591865c4487528f0869a0ca09f65a0a51e2c39fde7d8e24f303c2"},
    {"dry run cuesheet flac", {"--dry-run", "@/disc.flac", "@o/out.flac"}, nullptr,
     "b37ad16b72e889b80cf3d0f4be4ea34d9f680d7c1d3cc15f3070641dba19c569"},
    {"dry run tree", {"--dry-run", "-r", "-t", "@o", "@/tree"}, nullptr,
     "679f9f05c684b3dc080b86ab410eb1acb0ceb9b4b1e0879de4ded30efa7d0b8e"},
    // Pipes.
    {"classic takes - as a name", {"-", "-"}, "s44.wav",
     "c6838c23ce00b1aaef8e3b1baa7fc554a490444855e858cd2ef339c8fb8dd034"},
    {"pipe to pipe", {"--", "-", "-"}, "s44.wav", "90ef50a5cd4fee8ce81a159834211cae2b0b75780615519ae4dd1e32a8fe3581"},
    {"pipe to pipe 24 to 16", {"--bits=16", "-", "-"}, "s96_24.wav",
     "91b6144a9603a7f7f2231918c9a1d43c45e4c04978f74cfde58ae30c8bbb2ac5"},
    {"pipe to pipe normalize", {"-n", "-", "-"}, "s48.wav",
     "8af4ca0ca54ccd8c56dfc8b9725aee637958174f234083a5a4fef1dcc140c909"},
    {"pipe to file", {"--", "-", "@o/out.wav"}, "s48_24.wav",
     "b60ed0a4131d291c8b9236bb103ca91ba3b659c9475ac79dc2c95667f2b42ae4"},
    {"pipe to flac", {"--", "-", "@o/out.flac"}, "s44.wav",
     "f9cd81fb8cecb3e62118da9c00bc04e7cdb3e11f76ca8bbcd3ae5a8b799eb98d"},
    {"file to pipe", {"--", "@/s44_24.wav", "-"}, nullptr,
     "2b2758f28cd519c6b1e51ddd25f9906c2cd89c75b632a71acadbb56455a441d8"},
    {"flac to pipe", {"--", "@/s48.flac", "-"}, nullptr,
     "39463cc05de9f397a4099b9245ec31d8d827fa2e4247d62b2b0225bdc4fa7f75"},
    {"cuesheet flac to pipe", {"--", "@/disc.flac", "-"}, nullptr,
     "74e555091e2a91833a10355ce89b3ee0e17db88a8dda5c9b15f895621aed0ce2"},
    {"flac from pipe", {"--", "-", "@o/out.wav"}, "s44.flac",
     "7659045945663f16a44495b97f6b5a6c755d926f5265244a14491a0cf5837e57"},
    {"pipe verbose", {"-v", "-", "-"}, "s44.wav", "90ef50a5cd4fee8ce81a159834211cae2b0b75780615519ae4dd1e32a8fe3581"},
};

// On one CPU (no workers, blocks written in order by the one thread), every
// route writes the same bytes again.
std::string sortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
        lines.push_back(text.substr(from, nl + 1 - from));
    if (from < text.size())
        lines.push_back(text.substr(from));
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const std::string& l : lines)
        sorted += l;
    return sorted;
}

TEST_F(Routes, EveryRouteWritesWhatItWroteBefore) {
    const std::string in = path("in");
    makeFixtures(in);
    const char* other = std::getenv("TORALUNE_ROUTES_BINARY");
    const bool print = std::getenv("TORALUNE_ROUTES_PRINT") != nullptr;
    int row = 0;
    for (bool oneCpu : {false, true})
    for (const Route& route : ROUTES) {
        if (print && oneCpu)
            break;
        SCOPED_TRACE(std::string(route.name) + (oneCpu ? ", on one CPU" : ""));
        const std::string out = path("o" + std::to_string(row++));
        fs::create_directories(out);
        std::vector<std::string> args;
        for (std::string a : route.args) {
            if (a.rfind("@o", 0) == 0)
                a = out + a.substr(2);
            else if (a.rfind("@", 0) == 0)
                a = in + a.substr(1);
            args.push_back(a);
        }
        RunSetup setup;
        setup.timeoutSeconds = 60;
        setup.oneCpu = oneCpu;
        if (other != nullptr)
            setup.program = other;
        if (route.stdinFile != nullptr)
            setup.stdinPath = in + "/" + route.stdinFile;
        RunResult r = runTool(args, setup);
        // Reports name the folders, which differ from run to run and row to
        // row; written audio does not. Several jobs' lines come in the order
        // the jobs end: they are compared sorted.
        std::string content = "status " + std::to_string(r.status) + "\n" +
                              sortedLines(withoutDir(withoutDir(r.out, out, "@o"), dir, "@")) + "\n";
        std::vector<fs::path> written;
        for (const auto& e : fs::recursive_directory_iterator(out))
            written.push_back(e.path());
        std::sort(written.begin(), written.end());
        for (const fs::path& p : written) {
            content += fs::relative(p, out).string() + "\n";
            if (!fs::is_regular_file(p))
                continue;
            const std::string bytes = p.extension() == ".flac" ? flacContent(p.string()) : readFile(p.string());
            putBytes(content, bytes.data(), bytes.size());
        }
        const std::string digest = sha256(content, path("digest.bin"));
        if (print)
            std::printf("ROUTE %-28s %s  status %d\n", route.name, digest.c_str(), r.status);
        else
            EXPECT_EQ(digest, route.digest) << "status " << r.status << "\n" << r.err;
    }
}

} // namespace
