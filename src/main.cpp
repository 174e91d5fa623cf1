#include "classic_driver.h"

int main(int argc, char** argv) {
    return runClassic(argc, argv);
}
