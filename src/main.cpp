// relay: runs one command line for a parent program and passes every byte the
// command writes to its standard output and standard error on to a handle the
// parent handed down, one byte at a time. The outcome goes into the control
// block's status byte and the exit code. The relay prints nothing.
//
// Usage: relay MAPPING-NAME OUTPUT-HANDLE
#include "relay.h"

int main(int argc, char* argv[])
{
    return RunRelay(argc, argv);
}
