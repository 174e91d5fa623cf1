#include "run/audio_sink.h"

#include <cerrno>

#include "format/wave_header.h"

Failure startFlacSink(AudioSink& out, std::uint32_t rate, std::uint64_t claimed, const FlacCarried& carried) {
    std::string problem;
    if (openFlacWriter(out.flac, out.temp.stream, rate, out.bytes, claimed, carried.blockSize, carried.blocks,
                       carried.id3, problem))
        return {};
    if (!problem.empty())
        return {Fault::flacEncoder, 0, problem};
    return {Fault::writeDestination, out.flac.systemError, ""};
}

Failure startPlainWave(AudioSink& out, std::uint32_t rate, std::uint64_t frames) {
    if (frames * 2 * std::uint64_t(out.bytes) > MOST_WAVE_DATA)
        return {Fault::tooLongForWave, 0, ""};
    const std::string header = plainWaveHeader(rate, out.bytes, frames);
    if (!writeDestination(out.files, header.data(), header.size()))
        return {Fault::writeDestination, out.files.systemError, ""};
    return {};
}

bool writeAudioFrames(AudioSink& out, const std::uint8_t* frames, std::size_t count) {
    if (out.format == AudioFormat::flac)
        return writeFlacFrames(out.flac, frames, count);
    return writeDestination(out.files, frames, count * 2 * std::size_t(out.bytes));
}

Failure writeFailure(const AudioSink& out) {
    return {Fault::writeDestination, out.format == AudioFormat::flac ? out.flac.systemError : out.files.systemError,
            ""};
}

Failure finishFlacSink(AudioSink& out) {
    std::string problem;
    if (finishFlacWriter(out.flac, problem))
        return {};
    return {Fault::writeDestination, out.flac.systemError, out.flac.systemError != 0 ? "" : problem};
}

Failure finishPlainWave(AudioSink& out, std::uint32_t rate, std::uint64_t declared, std::uint64_t written) {
    if (written != declared) {
        if (written * 2 * std::uint64_t(out.bytes) > MOST_WAVE_DATA)
            return {Fault::tooLongForWave, 0, ""};
        const std::string header = plainWaveHeader(rate, out.bytes, written);
        if (std::fflush(out.temp.stream) != 0)
            return {Fault::writeDestination, errno, ""};
        if (!writeAt(fileno(out.temp.stream), header.data(), header.size(), out.temp.origin, out.files.systemError))
            return {Fault::writeDestination, out.files.systemError, ""};
    }
    if (std::fflush(out.temp.stream) != 0)
        return {Fault::writeDestination, errno, ""};
    return {};
}

Failure finishCopiedWave(AudioSink& out, AudioSource& in, const HeldBytes* held, long long frameBytes) {
    if (!in.partial.empty() && !writeDestination(out.files, in.partial.data(), in.partial.size()))
        return {Fault::writeDestination, out.files.systemError, ""};
    in.files.destination = out.temp.stream;
    const Fault copied = copyAfterFrames(in.files, in.data, in.frameBytesLeft);
    if (copied != Fault::none)
        return {copied, in.files.systemError, ""};
    if (std::fflush(out.temp.stream) != 0)
        return {Fault::writeDestination, errno, ""};
    if (held != nullptr && !finishWaveHeader(fileno(out.temp.stream), out.temp.origin, *held, in.data, out.bytes,
                                             frameBytes, out.files.systemError))
        return {Fault::writeDestination, out.files.systemError, ""};
    return {};
}
