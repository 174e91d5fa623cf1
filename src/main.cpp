#include "records.h"

int main(int argc, char** argv) {
    return runCommandLine(argc, argv);
}
