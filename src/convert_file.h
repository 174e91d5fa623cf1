// One file in the new form: measured, or converted through a temporary file
// that is renamed into place when complete. Failures are reported here, on
// standard error, one line naming the file and the reason.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "cli_options.h"
#include "container.h"
#include "conversion_plan.h"
#include "filter.h"

// Counts the frame bytes of every pass, for the progress line.
using ProgressCounter = std::atomic<std::uint64_t>;

struct GainChoice {
    bool perFile;       // normalize each file: its louder peak to the target
    double linear;      // otherwise: this gain
    double targetDbfs;  // the normalization target
};

// The target peak in a source's own steps: full scale (the largest sample)
// times the target level.
double targetPeakFor(int sampleBytes, double dbfs);

double decibelsToLinear(double db);
// A level in dBFS (full scale being the word's largest sample), -inf for 0.
double levelDbfs(double magnitude, int sampleBytes);

struct MeasuredSource {
    SampleData data{};
    Peaks peaks{};
};

struct ConvertedFile {
    SampleData data{};
    double gain = 1.0;
    int outBytes = 2;
    OutputMaxima maxima{};
};

// `cpus`: the CPUs this file's passes may take (0: all the process may use).
bool measureSource(const std::string& source, FilterKind kind, unsigned cpus, MeasuredSource& measured,
                   ProgressCounter* progress);
bool convertFile(const FileJob& job, const Settings& settings, const GainChoice& gain, unsigned cpus,
                 ConvertedFile& converted, ProgressCounter* progress);

// "toralune: FILE: reason" on standard error.
void complain(const std::string& file, const std::string& reason);
