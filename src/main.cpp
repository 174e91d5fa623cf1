// Two command-line forms: the classic one that scripts rely on, unchanged,
// and the new one, chosen by any option.
#include "classic_driver.h"
#include "cli_options.h"
#include "new_driver.h"

int main(int argc, char** argv) {
    return usesNewForm(argc, argv) ? runNewForm(argc, argv) : runClassic(argc, argv);
}
