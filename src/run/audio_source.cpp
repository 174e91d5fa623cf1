#include "run/audio_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "dsp/filter_design.h"
#include "plan/path_names.h"
#include "sys/byte_io.h"
#include "sys/standard_streams.h"

namespace {

Failure openWave(const std::string& path, std::FILE* header, AudioSource& in, struct stat& st, bool asJob) {
    Failure failure;
    std::FILE* f = asJob ? openSourceFile(path, st, failure) : std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return asJob ? failure : Failure{Fault::openSource, errno, ""};
    in.files = {f, header, 0};
    if (asJob && S_ISREG(st.st_mode))
        in.sizeAtOpen = (long long)st.st_size;
    if (Failure read = readContainer(in.files, in.data, NEW_FORM_RULES); read.failed())
        return read;
    in.bytes = sampleBytes(in.data);
    in.rate = std::uint32_t(in.data.format.sampleRate);
    in.frameBytesLeft = in.data.frameLimit;
    in.totalFrames = declaredFrames(in.data);
    return {};
}

Failure openFlacSource(const std::string& path, AudioSource& in, struct stat& st) {
    if (stat(path.c_str(), &st) != 0)
        return {Fault::openSource, errno, ""};
    if (!S_ISREG(st.st_mode))
        return {Fault::flacFromPipe, 0, ""};
    in.flac = std::make_unique<FlacReader>();
    if (Failure opened = openFlac(path, *in.flac); opened.failed())
        return opened;
    const FlacStream& s = in.flac->stream;
    in.data.format.channels = std::int16_t(s.channels);
    in.data.format.bitsPerSample = std::int16_t(s.bitsPerSample);
    if (s.channels != 2 || (s.bitsPerSample != 16 && s.bitsPerSample != 24))
        return {Fault::flacFormat, 0, ""};
    in.bytes = int(s.bitsPerSample / 8);
    in.rate = s.sampleRate;
    in.totalFrames = s.totalFrames;
    // The format as a WAVE file would give it, for the messages and reports.
    in.data.format = {1, 2, std::int32_t(s.sampleRate), std::int32_t(s.sampleRate) * 2 * in.bytes,
                      std::int16_t(2 * in.bytes), std::int16_t(s.bitsPerSample)};
    in.data.formatRead = true;
    if (!sampleRateSupported(std::int32_t(s.sampleRate)))
        return {Fault::rateOutOfRange, 0, ""};
    return {};
}

} // namespace

AudioFormat sourceFormat(const std::string& path) {
    // Only a regular file is opened to look: opening a pipe waits for its
    // writer, and closing it again can leave the writer with no reader.
    struct stat st {};
    int fd = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (fd >= 0) {
        char magic[4] = {};
        bool read = pread(fd, magic, 4, 0) == 4;
        close(fd);
        // libFLAC reads a stream behind an ID3v2 tag, and so do we.
        if (read)
            return std::memcmp(magic, "fLaC", 4) == 0 || (std::memcmp(magic, "ID3", 3) == 0 && flacBehindId3(path))
                       ? AudioFormat::flac
                       : AudioFormat::wave;
    }
    return hasExtension(path, ".flac") ? AudioFormat::flac : AudioFormat::wave;
}

AudioFormat destinationFormat(const std::string& path, AudioFormat source) {
    if (hasExtension(path, ".flac"))
        return AudioFormat::flac;
    if (hasExtension(path, ".wav") || hasExtension(path, ".wave"))
        return AudioFormat::wave;
    return source;
}

std::uint64_t progressBytesOf(const std::string& path, AudioFormat format) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    FLAC__StreamMetadata info;
    if (format == AudioFormat::flac && FLAC__metadata_get_streaminfo(path.c_str(), &info))
        return info.data.stream_info.total_samples * info.data.stream_info.channels *
               ((info.data.stream_info.bits_per_sample + 7) / 8);
    return std::uint64_t(st.st_size);
}

bool readsOnce(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

std::FILE* openSourceFile(const std::string& path, struct stat& st, Failure& failure) {
    std::FILE* f = openStandardStream(path.c_str(), STDIN_FILENO, "rb");
    if (f == nullptr && errno == 0)
        f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        failure = {Fault::openSource, errno, ""};
        return nullptr;
    }
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(f);
        failure = {Fault::isDirectory, 0, ""};
        return nullptr;
    }
    widenPipe(f);
    return f;
}

std::uint64_t declaredFrames(const SampleData& data) {
    return data.frameLimit == FRAMES_TO_THE_END ? 0
                                                : std::uint64_t(data.frameLimit) / std::uint64_t(2 * sampleBytes(data));
}

AudioSource::~AudioSource() {
    if (files.source != nullptr)
        std::fclose(files.source);
}

Failure openAudioSource(const std::string& path, AudioFormat format, std::FILE* header, AudioSource& in,
                        struct stat& st, bool watchSize) {
    in.format = format;
    return format == AudioFormat::wave ? openWave(path, header, in, st, watchSize) : openFlacSource(path, in, st);
}

long long readAudioFrames(AudioSource& in, std::uint8_t* out, std::size_t frames) {
    const std::size_t frameBytes = 2 * std::size_t(in.bytes);
    long long got;
    if (in.format == AudioFormat::flac) {
        got = readFlacFrames(*in.flac, out, frames);
    } else {
        std::size_t want = frames * frameBytes;
        if ((long long)want > in.frameBytesLeft)
            want = std::size_t(in.frameBytesLeft);
        long bytes = want == 0 ? 0 : readSource(in.files, out, want);
        if (bytes < 0)
            return -1;
        // Ending before the size it had when opened, the file was cut short
        // while it was read: a failed read, as where it is mapped, not a
        // rip that ends inside its data chunk.
        if (std::size_t(bytes) < want && in.sizeAtOpen >= 0 && ftello(in.files.source) < in.sizeAtOpen) {
            in.files.systemError = EIO;
            return -1;
        }
        in.frameBytesLeft -= bytes;
        got = bytes / (long)frameBytes;
        std::size_t rest = std::size_t(bytes) % frameBytes;
        if (rest != 0) {
            in.partial.assign(reinterpret_cast<const char*>(out) + std::size_t(got) * frameBytes, rest);
            in.frameBytesLeft = 0;
        }
    }
    if (got > 0)
        in.framesRead += std::uint64_t(got);
    return got;
}

Failure readFailure(const AudioSource& in) {
    if (in.format == AudioFormat::flac)
        return in.flac->failure;
    return {Fault::readSource, in.files.systemError, ""};
}

Failure finishAudioSource(AudioSource& in) {
    if (in.format != AudioFormat::flac)
        return {};
    // A stream longer than its STREAMINFO says is whole (its MD5 signature,
    // over every frame, is checked below): its frames are all converted, and
    // the header written counts them.
    if (in.totalFrames != 0 && in.framesRead < in.totalFrames)
        return {Fault::flacCutShort, 0, std::to_string(in.framesRead) + " " + std::to_string(in.totalFrames)};
    return finishFlac(*in.flac);
}

std::vector<std::uint8_t> historyFrom(const std::string& path, AudioFormat format, std::uint32_t rate, int bytes,
                                      std::size_t frames) {
    std::vector<std::uint8_t> tail;
    if (readsOnce(path))
        return tail;
    NullSink sink;
    AudioSource in;
    struct stat st {};
    // Its failures are its own job's to report.
    bool opened = sink.f != nullptr && !openAudioSource(path, format, sink.f, in, st, false).failed();
    if (!opened || in.rate != rate || in.bytes != bytes || in.totalFrames == 0)
        return tail;
    std::uint64_t count = std::min<std::uint64_t>(frames, in.totalFrames), from = in.totalFrames - count;
    const std::size_t frameBytes = 2 * std::size_t(bytes);
    if (in.format == AudioFormat::flac) {
        if (seekFlac(*in.flac, from).failed())
            return tail;
    } else {
        if (fseeko(in.files.source, off_t(in.data.dataStart + (long long)(from * frameBytes)), SEEK_SET) != 0)
            return tail;
        in.frameBytesLeft = (long long)(count * frameBytes);
    }
    tail.resize(std::size_t(count) * frameBytes);
    long long got = readAudioFrames(in, tail.data(), std::size_t(count));
    tail.resize(got > 0 ? std::size_t(got) * frameBytes : 0);
    return tail;
}

bool probeSource(const std::string& path, AudioFormat format, std::uint32_t& rate, std::uint64_t& frames, JobSaid* said) {
    rate = 0;
    frames = 0;
    // A pipe's bytes are its conversion's: looked at here, they would be
    // gone there.
    if (readsOnce(path))
        return true;
    NullSink sink;
    AudioSource in;
    struct stat st {};
    if (sink.f == nullptr)
        return false;
    if (Failure opened = openAudioSource(path, format, sink.f, in, st, said != nullptr); opened.failed()) {
        if (said != nullptr)
            ::said(*said, opened, in.data, path, "");
        return false;
    }
    rate = in.rate;
    frames = in.totalFrames;
    if (in.format == AudioFormat::wave && fstat(fileno(in.files.source), &st) == 0 && S_ISREG(st.st_mode)) {
        const long long after = (long long)st.st_size - in.data.dataStart;
        const std::uint64_t held = std::uint64_t(after > 0 ? after : 0) / (2 * std::uint64_t(in.bytes));
        frames = frames == 0 ? held : std::min(frames, held);
    }
    return true;
}
