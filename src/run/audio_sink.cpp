#include "run/audio_sink.h"

#include <cerrno>

#include "format/wave_header.h"
#include "run/loudness.h"

Failure startFlacSink(AudioSink& out, std::uint32_t rate, std::uint64_t claimed, const FlacCarried& carried) {
    return openFlacWriter(out.flac, out.temp.stream, rate, out.bytes, claimed, carried.blockSize, carried.blocks,
                          carried.id3);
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
    measureLoudness(out.files.loudness, frames, count);
    if (out.format == AudioFormat::flac)
        return writeFlacFrames(out.flac, frames, count);
    return writeDestination(out.files, frames, count * 2 * std::size_t(out.bytes));
}

Failure writeFailure(const AudioSink& out) {
    if (out.format == AudioFormat::flac)
        return flacWriterFailure(out.flac);
    return {Fault::writeDestination, out.files.systemError, ""};
}

Failure finishFlacSink(AudioSink& out) {
    return finishFlacWriter(out.flac);
}

Failure finishPlainWave(AudioSink& out, std::uint32_t rate, std::uint64_t declared, std::uint64_t written) {
    if (written != declared) {
        if (written * 2 * std::uint64_t(out.bytes) > MOST_WAVE_DATA)
            return {Fault::tooLongForWave, 0, ""};
        const std::string header = plainWaveHeader(rate, out.bytes, written);
        if (std::fflush(out.temp.stream) != 0)
            return {Fault::writeDestination, errno, ""};
        if (Failure written = writeAt(fileno(out.temp.stream), header.data(), header.size(), out.temp.origin);
            written.failed())
            return written;
    }
    if (std::fflush(out.temp.stream) != 0)
        return {Fault::writeDestination, errno, ""};
    return {};
}

Failure finishCopiedWave(AudioSink& out, AudioSource& in, const HeldBytes* held, long long frameBytes) {
    if (!in.partial.empty() && !writeDestination(out.files, in.partial.data(), in.partial.size()))
        return {Fault::writeDestination, out.files.systemError, ""};
    in.files.destination = out.temp.stream;
    if (Failure copied = copyAfterFrames(in.files, in.data, in.frameBytesLeft); copied.failed())
        return copied;
    if (std::fflush(out.temp.stream) != 0)
        return {Fault::writeDestination, errno, ""};
    if (held != nullptr)
        return finishWaveHeader(fileno(out.temp.stream), out.temp.origin, *held, in.data, out.bytes, frameBytes);
    return {};
}
