// relay: runs one command line for a parent program and passes every byte the
// command writes to its standard output and standard error on to a handle the
// parent handed down, one byte at a time. The outcome goes into the control
// block's status byte and the exit code. The relay prints nothing.
//
// Usage: relay MAPPING-NAME OUTPUT-HANDLE
#include "control_block.h"
#include "relay.h"

int main(int argc, char* argv[])
{
    // 1. Exactly two arguments. Nothing is open yet, so nothing is reported
    //    but the exit code.
    if (argc != 3) {
        FailAndExit();
    }

    // 2. Open the parent's mapping object by name.
    g_controlMapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, argv[1]);
    if (g_controlMapping == NULL) {
        FailAndExit();
    }

    // 3. Map all of it.
    g_controlView = MapViewOfFile(g_controlMapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    if (g_controlView == NULL) {
        FailAndExit();
    }

    // 4. Show the parent that the relay has attached, before any other check.
    StoreMarker();

    // 5. The output channel, from the second argument; the child will not
    //    inherit it.
    TakeOutputChannel(argv[2]);

    // 6. The relay pipe; only its write end can be inherited.
    HANDLE readEnd = NULL;
    HANDLE writeEnd = NULL;
    CreateRelayPipe(&readEnd, &writeEnd);

    // 7. The command line, out of the control block.
    char commandLine[RELAY_COMMAND_BUFFER_SIZE];
    TakeCommandText(commandLine);

    // 8.-12. Start the child in a process group of its own, its output into
    //        the relay pipe; only the child holds the write end afterwards.
    PROCESS_INFORMATION child;
    StartChild(commandLine, writeEnd, &child);

    // 13. Pass the child's output on until it ends or an abort is requested,
    //     whether the child is writing or silent.
    RelayOutput(readEnd, &child);
    return 0;
}
