// The tool's output as a real reader sees it: libsndfile must find the
// source's format and frame count, and the samples the tool wrote.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wave_fixture.h"

#ifdef TORALUNE_HAVE_SNDFILE
#include <sndfile.h>
#endif

namespace {

using namespace fixture;

// Writes 16-bit stereo files with and without extra chunks around the data, runs the tool on them
// with the argument A, and reads the output back through libsndfile. The header fields must match
// the source, and the samples must match the fixture's model run at its automatic gain. Without
// libsndfile the one test skips itself.
class Interop : public TempDirTest {};

TEST_F(Interop, LibsndfileReadsTheFormatFramesAndSamples) {
#ifndef TORALUNE_HAVE_SNDFILE
    GTEST_SKIP() << "libsndfile is not installed (Debian: libsndfile1-dev); interop not checked";
#else
    struct Case {
        const char* name;
        std::string before;  // chunks before fmt and between fmt and data
        std::string after;   // chunks after the data
        std::int32_t rate;
    };
    // The explicit length keeps the terminating zero in the string, so the six bytes agree with
    // the size written before them.
    const std::string list = chunk("LIST", "INFOINAM" + le32(6) + std::string("track\0", 6) + "IART" + le32(4) + "band");
    const Case cases[] = {
        {"canonical", "", "", 44100},
        {"LIST before the data, a chunk after it", list, chunk("id3 ", std::string("ID3\x03\0\0\0\0\0\x03xyz", 13)), 48000},
        {"LIST on both sides", list, list, 96000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Frame> frames = noiseFrames(12345, 25000, 17);
        std::string samples = frameBytes(frames);
        std::string source = riff(chunk("fmt ", fmtBody(1, 2, c.rate, c.rate * 4)) + c.before +
                                  chunk("data", samples) + c.after);
        writeFile(path("in.wav"), source);
        ASSERT_EQ(runTool({path("in.wav"), path("out.wav"), "A"}).status, 0);

        SF_INFO info{};
        SNDFILE* file = sf_open(path("out.wav").c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        EXPECT_EQ(info.channels, 2);
        EXPECT_EQ(info.samplerate, c.rate);
        EXPECT_EQ(info.frames, sf_count_t(frames.size()));
        std::vector<short> read(2 * frames.size() + 2);
        // Asks for one frame more than was written, 12346, and must get 12345; a reader that took
        // the trailing chunk for audio would return the extra one. The buffer has room for that
        // frame.
        EXPECT_EQ(sf_readf_short(file, read.data(), sf_count_t(frames.size() + 1)), sf_count_t(frames.size()));
        sf_close(file);

        // The model derives the gain from the source samples first, with 30000 as its argument,
        // and then filters with it.
        ModelResult m = modelPass(samples, c.rate, modelAutoGain(samples, c.rate, 30000));
        std::vector<Frame> expected = framesOf(m.frames);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            ASSERT_EQ(read[2 * i], expected[i].first) << "frame " << i;
            ASSERT_EQ(read[2 * i + 1], expected[i].second) << "frame " << i;
        }
    }
#endif
}

} // namespace
