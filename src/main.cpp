/*
 * Hands the command line to process_entry and returns its result as the exit status.
 */
#include "quarvel/run/process_entry.h"

int main(int argc, char** argv) {
    return quarvel::process_entry(argc, argv);
}
