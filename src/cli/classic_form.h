// The classic command line, `toralune <name1> <name2> [<gain>]`: its reports
// on standard output, exactly as scripts have always read them.
#pragma once

int runClassic(int argc, char** argv);
