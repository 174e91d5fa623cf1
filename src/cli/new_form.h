// The new command line: options, many files, safe writes, messages on
// standard error, exit 0 (all converted), 1 (any failed), 2 (usage).
#pragma once

int runNewForm(int argc, char** argv);
