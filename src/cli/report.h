// The new form's words for a failure: one line on standard error naming the
// file and the reason. Stages say which failure it was; only this words it.
#pragma once

#include <string>

#include "fault.h"
#include "format/container.h"
#include "format/riff.h"
#include "plan/refusal.h"
#include "run/job_said.h"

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
// What the tool takes, said where a source's format is refused (WAVE or FLAC).
inline constexpr const char* WHAT_WE_TAKE = "(16- or 24-bit integer PCM, 2 channels)";

std::string systemReason(int error);
// "mono ", "" (stereo) or "N-channel ", for a refusal of a format.
std::string channelWords(int channels);
// Each failure's words in this form (what follows "toralune: FILE: "), and
// whether the file they concern is the destination rather than the source.
std::string failureWords(const Failure& f, const SampleData& data);
bool concernsDestination(Fault fault);
// Each failure's one message in this form, with the file it concerns.
void reportFailure(const Failure& f, const SampleData& data, const std::string& source,
                   const std::string& destination);
// What is wrong with a cue sheet (readCueSheet's failure), in the words that
// follow its name; empty for none.
std::string sheetWords(const Failure& f);
// One line for what the plan refuses.
void reportRefusal(const Refusal& r);
// Why the evidence leaves a source alone ("no track is flagged for ...").
std::string leftAloneWords(const LeftAloneWhy& why);
// One line for what the plan says without failing.
void reportNote(const Note& note);
// One line for what a job's run says without failing.
void reportJobNote(const JobNote& note);
// One line of what a job's run says (a JobSaid's `tell`).
void reportSaidLine(const SaidLine& line);
// What a job's run kept to say, line by line in the order it arose.
void reportSaid(const JobSaid& said);
