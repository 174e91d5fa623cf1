// The chunk scan on streams held in memory: what is carried over, and where
// the sample data is found.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "format/container.h"
#include "wave_fixture.h"

namespace {

using namespace fixture;

// What one scan leaves behind. The position starts at -1, which is also what ftell returns on
// failure, so a position that was never read cannot pass for a header length.
struct ContainerRun {
    bool accepted = false;
    SampleData data{};
    std::string destination;
    long sourcePosition = -1;
};

ContainerRun scan(std::string source) {
    ContainerRun run;
    std::FILE* in = fmemopen(source.data(), source.size(), "rb");
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    RunFiles files{in, out, 0};
    run.accepted = readContainer(files, run.data, CLASSIC_RULES).fault == Fault::none;
    run.sourcePosition = std::ftell(in);
    std::fclose(out);
    run.destination.assign(buffer, size);
    std::free(buffer);
    std::fclose(in);
    return run;
}

const std::string FMT = chunk("fmt ", fmtBody());
// Two stereo 16-bit frames take 8 bytes, the size that the data headers below declare.
const std::string FRAMES = frameBytes({{1, 2}, {3, 4}});

TEST(ChunkScan, CarriesEveryChunkBeforeTheSamplesOverUnchanged) {
    struct Case {
        const char* name;
        std::string header;  // everything up to and including the data header
    };
    std::string big(40000, 'x');  // copied in several blocks
    // In the canonical case the header is 12 bytes of RIFF and WAVE, 24 of fmt and 8 of data
    // header, so the samples start at byte 44. The odd chunks come with and without a pad byte,
    // and both must lead to the next chunk's name.
    const Case cases[] = {
        {"canonical", "RIFF" + le32(44) + "WAVE" + FMT + "data" + le32(8)},
        {"LIST and fact before fmt",
         riff(chunk("LIST", "INFOISFT" + le32(4) + "abc") + chunk("fact", le32(2)) + FMT) + "data" + le32(8)},
        {"chunk between fmt and data", riff(FMT + chunk("junk", "12345678")) + "data" + le32(8)},
        {"zero-length chunk", riff(chunk("junk", "") + FMT) + "data" + le32(8)},
        {"odd chunk with its pad byte", riff(chunk("junk", "abc", true) + FMT) + "data" + le32(8)},
        {"odd chunk without a pad byte", riff(chunk("junk", "abc", false) + FMT) + "data" + le32(8)},
        {"chunk longer than the copy block", riff(chunk("junk", big) + FMT) + "data" + le32(8)},
        {"fmt with cbSize", riff(chunk("fmt ", fmtBody() + le16(0))) + "data" + le32(8)},
        {"extensible fmt", riff(chunk("fmt ", fmtBody() + le16(22) + std::string(22, '\x07'))) + "data" + le32(8)},
        {"odd fmt with pad", riff(chunk("fmt ", fmtBody() + "z", true)) + "data" + le32(8)},
        {"odd fmt without pad", riff(chunk("fmt ", fmtBody() + "z", false)) + "data" + le32(8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The frames and a trailing chunk follow the header, so a scan that read or copied past
        // the data header would show in the position or the destination.
        ContainerRun run = scan(c.header + FRAMES + chunk("LIST", "tail"));
        ASSERT_TRUE(run.accepted);
        EXPECT_EQ(run.destination, c.header);
        EXPECT_EQ(run.data.dataStart, long(c.header.size()));
        EXPECT_EQ(run.sourcePosition, long(c.header.size()));
        EXPECT_EQ(run.data.dataSize, 8u);
        EXPECT_EQ(run.data.frameLimit, 8);
        EXPECT_EQ(run.data.format.sampleRate, 44100);
    }
}

// Sizes are unsigned 32-bit: 2^31 and more are sizes, not negatives, and
// 0 and 0xFFFFFFFF (streaming writers) mean "to the end of the input".
TEST(ChunkScan, DataSizeIsUnsignedAndStreamedSizesRunToTheEnd) {
    // The limit is wider than 32 bits, so 0x80000000 is expected as 2147483648 and not as a
    // negative number.
    struct Case {
        std::uint32_t size;
        long long limit;
    };
    const Case cases[] = {
        {0, FRAMES_TO_THE_END},
        {0xFFFFFFFFu, FRAMES_TO_THE_END},
        {8, 8},
        {0x7FFFFFFFu, 0x7FFFFFFFll},
        {0x80000000u, 0x80000000ll},
        {0x90000000u, 0x90000000ll},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // Only 8 bytes of frames follow whatever size is declared, so the scan must accept a size
        // larger than the input.
        ContainerRun run = scan(riff(FMT + chunkDeclaring("data", c.size, FRAMES)));
        ASSERT_TRUE(run.accepted);
        // The declared size is reported as it stands, even where the limit replaces it with the
        // end of the input.
        EXPECT_EQ(run.data.dataSize, c.size);
        EXPECT_EQ(run.data.frameLimit, c.limit);
    }
}

} // namespace
