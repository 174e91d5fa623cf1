// Every WAVE that real writers produce, end to end through the binary:
// WAVE_FORMAT_EXTENSIBLE (both forms), RF64, 24-bit; output words that
// rewrite exactly the fields they change; and dither that is reproducible and
// triangular.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "format/container.h"
#include "wave_fixture.h"

#ifdef TORALUNE_HAVE_SNDFILE
#include <sndfile.h>
#endif

namespace {

using namespace fixture;

// Runs the tool on WAVE files with extensible, RF64, 24-bit and streamed headers and compares its
// output with bytes built by the fixture's model of the filter. Where the header is not laid out
// by hand, layoutOf asks the container stage for the start of the frames; precisePass or modelPass
// then converts just those bytes, and the test joins them to the header and tail it expects. Runs
// with -f turn dither off for these exact comparisons, and dither itself is judged on silence by
// its statistics. Cases in a loop share in.wav and out.wav, so each must write its input before it
// runs the tool.
class Formats : public TempDirTest {};

const std::string PCM_GUID = std::string("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16);
const std::string FLOAT_GUID = std::string("\x03\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16);

// A 40-byte WAVE_FORMAT_EXTENSIBLE record.
std::string extensibleBody(int bits, int validBits, std::int32_t rate, const std::string& guid = PCM_GUID) {
    int align = 2 * bits / 8;
    // The 22 counts what follows it: 2 bytes of valid bits, 4 of channel mask and 16 of GUID. With
    // the 16 basic bytes and the 2 of the count itself that makes 40. Mask 3 is front left plus
    // front right, matching the two channels.
    return fmtBody(0xFFFE, 2, rate, rate * align, align, bits) + le16(22) + le16(validBits) + le32(3) + guid;
}

std::string le64(std::uint64_t v) {
    // Low half first, as RIFF numbers are little-endian; the cast drops the high half from the
    // first word.
    return le32(std::uint32_t(v)) + le32(std::uint32_t(v >> 32));
}

// Where a file's frames are, as the tool's own container stage finds them.
SampleData layoutOf(const std::string& path) {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    std::FILE* sink = std::fopen("/dev/null", "wb");
    RunFiles files{in, sink, 0};
    SampleData data{};
    EXPECT_EQ(readContainer(files, data, NEW_FORM_RULES).fault, Fault::none) << path;
    std::fclose(sink);
    std::fclose(in);
    return data;
}

bool have(const char* program) {
    // The shell's command -v exits with 0 only if it can resolve the name, and its output is
    // discarded to keep the test log readable.
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Files as ffmpeg, sox and libsndfile write them: converted with their
// container kept byte for byte, the frames the plain loop's, and the result
// read back alike by libsndfile.
TEST_F(Formats, FilesFromRealWritersAreConvertedWithTheirContainerKept) {
    writeFile(path("base96.wav"), canonicalWave(noiseFrames(40000, 12000, 5), 96000));
    writeFile(path("base44.wav"), canonicalWave(noiseFrames(40000, 12000, 6), 44100));
    struct Case {
        const char* name;
        const char* program;  // what must be installed
        std::string command;  // writes in.wav
    };
    // The commands go through a shell, so the paths are quoted to survive spaces in the temporary
    // directory's name.
    const std::string q = "\"";
    const Case cases[] = {
        {"EXTENSIBLE at 96 kHz from ffmpeg", "ffmpeg",
         "ffmpeg -loglevel error -y -i " + q + path("base96.wav") + q + " -c:a pcm_s16le " + q + path("in.wav") + q},
        {"RF64 from ffmpeg", "ffmpeg",
         "ffmpeg -loglevel error -y -i " + q + path("base44.wav") + q + " -c:a pcm_s16le -rf64 always " + q +
             path("in.wav") + q},
        {"24-bit from sox", "sox", "sox " + q + path("base44.wav") + q + " -b 24 " + q + path("in.wav") + q},
        {"24-bit RF64 from ffmpeg", "ffmpeg",
         "ffmpeg -loglevel error -y -i " + q + path("base96.wav") + q + " -c:a pcm_s24le -rf64 always " + q +
             path("in.wav") + q},
#ifdef TORALUNE_HAVE_SNDFILE
        {"WAVEX from libsndfile", "", ""},
#endif
    };
    // Counts the cases whose writer was present, so that a machine with none of them reports a
    // skip and not an empty pass.
    int ran = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty command marks the case written in this process through libsndfile, not by an
        // external program.
        if (c.command.empty()) {
#ifdef TORALUNE_HAVE_SNDFILE
            SF_INFO info{};
            info.samplerate = 48000;
            info.channels = 2;
            info.format = SF_FORMAT_WAVEX | SF_FORMAT_PCM_16;
            SNDFILE* f = sf_open(path("in.wav").c_str(), SFM_WRITE, &info);
            ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
            std::vector<Frame> frames = noiseFrames(30000, 15000, 9);
            std::vector<short> samples;
            for (const Frame& fr : frames) {
                samples.push_back(fr.first);
                samples.push_back(fr.second);
            }
            sf_writef_short(f, samples.data(), sf_count_t(frames.size()));
            sf_close(f);
#endif
        } else if (!have(c.program)) {
            std::printf("skipped \"%s\": %s is not installed\n", c.name, c.program);
            continue;
        } else {
            ASSERT_EQ(std::system(c.command.c_str()), 0);
        }
        ++ran;
        SampleData layout = layoutOf(path("in.wav"));
        const int bytes = sampleBytes(layout);
        std::string source = readFile(path("in.wav"));
        std::size_t start = std::size_t(layout.dataStart);
        std::size_t available = source.size() - start;
        // The frames end at the declared limit or at the end of the file, whichever comes first,
        // rounded down to whole stereo frames. With 3-byte samples a frame is 6 bytes, so 20 bytes
        // would count as 18 and the last 2 would belong to the tail that is copied unchanged.
        std::size_t frameBytesDone =
            std::size_t(std::min<long long>(layout.frameLimit, (long long)available)) / (2 * bytes) * (2 * bytes);
        RunResult r = runTool({"-f", "--dither=none", path("in.wav"), path("out.wav")});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string out = readFile(path("out.wav"));
        // Input and output words have the same width here, and rounding to nearest matches the run
        // without dither, so the comparison can be exact.
        ModelResult m = precisePass(source.substr(start, frameBytesDone), layout.format.sampleRate, 1.0,
                                    sampleWord(bytes, bytes, Rounding::nearest));
        EXPECT_BYTES_EQ(out, source.substr(0, start) + m.frames + source.substr(start + frameBytesDone));
#ifdef TORALUNE_HAVE_SNDFILE
        SF_INFO in{}, got{};
        SNDFILE* a = sf_open(path("in.wav").c_str(), SFM_READ, &in);
        SNDFILE* b = sf_open(path("out.wav").c_str(), SFM_READ, &got);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(got.format, in.format);
        EXPECT_EQ(got.samplerate, in.samplerate);
        EXPECT_EQ(got.frames, in.frames);
        std::vector<int> samples(2 * std::size_t(got.frames));
        EXPECT_EQ(sf_readf_int(b, samples.data(), got.frames), got.frames);
        sf_close(a);
        sf_close(b);
        // libsndfile gives every sample left-aligned in 32 bits.
        const auto* frames = reinterpret_cast<const std::uint8_t*>(m.frames.data());
        // The step is odd, so the samples checked alternate between channels: 997 is frame 498,
        // channel 1, and 1994 is frame 997, channel 0. The shift brings libsndfile's value back to
        // the file's width, by 16 bits for 16-bit samples and by 8 for 24-bit ones.
        for (std::size_t i = 0; i < samples.size(); i += 997)
            ASSERT_EQ(samples[i] >> (32 - 8 * bytes), int(inputSample(frames, std::ptrdiff_t(i / 2), int(i % 2), bytes)))
                << "sample " << i;
#endif
    }
    if (ran == 0)
        GTEST_SKIP() << "no writer installed (ffmpeg, sox, libsndfile): real files not checked";
}

TEST_F(Formats, ClassicFormTakesExtensibleSixteenBitPcmAndStillRefusesTheRest) {
    std::string frames = frameBytes(noiseFrames(3000, 9000));
    std::string list = chunk("LIST", "INFOISFT" + le32(4) + "rip!");
    std::string source = riff(chunk("fmt ", extensibleBody(16, 16, 44100)) + chunk("data", frames) + list);
    writeFile(path("in.wav"), source);
    RunResult r = runTool({path("in.wav"), path("out.wav")});
    ASSERT_EQ(r.status, 0) << r.out;
    // The type reads -2 because the tag 0xFFFE is printed as a signed 16-bit number.
    EXPECT_NE(r.out.find("gain:1.0, type: -2, 2 ch, 44100 S/sec, 176400 byte/sec, 4 byte/sample, 16 bps\n"),
              std::string::npos);
    // The frames start at 68: 12 bytes of RIFF header, 8 + 40 of fmt chunk and 8 of data chunk
    // header.
    EXPECT_BYTES_EQ(readFile(path("out.wav")), source.substr(0, 68) + modelPass(frames, 44100, 1.0).frames + list);

    struct Case {
        const char* name;
        std::string body;
    };
    // Each record differs from the accepted one in its sub-format, its width or its valid bits.
    // The frames stay the same 16-bit bytes throughout, as the refusal must come from the record
    // alone.
    const Case refused[] = {
        {"float sub-format", extensibleBody(32, 32, 44100, FLOAT_GUID)},
        {"20 valid bits of 24", extensibleBody(24, 20, 44100)},
        {"24-bit PCM", extensibleBody(24, 24, 44100)},
        {"12 valid bits of 16", extensibleBody(16, 12, 44100)},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        writeFile(path("in.wav"), riff(chunk("fmt ", c.body) + chunk("data", frames)));
        RunResult rr = runTool({path("in.wav"), path("out.wav")});
        EXPECT_EQ(rr.status, 1);
        // The message is 23 characters with its newline, so this compares the end of the output
        // and ignores the lines before it.
        EXPECT_EQ(rr.out.substr(rr.out.size() - 23), "not PCM format coding.\n");
    }
    // RF64 stays the classic form's "not RIFF".
    std::string rf64 = "RF64" + le32(0xFFFFFFFFu) + "WAVE" + chunk("ds64", le64(4 + 36 + 8 + frames.size()) +
                                                                            le64(frames.size()) + le64(3000) + le32(0)) +
                       chunk("fmt ", fmtBody()) + "data" + le32(0xFFFFFFFFu) + frames;
    writeFile(path("in.wav"), rf64);
    RunResult classic = runTool({path("in.wav"), path("out.wav")});
    // The tag is the four letters read as a little-endian number: R, F, 6, 4 are 52, 46, 36, 34 in
    // hex, giving 34364652.
    EXPECT_EQ(classic.out, BANNER + "gain:1.0, tag 34364652 is not RIFF.\n");
    EXPECT_EQ(classic.status, 1);
}

// 16 to 24 bits and back: the format record's byte rate, block align and
// bits (and valid bits), the data size, the RIFF size and the ds64 sizes
// change; every other byte stays.
TEST_F(Formats, ChangingTheWordRewritesOnlyTheFieldsThatChange) {
    const std::string list = chunk("LIST", "INFOISFT" + le32(6) + "tagger");
    const std::string junk = chunk("junk", "odd", true);
    std::string frames16 = frameBytes(noiseFrames(5000, 20000, 3));
    std::string frames24;
    // Widens each 16-bit sample to 24 bits by putting a new byte in front, which is the lowest one
    // in little-endian order. It varies with the position, so the 24-bit input has low bits that
    // the conversion must really round.
    for (std::size_t i = 0; i < frames16.size(); i += 2)
        frames24 += std::string(1, char(i * 7)) + frames16.substr(i, 2);
    struct Case {
        const char* name;
        std::string source, expected;  // expected: the header with the new fields, %FRAMES% for the frames
        int inBytes, outBits;
    };
    auto plainRiff = [&](int bits, std::uint32_t dataSize, std::uint32_t riffSize, const std::string& frames) {
        int align = 2 * bits / 8;
        return "RIFF" + le32(riffSize) + "WAVE" + junk + chunk("fmt ", fmtBody(1, 2, 44100, 44100 * align, align, bits)) +
               "data" + le32(dataSize) + frames + list;
    };
    auto rf64 = [&](int bits, std::uint64_t riffSize, std::uint64_t dataSize, const std::string& frames) {
        return "RF64" + le32(0xFFFFFFFFu) + "WAVE" + chunk("ds64", le64(riffSize) + le64(dataSize) + le64(5000) + le32(0)) +
               chunk("fmt ", extensibleBody(bits, bits, 44100)) + "data" + le32(0xFFFFFFFFu) + frames + list;
    };
    // The RIFF size without the frames: 4 for WAVE, the junk chunk, 8 + 16 for fmt, 8 for the data
    // header, and the LIST.
    const std::uint32_t extra = 4 + std::uint32_t(junk.size()) + 24 + 8 + std::uint32_t(list.size());
    // The 5000 frames take 20000 bytes at 16 bits and 30000 at 24. In the RF64 case the 1000 is
    // more than the headers and LIST really occupy, so the case passes only if the stored size is
    // moved by the 10000 bytes of growth and not computed afresh. An empty expected string selects
    // the streamed branch below.
    const Case cases[] = {
        {"16 to 24, RIFF", plainRiff(16, 20000, extra + 20000, frames16), plainRiff(24, 30000, extra + 30000, "%FRAMES%"), 2, 24},
        {"24 to 16, RIFF", plainRiff(24, 30000, extra + 30000, frames24), plainRiff(16, 20000, extra + 20000, "%FRAMES%"), 3, 16},
        {"16 to 24, streamed sizes stay", plainRiff(16, 0, 0, frames16 + list.substr(0, 0)), plainRiff(16, 0, 0, "").substr(0, 0), 2, 24},
        {"16 to 24, RF64", rf64(16, 1000 + 20000, 20000, frames16), rf64(24, 1000 + 30000, 30000, "%FRAMES%"), 2, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path("in.wav"), c.source);
        RunResult r = runTool({"-f", "--dither=none", "--bits=" + std::to_string(c.outBits), path("in.wav"), path("out.wav")});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string out = readFile(path("out.wav"));
        SampleData layout = layoutOf(path("in.wav"));
        std::string expected = c.expected;
        const std::string& frames = c.inBytes == 2 ? frames16 : frames24;
        std::string converted = precisePass(frames, 44100, 1.0, sampleWord(c.inBytes, c.outBits / 8, Rounding::nearest)).frames;
        if (expected.empty()) {
            // Streamed: the frames run to the end, so the LIST bytes are
            // frames too; only the format record changes.
            std::string all = c.source.substr(std::size_t(layout.dataStart));
            // Here 20000 bytes of frames and 26 of LIST make 20026, so 20024 are converted as 5006
            // frames and the last 2 are copied as they are.
            std::size_t whole = all.size() / 4 * 4;
            converted = precisePass(all.substr(0, whole), 44100, 1.0, sampleWord(2, 3, Rounding::nearest)).frames +
                        all.substr(whole);
            expected = c.source.substr(0, std::size_t(layout.dataStart));
            // Only the 16 bytes of the record are replaced, with block align 6 and byte rate
            // 264600; the zero sizes around them must survive.
            expected.replace(std::size_t(layout.fields.fmtBody), 16, fmtBody(1, 2, 44100, 44100 * 6, 6, 24));
            EXPECT_BYTES_EQ(out, expected + converted);
            continue;
        }
        expected.replace(expected.find("%FRAMES%"), 8, converted);
        EXPECT_BYTES_EQ(out, expected);
    }
}

// Dither is keyed by the frame and channel: the same bytes on every run, and
// on silence the output is round(d) for triangular d in (-1, 1): -1, 0 and
// +1 in the proportions 1/8, 3/4, 1/8, mean 0, variance 1/4.
TEST_F(Formats, DitherIsReproducibleAndTriangular) {
    const std::size_t frames = 400000;
    // A steady level, not silence: digital silence is not dithered.
    writeFile(path("steady.wav"), canonicalWave(constantFrames(frames, 1000, -1000)));
    writeFile(path("silence.wav"), canonicalWave(constantFrames(frames, 0, 0)));
    ASSERT_EQ(runTool({path("steady.wav"), path("a.wav"), "-f"}).status, 0);
    ASSERT_EQ(runTool({path("steady.wav"), path("b.wav"), "-f", "-j", "1"}).status, 0);
    std::string a = readFile(path("a.wav"));
    EXPECT_BYTES_EQ(a, readFile(path("b.wav")));
    std::map<int, std::size_t> counts;
    double sum = 0, squares = 0;
    for (const Frame& f : framesOf(a.substr(44))) {
        for (int v : {int(f.first) - 1000, int(f.second) + 1000}) {
            ++counts[v];
            sum += v;
            squares += double(v) * v;
        }
    }
    const double n = 2.0 * frames;
    EXPECT_EQ(counts.size(), 3u);
    EXPECT_NEAR(counts[-1] / n, 0.125, 0.003);
    EXPECT_NEAR(counts[0] / n, 0.75, 0.003);
    EXPECT_NEAR(counts[1] / n, 0.125, 0.003);
    EXPECT_NEAR(sum / n, 0.0, 0.003);
    EXPECT_NEAR(squares / n, 0.25, 0.004);
    // Without dither, silence stays silence; the generator itself is
    // triangular: a quarter of its values beyond +-0.5.
    ASSERT_EQ(runTool({path("silence.wav"), path("c.wav"), "-f", "--dither=none"}).status, 0);
    EXPECT_EQ(readFile(path("c.wav")), readFile(path("silence.wav")));
    std::size_t outer = 0;
    double mean = 0;
    for (std::uint64_t i = 0; i < 200000; ++i) {
        double d = ditherOf(i / 2, int(i % 2));
        ASSERT_GT(d, -1.0);
        ASSERT_LT(d, 1.0);
        outer += std::fabs(d) > 0.5;
        mean += d;
    }
    EXPECT_NEAR(outer / 200000.0, 0.25, 0.005);
    EXPECT_NEAR(mean / 200000.0, 0.0, 0.005);
}

} // namespace
