// The whole start of the Brevion program, so that the executable's main() is one call into the application layer.
#pragma once

// Answers the process's exit status.
int brevionMain(int argc, char **argv);
