// What the new form converts, through the real binary: exactly what a
// source's evidence (its sheet, CUESHEET block or comment, an emphasis tag)
// flags; a file with none when the user named it; nothing -r finds without
// any. A sheet is all or nothing, its FILE names found as rippers and later
// tools leave them.
#include <gtest/gtest.h>

#include <FLAC/metadata.h>
#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "wave_fixture.h"

namespace {

using namespace fixture;
namespace fs = std::filesystem;

class EvidenceTest : public TempDirTest {
public:
    using TempDirTest::path;
};

constexpr std::size_t SECOND_BYTES = 44100 * 4;

// Three tracks of a second in one file; track 2 flagged when `flagged`.
std::string sheetFor(const std::string& file, bool flagged) {
    return "FILE \"" + file + "\" WAVE\n"
           "  TRACK 01 AUDIO\n"
           "    INDEX 01 00:00:00\n"
           "  TRACK 02 AUDIO\n" +
           std::string(flagged ? "    FLAGS PRE\n" : "") + "    INDEX 01 00:01:00\n"
           "  TRACK 03 AUDIO\n"
           "    INDEX 01 00:02:00\n";
}

std::string waveOf(const std::string& data) {
    return riff(chunk("fmt ", fmtBody()) + chunk("data", data));
}

// A streamed WAVE file: its data size left at `declared` (0 or 0xFFFFFFFF).
std::string streamedWave(const std::string& data, std::uint32_t declared) {
    return "RIFF" + le32(declared) + "WAVE" + chunk("fmt ", fmtBody()) + chunkDeclaring("data", declared, data);
}

std::string bigEndian(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[std::size_t(3 - i)] = char((v >> (8 * i)) & 0xFF);
    return s;
}

// A TXXX frame's text in UTF-16 with byte-order marks, as some taggers write it.
std::string utf16(const std::string& ascii) {
    std::string s = "\xFF\xFE";
    for (char c : ascii)
        s += std::string(1, c) + std::string(1, '\0');
    return s;
}

// A WAVE file whose id3 chunk (version 3) holds one TXXX frame, in Latin-1
// or UTF-16.
std::string waveTagged(const std::string& data, const std::string& name, const std::string& value, bool wide = false) {
    std::string body = wide ? "\x01" + utf16(name) + std::string(2, '\0') + utf16(value)
                            : std::string(1, '\0') + name + std::string(1, '\0') + value;
    std::string frames = "TXXX" + bigEndian(std::uint32_t(body.size())) + std::string(2, '\0') + body;
    std::string size(4, '\0');
    for (int i = 0; i < 4; ++i)
        size[std::size_t(3 - i)] = char((frames.size() >> (7 * i)) & 0x7F);
    return riff(chunk("fmt ", fmtBody()) + chunk("data", data) + chunk("id3 ", std::string("ID3\x03\x00\x00", 6) + size + frames));
}

// A 16-bit stereo FLAC file at 44.1 kHz with the given comments.
void writeFlac(const std::string& path, const std::string& data, const std::vector<std::string>& comments) {
    fs::create_directories(fs::path(path).parent_path());
    FlacBlocks blocks;
    blocks.list.push_back(commentBlock(comments));
    fixture::writeFlac(path, data, 2, blocks);
}

// The frames a written file holds: a FLAC file decoded, a WAVE file's data
// chunk.
std::string framesIn(const std::string& path) {
    std::string out;
    if (path.size() > 5 && path.substr(path.size() - 5) == ".flac") {
        return decodeFlac(path).frames;
    }
    std::string bytes = readFile(path);
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        std::uint32_t size = std::uint8_t(bytes[at + 4]) | std::uint8_t(bytes[at + 5]) << 8 |
                             std::uint8_t(bytes[at + 6]) << 16 | std::uint32_t(std::uint8_t(bytes[at + 7])) << 24;
        if (bytes.compare(at, 4, "data") == 0)
            return bytes.substr(at + 8, size);
        at += 8 + size + (size & 1);
    }
    return out;
}

std::vector<std::string> filesUnder(const std::string& dir) {
    std::vector<std::string> found;
    if (!fs::exists(dir))
        return found;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (!e.is_directory())
            found.push_back(fs::relative(e.path(), dir).string());
    std::sort(found.begin(), found.end());
    return found;
}

struct Row {
    const char* what;
    std::function<void(EvidenceTest&)> setUp;  // writes the sources
    std::vector<std::string> args;         // "@" stands for the test's directory
    int status;
    std::map<std::string, std::string> written;  // every file under out/: audio by its frames, a sheet by its text
    std::vector<std::string> says;               // on standard error
    std::string shows = "";                      // on standard output
};

class Audio {
public:
    Audio()
        : data(frameBytes(noiseFrames(3 * 44100, 9000, 5))), whole(precisePass(data, 44100, 1.0).frames),
          track2(data.substr(0, SECOND_BYTES) + whole.substr(SECOND_BYTES, SECOND_BYTES) +
                 data.substr(2 * SECOND_BYTES)) {}
    const std::string data, whole, track2;  // the source, all of it converted, track 2 converted
};

TEST_F(EvidenceTest, EachSourceIsConvertedExactlyAsItsEvidenceSays) {
    static const Audio a;
    const std::string& data = a.data;
    auto put = [](EvidenceTest& t, const std::string& name, const std::string& bytes) {
        fs::create_directories(fs::path(t.path(name)).parent_path());
        writeFile(t.path(name), bytes);
    };
    const std::vector<Row> rows = {
        {"-r: a file with no evidence is left alone; one named beside it is converted",
         [&](EvidenceTest& t) {
             put(t, "rips/loose.wav", waveOf(data));
             put(t, "named.wav", waveOf(data));
         },
         {"-r", "-t", "@/out", "@/rips", "@/named.wav"}, 0,
         {{"named.wav", a.whole}},
         {"toralune: 1 file with no cue sheet, CUESHEET or emphasis tag left alone (--emphasis=all converts it)\n",
          "1 converted, 1 left alone, 0 failed\n"}},
        {"the dry run shows what is left alone",
         [&](EvidenceTest& t) { put(t, "rips/loose.wav", waveOf(data)); },
         {"--dry-run", "-r", "-t", "@/out", "@/rips"}, 0, {}, {},
         "@/rips/loose.wav: left alone, no cue sheet, CUESHEET or emphasis tag says it is emphasised -> (nothing "
         "written)\n"},
        {"a FLAC file tagged PRE_EMPHASIS=0 is left alone, its tag with it",
         [&](EvidenceTest& t) { writeFlac(t.path("flat.flac"), data, {"PRE_EMPHASIS=0", "TITLE=x"}); },
         {"-t", "@/out", "@/flat.flac"}, 0, {},
         {"@/flat.flac: its PRE_EMPHASIS tag says it is not pre-emphasised; nothing written"}},
        {"a WAVE file whose id3 TXXX denies emphasis is left alone",
         [&](EvidenceTest& t) { put(t, "flat.wav", waveTagged(data, "PRE-EMPHASIS", "no")); },
         {"-t", "@/out", "@/flat.wav"}, 0, {}, {"its PRE-EMPHASIS tag says it is not pre-emphasised"}},
        {"a WAVE file whose UTF-16 id3 TXXX says PRE_EMPHASIS=0 is left alone",
         [&](EvidenceTest& t) { put(t, "flat.wav", waveTagged(data, "PRE_EMPHASIS", "0", true)); },
         {"-t", "@/out", "@/flat.wav"}, 0, {}, {"its PRE_EMPHASIS tag says it is not pre-emphasised"}},
        {"--emphasis=flagged converts a WAVE file whose id3 TXXX claims emphasis",
         [&](EvidenceTest& t) { put(t, "pre.wav", waveTagged(data, "PRE-EMPHASIS", "yes")); },
         {"--emphasis=flagged", "-t", "@/out", "@/pre.wav"}, 0, {{"pre.wav", a.whole}}, {}},
        {"-r: a sheet with no PRE beside its image leaves the image alone",
         [&](EvidenceTest& t) {
             put(t, "rips/disc.wav", waveOf(data));
             put(t, "rips/disc.cue", sheetFor("disc.wav", false));
         },
         {"-r", "-t", "@/out", "@/rips"}, 0, {},
         {"toralune: 1 source whose cue sheet, CUESHEET or emphasis tag flags no pre-emphasis left alone "
          "(--emphasis=all converts it)\n"}},
        {"-r: the files of a sheet that cannot be read are not converted apart from it, even tagged",
         [&](EvidenceTest& t) {
             put(t, "rips/disc.wav", waveTagged(data, "PRE-EMPHASIS", "yes"));
             put(t, "rips/disc.cue", "FILE \"disc.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:0\n");
         },
         {"-r", "-t", "@/out", "@/rips"}, 1, {}, {"toralune: @/rips/disc.cue: damaged cue sheet"}},
        {"-r: nor those of a sheet that names a missing file",
         [&](EvidenceTest& t) {
             put(t, "rips/t1.wav", waveTagged(data, "PRE-EMPHASIS", "yes"));
             put(t, "rips/disc.cue", "FILE \"t1.wav\" WAVE\n  TRACK 01 AUDIO\n    FLAGS PRE\n    INDEX 01 00:00:00\n"
                                     "FILE \"t2.wav\" WAVE\n  TRACK 02 AUDIO\n    FLAGS PRE\n    INDEX 01 00:00:00\n");
         },
         {"-r", "-t", "@/out", "@/rips"}, 1, {}, {"toralune: @/rips/disc.cue: FILE \"t2.wav\" is missing"}},
        {"-r: image.flac beside image.cue naming image.wav: the sheet's flagged track converted",
         [&](EvidenceTest& t) {
             writeFlac(t.path("rips/image.flac"), data, {"TITLE=x"});
             put(t, "rips/image.cue", sheetFor("image.wav", true));
         },
         {"-r", "-t", "@/out", "@/rips"}, 0,
         {{"rips/image.flac", a.track2}, {"rips/image.cue", sheetFor("image.wav", false)}},
         {"@/rips/image.cue: warning: FILE \"image.wav\" taken to be @/rips/image.flac (the same name with another "
          "extension)\n"}},
        {"a named FLAC image: the sheet beside it, naming its WAVE, decides its tracks",
         [&](EvidenceTest& t) {
             writeFlac(t.path("image.flac"), data, {"TITLE=x"});
             put(t, "image.cue", sheetFor("image.wav", true));
         },
         {"-t", "@/out", "@/image.flac"}, 0, {{"image.flac", a.track2}},
         {"@/image.cue: warning: FILE \"image.wav\" taken to be @/image.flac (the same name with another extension)\n"}},
        {"a named WAVE file whose sheet beside it flags nothing is left alone",
         [&](EvidenceTest& t) {
             put(t, "disc.wav", waveOf(data));
             put(t, "disc.cue", sheetFor("disc.wav", false));
         },
         {"-v", "@/disc.wav", "@/out/disc.wav"}, 0, {},
         {"@/disc.wav: no track @/disc.cue beside it names here is flagged for pre-emphasis; nothing written"}},
        {"a Windows path in FILE: the base name beside the sheet",
         [&](EvidenceTest& t) {
             put(t, "disc.wav", waveOf(data));
             put(t, "disc.cue", sheetFor("D:\\Music\\Album\\disc.wav", true));
         },
         {"-t", "@/out", "@/disc.cue"}, 0,
         {{"disc.wav", a.track2}, {"disc.cue", sheetFor("D:\\Music\\Album\\disc.wav", false)}},
         {"warning: FILE \"D:\\Music\\Album\\disc.wav\" taken to be @/disc.wav (its base name beside the sheet)"}},
        {"a FILE name whose case differs from the disk's",
         [&](EvidenceTest& t) {
             put(t, "rips/Disc.wav", waveOf(data));
             put(t, "rips/disc.cue", sheetFor("DISC.WAV", true));
         },
         {"-r", "-t", "@/out", "@/rips"}, 0,
         {{"rips/Disc.wav", a.track2}, {"rips/disc.cue", sheetFor("DISC.WAV", false)}},
         {"taken to be @/rips/Disc.wav (a name differing in case)"}},
        {"a Windows path relative to the sheet: its separators mapped",
         [&](EvidenceTest& t) {
             put(t, "Album/disc.wav", waveOf(data));
             put(t, "disc.cue", sheetFor("Album\\disc.wav", true));
         },
         {"-t", "@/out", "@/disc.cue"}, 0,
         {{"Album/disc.wav", a.track2}, {"disc.cue", sheetFor("Album\\disc.wav", false)}},
         {"warning: FILE \"Album\\disc.wav\" taken to be @/Album/disc.wav (its Windows separators mapped)"}},
        {"a FILE path whose directory's case differs from the disk's, Windows separators and all",
         [&](EvidenceTest& t) {
             put(t, "rips/album/Disc.wav", waveOf(data));
             put(t, "rips/disc.cue", sheetFor("ALBUM\\DISC.WAV", true));
         },
         {"-r", "-t", "@/out", "@/rips"}, 0,
         {{"rips/album/Disc.wav", a.track2}, {"rips/disc.cue", sheetFor("ALBUM\\DISC.WAV", false)}},
         {"taken to be @/rips/album/Disc.wav (a name differing in case)"}},
        {"two sheets for one image refuse their folder; the rest of the tree goes on",
         [&](EvidenceTest& t) {
             put(t, "rips/a/disc.wav", waveOf(data));
             put(t, "rips/a/disc.cue", sheetFor("disc.wav", true));
             put(t, "rips/a/disc (EAC).cue", sheetFor("disc.wav", true));
             put(t, "rips/b/disc.wav", waveOf(data));
             put(t, "rips/b/disc.cue", sheetFor("disc.wav", true));
         },
         {"-r", "-t", "@/out", "@/rips"}, 1,
         {{"rips/b/disc.wav", a.track2}, {"rips/b/disc.cue", sheetFor("disc.wav", false)}},
         {"toralune: @/rips/a/disc (EAC).cue and @/rips/a/disc.cue both name @/rips/a/disc.wav; nothing in @/rips/a "
          "written\n"}},
        {"--emphasis=all converts a FLAC file whose CUESHEET comment does not fit it",
         [&](EvidenceTest& t) {
             // Its flagged track starts past the stream's end.
             writeFlac(t.path("c.flac"), data,
                       {"CUESHEET=FILE \"c.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                        "  TRACK 02 AUDIO\n    FLAGS PRE\n    INDEX 01 00:09:00\n"});
         },
         {"--emphasis=all", "-t", "@/out", "@/c.flac"}, 0, {{"c.flac", a.whole}}, {}},
    };
    auto at = [&](std::string s) {
        for (std::size_t p; (p = s.find('@')) != std::string::npos;)
            s.replace(p, 1, dir);
        return s;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(dir);
        fs::create_directories(path("out"));
        row.setUp(*this);
        std::vector<std::string> args;
        for (const std::string& arg : row.args)
            args.push_back(at(arg));
        RunResult r = runTool(args);
        EXPECT_EQ(r.status, row.status) << r.err;
        for (const std::string& said : row.says)
            EXPECT_NE(r.err.find(at(said)), std::string::npos) << r.err;
        if (!row.shows.empty()) {
            EXPECT_NE(r.out.find(at(row.shows)), std::string::npos) << r.out;
        }
        std::vector<std::string> expected;
        for (const auto& [name, content] : row.written)
            expected.push_back(name);
        EXPECT_EQ(filesUnder(path("out")), expected);
        for (const auto& [name, content] : row.written) {
            if (!fileExists(path("out/" + name)))
                continue;
            SCOPED_TRACE(name);
            if (name.size() > 4 && name.substr(name.size() - 4) == ".cue") {
                EXPECT_EQ(readFile(path("out/" + name)), content);
            } else {
                EXPECT_BYTES_EQ(framesIn(path("out/" + name)), content);
            }
        }
    }
}

// A sheet's files go together or not at all: one that cannot be converted,
// found before any frame is written or failing on the way, leaves none of
// them, nor the sheet, in DIR. So does a flagged track that starts past the
// end of a streamed WAVE file, whose length the header does not give.
TEST_F(EvidenceTest, ASheetIsAllOrNothing) {
    const std::string data = frameBytes(noiseFrames(44100, 9000, 3));
    const std::string twoFiles = "FILE \"t1.wav\" WAVE\n  TRACK 01 AUDIO\n    FLAGS PRE\n    INDEX 01 00:00:00\n"
                                 "FILE \"t2.SECOND\" WAVE\n  TRACK 02 AUDIO\n    FLAGS PRE\n    INDEX 01 00:00:00\n";
    auto second = [&](const std::string& ext) {
        std::string s = twoFiles;
        s.replace(s.find("SECOND"), 6, ext);
        return s;
    };
    const std::string pastTheEnd = "FILE \"disc.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                   "  TRACK 02 AUDIO\n    FLAGS PRE\n    INDEX 01 00:05:00\n";
    struct Case {
        const char* what;
        std::function<void(EvidenceTest&)> setUp;
        std::string says;
        std::vector<std::string> there = {};  // under out/ before the run, and after it as they were
    };
    const std::vector<Case> cases = {
        {"its second file is mono",
         [&](EvidenceTest& t) {
             writeFile(t.path("rips/t1.wav"), waveOf(data));
             writeFile(t.path("rips/t2.wav"), riff(chunk("fmt ", fmtBody(1, 1, 44100, 88200, 2, 16)) + chunk("data", data)));
             writeFile(t.path("rips/disc.cue"), second("wav"));
         },
         "disc.cue: nothing written, as 1 of its 2 files cannot be converted\n"},
        {"its second file's FLAC stream is damaged half way",
         [&](EvidenceTest& t) {
             writeFile(t.path("rips/t1.wav"), waveOf(data));
             writeFlac(t.path("rips/t2.flac"), frameBytes(noiseFrames(4 * 44100, 9000, 4)), {});
             std::string bytes = readFile(t.path("rips/t2.flac"));
             for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 4000; ++i)
                 bytes[i] = char(0x55);
             writeFile(t.path("rips/t2.flac"), bytes);
             writeFile(t.path("rips/disc.cue"), second("flac"));
         },
         "disc.cue: not written, nor any of its files, as 1 of them failed\n"},
        {"its data file copied as it is, its audio file's FLAC stream damaged half way",
         [&](EvidenceTest& t) {
             writeFile(t.path("rips/data.bin"), std::string(2352 * 75, '\x5a'));
             writeFlac(t.path("rips/t2.flac"), frameBytes(noiseFrames(4 * 44100, 9000, 4)), {});
             std::string bytes = readFile(t.path("rips/t2.flac"));
             for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 4000; ++i)
                 bytes[i] = char(0x55);
             writeFile(t.path("rips/t2.flac"), bytes);
             writeFile(t.path("rips/disc.cue"), "FILE \"data.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
                                                 "FILE \"t2.flac\" WAVE\n  TRACK 02 AUDIO\n    FLAGS PRE\n    INDEX 01 00:00:00\n");
         },
         "disc.cue: not written, nor any of its files, as 1 of them failed\n"},
        {"its second file's destination is there already (no -f)",
         [&](EvidenceTest& t) {
             writeFile(t.path("rips/t1.wav"), waveOf(data));
             writeFile(t.path("rips/t2.wav"), waveOf(data));
             writeFile(t.path("rips/disc.cue"), second("wav"));
             fs::create_directories(t.path("out/rips"));
             writeFile(t.path("out/rips/t2.wav"), "precious");
         },
         "disc.cue: nothing written, as 1 of its 2 files cannot be converted\n", {"rips/t2.wav"}},
        {"its flagged track starts past the end of a streamed WAVE file (size 0xFFFFFFFF)",
         [&](EvidenceTest& t) {
             writeFile(t.path("rips/disc.wav"), streamedWave(data, 0xFFFFFFFFu));
             writeFile(t.path("rips/disc.cue"), pastTheEnd);
         },
         "disc.wav: damaged cue sheet (track 2 starts past the end of the file)\n"},
        {"its flagged track starts past the end of a streamed WAVE file (size 0)",
         [&](EvidenceTest& t) {
             writeFile(t.path("rips/disc.wav"), streamedWave(data, 0));
             writeFile(t.path("rips/disc.cue"), pastTheEnd);
         },
         "disc.wav: damaged cue sheet (track 2 starts past the end of the file)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::create_directories(path("rips"));
        fs::create_directories(path("out"));
        c.setUp(*this);
        RunResult r = runTool({"-r", "-t", path("out"), path("rips")});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(filesUnder(path("out")), c.there) << r.err;
        for (const std::string& name : c.there)
            EXPECT_EQ(readFile(path("out/" + name)), "precious");
    }
}

} // namespace
