// The new form's words for a failure: one line on standard error naming the
// file and the reason. Stages say which failure it was; only this words it.
#pragma once

#include <string>

#include "fault.h"
#include "format/container.h"
#include "format/riff.h"

// "toralune: FILE: reason" on standard error.
void complain(const std::string& file, const std::string& reason);
// A report line as it is printed: one holding a control character (a file
// name with a newline in it would split it) has each written as a C escape
// ("\n", "\t", octal "\033") and each backslash doubled, as GNU ls -b
// writes names; any other line is printed as it is.
std::string printable(const std::string& line);
// FLAC is told from WAVE, and its metadata read, by reading the start of a
// file again: a pipe gives its bytes once.
inline constexpr const char* FLAC_NOT_FROM_A_PIPE = "a FLAC stream is read from a file, not a pipe";

std::string systemReason(int error);
// "mono ", "" (stereo) or "N-channel ", for a refusal of a format.
std::string channelWords(int channels);
// Each failure's one message in this form, with the file it concerns.
void reportFault(Fault fault, const SampleData& data, int systemError, const std::string& source,
                 const std::string& destination, const std::string& detail = "");
// The record a stage returns, worded.
inline void reportFailure(const Failure& f, const SampleData& data, const std::string& source,
                          const std::string& destination) {
    reportFault(f.fault, data, f.error, source, destination, f.detail);
}
