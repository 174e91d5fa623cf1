// What lands in DIR, and what is said, when a run goes wrong part way: a cue
// sheet and its files go into place together or not at all, a source cut
// short while read is a failed read, and the smaller faults around them (a
// sheet naming a pipe, a name holding a newline, a FLAC stream longer than
// its STREAMINFO, header sizes that would wrap in a new word).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "wave_fixture.h"

namespace {

using namespace fixture;
namespace fs = std::filesystem;

class CommitSet : public TempDirTest {};

// The entries directly in a directory, hidden ones included: a file's bytes,
// "/" for a directory.
std::map<std::string, std::string> entries(const std::string& dir) {
    std::map<std::string, std::string> found;
    for (const fs::directory_entry& e : fs::directory_iterator(dir))
        found[e.path().filename().string()] = e.is_directory() ? "/" : readFile(e.path().string());
    return found;
}

// The shim stands first in the binary's library list; an ASan runtime must
// be told not to mind.
void addShim(RunSetup& setup, const std::string& setting) {
    setup.environment.push_back(setting);
    setup.environment.push_back(std::string("LD_PRELOAD=") + TORALUNE_IO_SHIM);
    const char* asan = std::getenv("ASAN_OPTIONS");
    setup.environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                                "verify_asan_link_order=0");
}

std::string sheetFor(const std::string& file, const std::string& before = "") {
    return before + "FILE \"" + file + "\" WAVE\n  TRACK 01 AUDIO\n    FLAGS PRE\n    INDEX 01 00:00:00\n";
}

std::string le64(std::uint64_t v) {
    return le32(std::uint32_t(v)) + le32(std::uint32_t(v >> 32));
}

// RF64 with its sizes in ds64 (the 32-bit fields at 0xFFFFFFFF), holding
// `frames` whatever the sizes say.
std::string rf64(std::uint64_t riffSize, std::uint64_t dataSize, const std::string& frames) {
    const std::string ds64 = le64(riffSize) + le64(dataSize) + le64(0) + le32(0);
    return "RF64" + le32(0xFFFFFFFFu) + "WAVE" + chunk("ds64", ds64) + chunk("fmt ", fmtBody()) + "data" +
           le32(0xFFFFFFFFu) + frames;
}

struct Invocation {
    std::vector<std::string> args;
    RunSetup setup;
};

struct Case {
    const char* what;
    // Makes the files under the directory given; returns how to run.
    std::function<Invocation(const std::string&)> arrange;
    std::function<void(const std::string&, const RunResult&)> check;
};

TEST_F(CommitSet, WhatLandsWhenARunGoesWrongPartWay) {
    const std::string frames = frameBytes(noiseFrames(2000, 9000));
    const std::string wave = canonicalWave(framesOf(frames));
    const std::string mono = riff(chunk("fmt ", fmtBody(1, 1, 44100, 88200, 2, 16)) + chunk("data", frames));
    // A sheet longer than its file, so that a size limit between the two
    // lets the file be written and refuses the sheet.
    const std::string longSheet = sheetFor("disc.wav", "REM COMMENT \"" + std::string(40000, 'x') + "\"\n");
    // Cut to half its frames after it was opened whole: the size it had then
    // is what the shim's fstat reports.
    const std::string cut = wave.substr(0, 44 + frames.size() / 2);
    const std::string oldAudio = "old audio", oldSheet = "old sheet";
    auto oldSet = [&](const std::string& out) {
        fs::create_directory(out);
        writeFile(out + "/disc.wav", oldAudio);
        writeFile(out + "/disc.cue", oldSheet);
    };

    const Case cases[] = {
        {"the sheet's write refused past a file size limit: the old set stays, no temporary left",
         [&](const std::string& d) {
             writeFile(d + "/disc.wav", wave);
             writeFile(d + "/disc.cue", longSheet);
             oldSet(d + "/out");
             Invocation run{{"-f", "-t", d + "/out", d + "/disc.cue"}, {}};
             run.setup.fileSizeLimit = 20000;
             run.setup.ignoreFileSizeSignal = true;
             return run;
         },
         [&](const std::string& d, const RunResult& r) {
             EXPECT_EQ(r.status, 1);
             EXPECT_EQ(r.err, "toralune: " + d + "/out/disc.cue: can't write: File too large\n");
             EXPECT_EQ(entries(d + "/out"), (std::map<std::string, std::string>{{"disc.cue", oldSheet},
                                                                                  {"disc.wav", oldAudio}}));
         }},
        {"the sheet's rename refused (a directory in its place): the file renamed before it is taken back",
         [&](const std::string& d) {
             writeFile(d + "/disc.wav", wave);
             writeFile(d + "/disc.cue", sheetFor("disc.wav"));
             fs::create_directories(d + "/out/disc.cue");
             writeFile(d + "/out/disc.wav", oldAudio);
             return Invocation{{"-f", "-t", d + "/out", d + "/disc.cue"}, {}};
         },
         [&](const std::string& d, const RunResult& r) {
             EXPECT_EQ(r.status, 1);
             EXPECT_EQ(r.err, "toralune: " + d + "/out/disc.cue: can't write: Is a directory\n");
             EXPECT_EQ(entries(d + "/out"), (std::map<std::string, std::string>{{"disc.cue", "/"},
                                                                                  {"disc.wav", oldAudio}}));
         }},
        {"the new set replaces the old one whole, and no kept original is left behind",
         [&](const std::string& d) {
             writeFile(d + "/disc.wav", wave);
             writeFile(d + "/disc.cue", sheetFor("disc.wav"));
             oldSet(d + "/out");
             return Invocation{{"-f", "-t", d + "/out", d + "/disc.cue"}, {}};
         },
         [&](const std::string& d, const RunResult& r) {
             EXPECT_EQ(r.status, 0) << r.err;
             std::map<std::string, std::string> found = entries(d + "/out");
             EXPECT_EQ(found.size(), 2u);
             EXPECT_EQ(found["disc.cue"], "FILE \"disc.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n");
             EXPECT_BYTES_EQ(found["disc.wav"], canonicalWave(framesOf(precisePass(frames, 44100, 1.0).frames)));
         }},
        {"no RENAME_EXCHANGE (the old files kept through hard links): the new set replaces the old one whole, no kept original left",
         [&](const std::string& d) {
             writeFile(d + "/disc.wav", wave);
             writeFile(d + "/disc.cue", sheetFor("disc.wav"));
             oldSet(d + "/out");
             Invocation run{{"-f", "-t", d + "/out", d + "/disc.cue"}, {}};
             addShim(run.setup, "TORALUNE_SHIM_NO_EXCHANGE=1");
             return run;
         },
         [&](const std::string& d, const RunResult& r) {
             EXPECT_EQ(r.status, 0) << r.err;
             std::map<std::string, std::string> found = entries(d + "/out");
             EXPECT_EQ(found.size(), 2u);
             EXPECT_EQ(found["disc.cue"], "FILE \"disc.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n");
             EXPECT_BYTES_EQ(found["disc.wav"], canonicalWave(framesOf(precisePass(frames, 44100, 1.0).frames)));
         }},
        {"no RENAME_EXCHANGE (the old files kept through hard links): the sheet's rename refused (a directory in its place), the file renamed before it taken back",
         [&](const std::string& d) {
             writeFile(d + "/disc.wav", wave);
             writeFile(d + "/disc.cue", sheetFor("disc.wav"));
             fs::create_directories(d + "/out/disc.cue");
             writeFile(d + "/out/disc.wav", oldAudio);
             Invocation run{{"-f", "-t", d + "/out", d + "/disc.cue"}, {}};
             addShim(run.setup, "TORALUNE_SHIM_NO_EXCHANGE=1");
             return run;
         },
         [&](const std::string& d, const RunResult& r) {
             EXPECT_EQ(r.status, 1);
             EXPECT_EQ(r.err, "toralune: " + d + "/out/disc.cue: can't write: Is a directory\n");
             EXPECT_EQ(entries(d + "/out"), (std::map<std::string, std::string>{{"disc.cue", "/"},
                                                                                  {"disc.wav", oldAudio}}));
         }},
        {"no RENAME_EXCHANGE and no hard links (the old files renamed aside): the new set replaces the old one whole, no kept original left",
         [&](const std::string& d) {
             writeFile(d + "/disc.wav", wave);
             writeFile(d + "/disc.cue", sheetFor("disc.wav"));
             oldSet(d + "/out");
             Invocation run{{"-f", "-t", d + "/out", d + "/disc.cue"}, {}};
             addShim(run.setup, "TORALUNE_SHIM_NO_LINK=1");
             run.setup.environment.push_back("TORALUNE_SHIM_NO_EXCHANGE=1");
             return run;
         },
         [&](const std::string& d, const RunResult& r) {
             EXPECT_EQ(r.status, 0) << r.err;
             std::map<std::string, std::string> found = entries(d + "/out");
             EXPECT_EQ(found.size(), 2u);
             EXPECT_EQ(found["disc.cue"], "FILE \"disc.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n");
             EXPECT_BYTES_EQ(found["disc.wav"], canonicalWave(framesOf(precisePass(frames, 44100, 1.0).frames)));
         }},
        {"no RENAME_EXCHANGE and no hard links (the old files renamed aside): the sheet's rename refused (a directory in its place), the file renamed before it taken back",
         [&](const std::string& d) {
             writeFile(d + "/disc.wav", wave);
             writeFile(d + "/disc.cue", sheetFor("disc.wav"));
             fs::create_directories(d + "/out/disc.cue");
             writeFile(d + "/out/disc.wav", oldAudio);
             Invocation run{{"-f", "-t", d + "/out", d + "/disc.cue"}, {}};
             addShim(run.setup, "TORALUNE_SHIM_NO_LINK=1");
             run.setup.environment.push_back("TORALUNE_SHIM_NO_EXCHANGE=1");
             return run;
         },
         [&](const std::string& d, const RunResult& r) {
             EXPECT_EQ(r.status, 1);
             EXPECT_EQ(r.err, "toralune: " + d + "/out/disc.cue: can't write: Is a directory\n");
             EXPECT_EQ(entries(d + "/out"), (std::map<std::string, std::string>{{"disc.cue", "/"},
                                                                                  {"disc.wav", oldAudio}}));
         }},
        {"no flags to renameat2 (no swap, no rename without replace): a new set lands without -f, and a file alone too",
         [&](const std::string& d) {
             writeFile(d + "/disc.wav", wave);
             writeFile(d + "/disc.cue", sheetFor("disc.wav"));
             writeFile(d + "/one.wav", wave);
             fs::create_directory(d + "/out");
             Invocation run{{"--emphasis=all", "-t", d + "/out", d + "/disc.cue", d + "/one.wav"}, {}};
             addShim(run.setup, "TORALUNE_SHIM_NO_RENAME_FLAGS=1");
             return run;
         },
         [&](const std::string& d, const RunResult& r) {
             EXPECT_EQ(r.status, 0) << r.err;
             const std::string converted = canonicalWave(framesOf(precisePass(frames, 44100, 1.0).frames));
             std::map<std::string, std::string> found = entries(d + "/out");
             EXPECT_EQ(found.size(), 3u);
             EXPECT_EQ(found["disc.cue"], "FILE \"disc.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n");
             EXPECT_BYTES_EQ(found["disc.wav"], converted);
             EXPECT_BYTES_EQ(found["one.wav"], converted);
         }},
        {"no flags to renameat2 and no hard links: a new set lands without -f, and a file alone too",
         [&](const std::string& d) {
             writeFile(d + "/disc.wav", wave);
             writeFile(d + "/disc.cue", sheetFor("disc.wav"));
             writeFile(d + "/one.wav", wave);
             fs::create_directory(d + "/out");
             Invocation run{{"--emphasis=all", "-t", d + "/out", d + "/disc.cue", d + "/one.wav"}, {}};
             addShim(run.setup, "TORALUNE_SHIM_NO_RENAME_FLAGS=1");
             run.setup.environment.push_back("TORALUNE_SHIM_NO_LINK=1");
             return run;
         },
         [&](const std::string& d, const RunResult& r) {
             EXPECT_EQ(r.status, 0) << r.err;
             const std::string converted = canonicalWave(framesOf(precisePass(frames, 44100, 1.0).frames));
             std::map<std::string, std::string> found = entries(d + "/out");
             EXPECT_EQ(found.size(), 3u);
             EXPECT_EQ(found["disc.cue"], "FILE \"disc.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n");
             EXPECT_BYTES_EQ(found["disc.wav"], converted);
             EXPECT_BYTES_EQ(found["one.wav"], converted);
         }},
        {"one file of a two-file sheet refused: neither is written (nor reported so), the old one stays",
         [&](const std::string& d) {
             writeFile(d + "/01.wav", wave);
             writeFile(d + "/02.wav", mono);
             writeFile(d + "/disc.cue", sheetFor("01.wav") +
                                            "FILE \"02.wav\" WAVE\n  TRACK 02 AUDIO\n    FLAGS PRE\n    INDEX 01 00:00:00\n");
             fs::create_directory(d + "/out");
             writeFile(d + "/out/01.wav", oldAudio);
             return Invocation{{"-v", "-f", "-t", d + "/out", d + "/disc.cue"}, {}};
         },
         [&](const std::string& d, const RunResult& r) {
             EXPECT_EQ(r.status, 1);
             EXPECT_NE(r.err.find("toralune: " + d + "/02.wav: mono 16-bit PCM is not supported"), std::string::npos)
                 << r.err;
             EXPECT_NE(r.err.find("toralune: " + d + "/disc.cue: nothing written, as 1 of its 2 files cannot be converted\n"),
                       std::string::npos)
                 << r.err;
             EXPECT_EQ(r.out, "") << "-v reports no file as written";
             EXPECT_EQ(entries(d + "/out"), (std::map<std::string, std::string>{{"01.wav", oldAudio}}));
         }},
        {"a sheet's file ending before the size it had when opened (cut short while read): a failed read,\n"
         " and none of its set written",
         [&](const std::string& d) {
             writeFile(d + "/disc.wav", cut);
             // A flat track first, so that the file takes the track path.
             writeFile(d + "/disc.cue", "FILE \"disc.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                        "  TRACK 02 AUDIO\n    FLAGS PRE\n    INDEX 01 00:00:01\n");
             fs::create_directory(d + "/out");
             Invocation run{{"-t", d + "/out", d + "/disc.cue"}, {}};
             addShim(run.setup, "TORALUNE_SHIM_STAT_SIZE=" + std::to_string(wave.size()));
             return run;
         },
         [&](const std::string& d, const RunResult& r) {
             EXPECT_EQ(r.status, 1);
             EXPECT_NE(r.err.find("toralune: " + d + "/disc.wav: can't read: Input/output error\n"), std::string::npos)
                 << r.err;
             EXPECT_TRUE(fs::is_empty(d + "/out"));
         }},
        {"... and so copied as it is (--emphasis=none)",
         [&](const std::string& d) {
             writeFile(d + "/disc.wav", cut);
             writeFile(d + "/disc.cue", sheetFor("disc.wav"));
             fs::create_directory(d + "/out");
             Invocation run{{"--emphasis=none", "-t", d + "/out", d + "/disc.cue"}, {}};
             addShim(run.setup, "TORALUNE_SHIM_STAT_SIZE=" + std::to_string(wave.size()));
             return run;
         },
         [&](const std::string& d, const RunResult& r) {
             EXPECT_EQ(r.status, 1);
             EXPECT_NE(r.err.find("toralune: " + d + "/disc.wav: can't read: Input/output error\n"), std::string::npos)
                 << r.err;
             EXPECT_TRUE(fs::is_empty(d + "/out"));
         }},
        {"... and a file converted whole (no sheet), at its own word and into 24 bits: a failed read too",
         [&](const std::string& d) {
             writeFile(d + "/cut.wav", cut);
             fs::create_directory(d + "/out");
             Invocation run{{"--emphasis=all", "-t", d + "/out", d + "/cut.wav"}, {}};
             addShim(run.setup, "TORALUNE_SHIM_STAT_SIZE=" + std::to_string(wave.size()));
             return run;
         },
         [&](const std::string& d, const RunResult& r) {
             EXPECT_EQ(r.status, 1);
             EXPECT_EQ(r.err, "toralune: " + d + "/cut.wav: can't read: Input/output error\n");
             EXPECT_TRUE(fs::is_empty(d + "/out"));
             RunSetup shim;
             addShim(shim, "TORALUNE_SHIM_STAT_SIZE=" + std::to_string(wave.size()));
             RunResult wide = runTool({"--emphasis=all", "--bits=24", "-t", d + "/out", d + "/cut.wav"}, shim);
             EXPECT_EQ(wide.status, 1);
             EXPECT_EQ(wide.err, "toralune: " + d + "/cut.wav: can't read: Input/output error\n");
             EXPECT_TRUE(fs::is_empty(d + "/out"));
         }},
        {"a sheet naming a pipe with no writer: refused at once, not waited on",
         [&](const std::string& d) {
             EXPECT_EQ(mkfifo((d + "/disc.wav").c_str(), 0600), 0);
             writeFile(d + "/disc.cue", sheetFor("disc.wav"));
             fs::create_directory(d + "/out");
             return Invocation{{"-t", d + "/out", d + "/disc.cue"}, {}};
         },
         [&](const std::string& d, const RunResult& r) {
             EXPECT_EQ(r.status, 1) << "1014: it waited for a writer";
             EXPECT_EQ(r.err, "toralune: " + d + "/disc.cue: FILE \"disc.wav\" is not a regular file\n");
             EXPECT_TRUE(fs::is_empty(d + "/out"));
         }},
        {"a newline in a refused file's name: one message line",
         [&](const std::string& d) {
             writeFile(d + "/a\nb.wav", mono);
             fs::create_directory(d + "/out");
             return Invocation{{"-t", d + "/out", d + "/a\nb.wav"}, {}};
         },
         [&](const std::string& d, const RunResult& r) {
             EXPECT_EQ(r.status, 1);
             EXPECT_EQ(r.err, "toralune: " + d +
                                  "/a\\nb.wav: mono 16-bit PCM is not supported (16- or 24-bit integer PCM, 2 channels)\n");
         }},
        {"a newline and a tab in a refused sheet's name: one message line",
         [&](const std::string& d) {
             writeFile(d + "/x\ny\t.cue", sheetFor("gone.wav"));
             fs::create_directory(d + "/out");
             return Invocation{{"-t", d + "/out", d + "/x\ny\t.cue"}, {}};
         },
         [&](const std::string& d, const RunResult& r) {
             EXPECT_EQ(r.status, 1);
             EXPECT_EQ(r.err, "toralune: " + d + "/x\\ny\\t.cue: FILE \"gone.wav\" is missing (" + d +
                                  "/gone.wav: No such file or directory)\n");
         }},
        {"a FLAC stream longer than its STREAMINFO says: converted whole, without a word",
         [&](const std::string& d) {
             writeFile(d + "/src.wav", wave);
             RunResult made = runTool({"--emphasis=none", d + "/src.wav", d + "/long.flac"});
             EXPECT_EQ(made.status, 0) << made.err;
             // STREAMINFO's total samples: the low 36 bits of the 8 bytes at
             // 18 (after "fLaC", the block header and the sizes).
             std::string flac = readFile(d + "/long.flac");
             std::uint64_t word = 0;
             for (int i = 0; i < 8; ++i)
                 word = word << 8 | std::uint8_t(flac[std::size_t(18 + i)]);
             EXPECT_EQ(word & 0xFFFFFFFFFull, 2000u);
             word = (word & ~0xFFFFFFFFFull) | 500u;
             for (int i = 7; i >= 0; --i, word >>= 8)
                 flac[std::size_t(18 + i)] = char(word & 0xFF);
             writeFile(d + "/long.flac", flac);
             return Invocation{{"-f", d + "/long.flac", d + "/out.wav"}, {}};
         },
         [&](const std::string& d, const RunResult& r) {
             EXPECT_EQ(r.status, 0) << r.err;
             EXPECT_EQ(r.err, "");
             EXPECT_BYTES_EQ(readFile(d + "/out.wav"), canonicalWave(framesOf(precisePass(frames, 44100, 1.0).frames)));
         }},
        {"RF64 whose ds64 data size at 24 bits passes 64 bits: refused, nothing written",
         [&](const std::string& d) {
             writeFile(d + "/huge.wav", rf64(0xF000000000000100ull, 0xF000000000000000ull, frames));
             return Invocation{{"--bits=24", d + "/huge.wav", d + "/out.wav"}, {}};
         },
         [&](const std::string& d, const RunResult& r) {
             EXPECT_EQ(r.status, 1);
             EXPECT_EQ(r.err, "toralune: " + d + "/huge.wav: its data size at 24 bits does not fit its header\n");
             EXPECT_FALSE(fs::exists(d + "/out.wav"));
         }},
        {"RF64 whose ds64 sizes at 24 bits still fit: the sizes grown by half, not wrapped",
         [&](const std::string& d) {
             writeFile(d + "/huge.wav", rf64(0x7000000000000100ull, 0x7000000000000000ull, frames));
             return Invocation{{"--bits=24", d + "/huge.wav", d + "/out.wav"}, {}};
         },
         [&](const std::string& d, const RunResult& r) {
             EXPECT_EQ(r.status, 0) << r.err;
             EXPECT_EQ(readFile(d + "/out.wav").substr(20, 16), le64(0xA800000000000100ull) + le64(0xA800000000000000ull));
         }},
        {"WAVE declaring 3 GiB of 16-bit frames: 4.5 GiB at 24 bits passes its 32-bit sizes, refused",
         [&](const std::string& d) {
             writeFile(d + "/big.wav", "RIFF" + le32(0xC0000024u) + "WAVE" + chunk("fmt ", fmtBody()) + "data" +
                                           le32(0xC0000000u) + frames);
             return Invocation{{"--bits=24", d + "/big.wav", d + "/out.wav"}, {}};
         },
         [&](const std::string& d, const RunResult& r) {
             EXPECT_EQ(r.status, 1);
             EXPECT_EQ(r.err, "toralune: " + d + "/big.wav: its data size at 24 bits does not fit its header\n");
             EXPECT_FALSE(fs::exists(d + "/out.wav"));
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string d = path("case" + std::to_string(n++));
        fs::create_directory(d);
        Invocation run = c.arrange(d);
        // A run that hangs (on a pipe's open) fails its row.
        run.setup.timeoutSeconds = 60;
        RunResult r = runTool(run.args, run.setup);
        c.check(d, r);
    }
}

} // namespace
