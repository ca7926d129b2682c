/*
 * Program entry that passes its arguments to trackerMain and returns its result.
 */
#include "driver/tracker_main.h"

int main(int argc, char** argv) { return trackerMain(argc, argv); }
