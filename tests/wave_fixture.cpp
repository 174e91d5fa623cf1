#include "wave_fixture.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>

namespace fixture {

// Only the low 16 bits are kept, so a negative sample comes out in two's complement: -2 gives FE
// FF.
std::string le16(int value) {
    std::string s;
    s += char(value & 0xFF);
    s += char((value >> 8) & 0xFF);
    return s;
}

std::string le32(std::uint32_t value) {
    return le16(int(value & 0xFFFF)) + le16(int(value >> 16));
}

// The declared size leaves the pad byte out: a 3-byte body is declared as 3 but takes 4, so the
// whole chunk is 12 bytes.
std::string chunk(const std::string& tag, const std::string& body, bool pad) {
    std::string s = tag + le32(std::uint32_t(body.size())) + body;
    if (pad && body.size() % 2 == 1)
        s += '\0';
    return s;
}

std::string chunkDeclaring(const std::string& tag, std::uint32_t size, const std::string& body) {
    return tag + le32(size) + body;
}

std::string fmtBody(int formatTag, int channels, std::int32_t rate, std::int32_t byteRate,
                    int blockAlign, int bits) {
    return le16(formatTag) + le16(channels) + le32(std::uint32_t(rate)) +
           le32(std::uint32_t(byteRate)) + le16(blockAlign) + le16(bits);
}

// The 4 counts WAVE itself. A canonical file with 400 bytes of samples has 24 + 408 bytes of
// chunks, so the size reads 436.
std::string riff(const std::string& chunks) {
    return "RIFF" + le32(std::uint32_t(4 + chunks.size())) + "WAVE" + chunks;
}

std::string frameBytes(const std::vector<Frame>& frames) {
    std::string s;
    for (const Frame& f : frames)
        s += le16(f.first) + le16(f.second);
    return s;
}

std::vector<Frame> framesOf(const std::string& bytes) {
    std::vector<Frame> frames;
    // The casts to unsigned bytes keep a negative char from spreading its sign over the high byte;
    // FE FF becomes 0xFFFE, then -2.
    auto at = [&](std::size_t i) {
        return std::int16_t(std::uint16_t(std::uint8_t(bytes[i]) | std::uint8_t(bytes[i + 1]) << 8));
    };
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4)
        frames.emplace_back(at(i), at(i + 2));
    return frames;
}

std::vector<Frame> constantFrames(std::size_t count, std::int16_t left, std::int16_t right) {
    return std::vector<Frame>(count, Frame{left, right});
}

std::vector<Frame> noiseFrames(std::size_t count, int amplitude, std::uint32_t seed) {
    std::vector<Frame> frames;
    frames.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        seed = seed * 1664525u + 1013904223u;
        // The low bits of such a generator repeat soonest, so 8 are dropped. An amplitude of 100
        // takes the remainder by 201, 0 to 200, and shifts it to -100 to 100.
        int l = int((seed >> 8) % std::uint32_t(2 * amplitude + 1)) - amplitude;
        seed = seed * 1664525u + 1013904223u;
        int r = int((seed >> 8) % std::uint32_t(2 * amplitude + 1)) - amplitude;
        frames.emplace_back(std::int16_t(l), std::int16_t(r));
    }
    return frames;
}

std::string widened(const std::string& frames16) {
    std::string out;
    std::uint32_t seed = 7;
    for (std::size_t i = 0; i + 2 <= frames16.size(); i += 2) {
        seed = seed * 1664525u + 1013904223u;
        // The new byte goes first because the samples are little-endian: it becomes the least
        // significant of three, leaving the 16-bit value in the upper two.
        out += char(seed >> 24);
        out += frames16[i];
        out += frames16[i + 1];
    }
    return out;
}

std::string canonicalWave(const std::vector<Frame>& frames, std::int32_t rate) {
    return riff(chunk("fmt ", fmtBody(1, 2, rate, rate * 4)) + chunk("data", frameBytes(frames)));
}

namespace {

// The louder channel sets the gain for both: peaks of 8000 and 16000 with a target of 32000 give
// 2. Silence gets 1, which avoids a division by zero.
double gainFor(const ModelResult& r, double target) {
    if (r.peakLeft == 0 && r.peakRight == 0)
        return 1.0;
    return r.peakRight < r.peakLeft ? target / r.peakLeft : target / r.peakRight;
}

} // namespace

PreciseFilter preciseFor(std::int32_t rate) {
    PreciseFilter f{};
    EXPECT_TRUE(designPrecise(rate, f.d)) << rate;
    return f;
}

ModelResult modelPass(const std::string& frameData, std::int32_t rate, double gain) {
    return plainPass(ClassicFilter{designDefParameters(rate)}, frameData, gain);
}

double modelAutoGain(const std::string& frameData, std::int32_t rate, double target) {
    return gainFor(modelPass(frameData, rate, 1.0), target);
}

ModelResult precisePass(const std::string& frameData, std::int32_t rate, double gain, const SampleWord& word) {
    return plainPass(preciseFor(rate), frameData, gain, word);
}

double preciseAutoGain(const std::string& frameData, std::int32_t rate, double target) {
    return gainFor(precisePass(frameData, rate, 1.0), target);
}

namespace {

std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    // End of file comes only once every write end is closed, in the child and in this process.
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, std::size_t(n));
    return text;
}

} // namespace

RunResult runTool(const std::vector<std::string>& args, const RunSetup& setup) {
    int outPipe[2], errPipe[2], inSocket[2] = {-1, -1};
    if ((setup.stdoutSocket ? socketpair(AF_UNIX, SOCK_STREAM, 0, outPipe) : pipe(outPipe)) != 0 || pipe(errPipe) != 0)
        return {};
    if (setup.stdinSocketBytes != nullptr && socketpair(AF_UNIX, SOCK_STREAM, 0, inSocket) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        if (setup.stdoutFd >= 0) {
            dup2(setup.stdoutFd, STDOUT_FILENO);
        } else if (!setup.stdoutPath.empty()) {
            int fd = open(setup.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, STDOUT_FILENO);
        } else {
            dup2(outPipe[1], STDOUT_FILENO);
        }
        if (!setup.stdinPath.empty()) {
            int fd = open(setup.stdinPath.c_str(), O_RDONLY);
            dup2(fd, STDIN_FILENO);
        }
        if (setup.stdinSocketBytes != nullptr) {
            dup2(inSocket[1], STDIN_FILENO);
            close(inSocket[0]);
            close(inSocket[1]);
        }
        dup2(errPipe[1], STDERR_FILENO);
        close(outPipe[0]);
        close(outPipe[1]);
        close(errPipe[0]);
        close(errPipe[1]);
        for (const std::string& e : setup.environment)
            putenv(strdup(e.c_str()));
        if (setup.ignoreFileSizeSignal)
            signal(SIGXFSZ, SIG_IGN);
        if (setup.oneCpu) {
            cpu_set_t allowed, one;
            CPU_ZERO(&one);
            if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
                _exit(126);
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
                if (CPU_ISSET(cpu, &allowed)) {
                    CPU_SET(cpu, &one);
                    break;
                }
            }
            if (sched_setaffinity(0, sizeof one, &one) != 0)
                _exit(126);
        }
        if (setup.timeoutSeconds != 0)
            alarm(setup.timeoutSeconds);  // kept across exec
        if (setup.fileSizeLimit >= 0) {
            struct rlimit limit {rlim_t(setup.fileSizeLimit), rlim_t(setup.fileSizeLimit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        std::vector<char*> argv;
        std::string program = setup.program.empty() ? std::string(TORALUNE_BINARY) : setup.program;
        argv.push_back(program.data());
        std::vector<std::string> copies = args;
        for (std::string& a : copies)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    std::thread feeder;
    if (setup.stdinSocketBytes != nullptr) {
        close(inSocket[1]);
        // Until the reader goes: it may stop early.
        feeder = std::thread([fd = inSocket[0], &bytes = *setup.stdinSocketBytes] {
            for (std::size_t done = 0; done < bytes.size();) {
                ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                done += std::size_t(n);
            }
            close(fd);
        });
    }
    RunResult result;
    // Standard error is read on a thread of its own so that neither pipe fills.
    std::thread errReader([&] { result.err = drain(errPipe[0]); });
    result.out = drain(outPipe[0]);
    errReader.join();
    close(outPipe[0]);
    close(errPipe[0]);
    if (feeder.joinable())
        feeder.join();
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return result;
}

std::string firstDifference(const std::string& actual, const std::string& expected) {
    if (actual == expected)
        return "";
    std::size_t n = 0;
    while (n < actual.size() && n < expected.size() && actual[n] == expected[n])
        ++n;
    return "differ at byte " + std::to_string(n) + " of " + std::to_string(actual.size()) + " (expected " +
           std::to_string(expected.size()) + " bytes)";
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

FifoFeeder::FifoFeeder(const std::string& path, std::string bytes) {
    std::signal(SIGPIPE, SIG_IGN);
    thread = std::thread([this, path, bytes = std::move(bytes)] {
        // Opened without waiting (ENXIO while no reader has it open), so that
        // the thread can be let go when no reader comes.
        int fd = -1;
        while ((fd = open(path.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && errno == ENXIO && !stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (fd < 0)
            return;
        // Back to blocking writes, so a full pipe makes the thread wait for the reader instead of
        // failing.
        fcntl(fd, F_SETFL, 0);
        for (std::size_t done = 0; done < bytes.size();) {
            ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;  // the reader is gone
            done += std::size_t(n);
        }
        close(fd);
    });
}

void FifoFeeder::finish() {
    // stop only ends the wait for a reader; a write under way ends when the bytes are through or
    // the reader closes. A second call, as from the destructor, finds nothing to join.
    stop = true;
    if (thread.joinable())
        thread.join();
}

bool fileExists(const std::string& path) {
    std::error_code ec;
    // The link itself is looked at, so a dangling symbolic link counts as existing.
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

void TempDirTest::SetUp() {
    std::string pattern = (std::filesystem::temp_directory_path() / "toralune-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
}

void TempDirTest::TearDown() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

std::vector<Frame> framesWritten(const std::string& file, const std::string& scratch) {
    std::string wave = file;
    if (file.size() > 5 && file.substr(file.size() - 5) == ".flac") {
        wave = scratch;
        RunResult r = runTool({"-f", "--emphasis=none", file, wave});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    std::string bytes = readFile(wave);
    return bytes.size() < 44 ? std::vector<Frame>{} : framesOf(bytes.substr(44));
}

FlacBlocks::~FlacBlocks() {
    for (auto* b : list)
        FLAC__metadata_object_delete(b);
}

void addComment(FLAC__StreamMetadata* block, const std::string& text) {
    FLAC__StreamMetadata_VorbisComment_Entry e{FLAC__uint32(text.size()),
                                               reinterpret_cast<FLAC__byte*>(const_cast<char*>(text.data()))};
    ASSERT_TRUE(FLAC__metadata_object_vorbiscomment_append_comment(block, e, true));
}

FLAC__StreamMetadata* commentBlock(const std::vector<std::string>& comments) {
    FLAC__StreamMetadata* tags = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
    for (const std::string& c : comments)
        addComment(tags, c);
    return tags;
}

std::vector<FLAC__int32> flacSamplesOf(const std::string& frames, int bytes) {
    std::vector<FLAC__int32> samples;
    samples.reserve(frames.size() / std::size_t(bytes));
    for (std::size_t i = 0; i + std::size_t(bytes) <= frames.size(); i += std::size_t(bytes)) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(frames.data() + i);
        samples.push_back(bytes == 2 ? std::int16_t(std::uint16_t(b[0] | b[1] << 8))
                                     : std::int32_t(std::uint32_t(b[0] << 8 | b[1] << 16 | std::uint32_t(b[2]) << 24)) >> 8);
    }
    return samples;
}

void writeFlac(const std::string& path, const std::string& frames, int bytes, FlacBlocks& blocks, unsigned channels,
               unsigned rate, unsigned blockSize) {
    FLAC__StreamEncoder* e = FLAC__stream_encoder_new();
    FLAC__stream_encoder_set_channels(e, channels);
    FLAC__stream_encoder_set_bits_per_sample(e, unsigned(8 * bytes));
    FLAC__stream_encoder_set_sample_rate(e, rate);
    FLAC__stream_encoder_set_compression_level(e, 5);
    if (blockSize != 0) {
        FLAC__stream_encoder_set_blocksize(e, blockSize);
        FLAC__stream_encoder_set_streamable_subset(e, false);
    }
    if (!blocks.list.empty())
        FLAC__stream_encoder_set_metadata(e, blocks.list.data(), unsigned(blocks.list.size()));
    ASSERT_EQ(FLAC__stream_encoder_init_file(e, path.c_str(), nullptr, nullptr), FLAC__STREAM_ENCODER_INIT_STATUS_OK);
    std::vector<FLAC__int32> samples = flacSamplesOf(frames, bytes);
    if (!samples.empty()) {
        ASSERT_TRUE(FLAC__stream_encoder_process_interleaved(e, samples.data(), unsigned(samples.size() / channels)));
    }
    ASSERT_TRUE(FLAC__stream_encoder_finish(e));
    FLAC__stream_encoder_delete(e);
}

namespace {

FLAC__StreamDecoderWriteStatus keepFrames(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                          const FLAC__int32* const buffer[], void* client) {
    DecodedFlac& d = *static_cast<DecodedFlac*>(client);
    d.bits = frame->header.bits_per_sample;
    for (unsigned n = 0; n < frame->header.blocksize; ++n)
        for (unsigned c = 0; c < frame->header.channels; ++c)
            for (unsigned b = 0; b < d.bits / 8; ++b)
                d.frames.push_back(char(std::uint32_t(buffer[c][n]) >> (8 * b)));
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void ignoreDecoderError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

} // namespace

DecodedFlac decodeFlac(const std::string& path, std::uint64_t from) {
    DecodedFlac d;
    FLAC__StreamDecoder* dec = FLAC__stream_decoder_new();
    FLAC__stream_decoder_set_md5_checking(dec, true);
    EXPECT_EQ(FLAC__stream_decoder_init_file(dec, path.c_str(), keepFrames, nullptr, ignoreDecoderError, &d),
              FLAC__STREAM_DECODER_INIT_STATUS_OK);
    if (from != 0) {
        EXPECT_TRUE(FLAC__stream_decoder_seek_absolute(dec, from));
    }
    EXPECT_TRUE(FLAC__stream_decoder_process_until_end_of_stream(dec));
    d.md5Matches = FLAC__stream_decoder_finish(dec);
    FLAC__stream_decoder_delete(dec);
    return d;
}

void readFlacBlocks(const std::string& path, FlacBlocks& blocks) {
    FLAC__Metadata_Chain* chain = FLAC__metadata_chain_new();
    ASSERT_TRUE(FLAC__metadata_chain_read(chain, path.c_str())) << path;
    FLAC__Metadata_Iterator* it = FLAC__metadata_iterator_new();
    FLAC__metadata_iterator_init(it, chain);
    do
        blocks.list.push_back(FLAC__metadata_object_clone(FLAC__metadata_iterator_get_block(it)));
    while (FLAC__metadata_iterator_next(it));
    FLAC__metadata_iterator_delete(it);
    FLAC__metadata_chain_delete(chain);
}

} // namespace fixture
