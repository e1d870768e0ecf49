// One run of the relay, as a straight sequence of numbered steps. It ends in
// one of two ways: it returns 0, or a failure ends the process through
// FailAndExit with the failure exit code.
#include "control_block.h"
#include "relay.h"

int RunRelay(int argc, char* argv[])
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

    // 3. Map all of it. A block that shrinks under the view from here on
    //    (POSIX) ends the run as a failure, its command ended first, not a
    //    relay killed by the fault with its command left running. The result
    //    is not looked at: without the guard such a fault ends the relay.
    g_controlView = MapViewOfFile(g_controlMapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    if (g_controlView == NULL) {
        FailAndExit();
    }
    GuardControlBlock(NULL, RELAY_CLOSING_WRITE_MS, RELAY_FAILURE_EXIT_CODE);

    // 4. Show the parent that the relay has attached, before any other check.
    StoreMarker();

    // 5. The output channel, from the second argument; the child will not
    //    inherit it. From now on a fault of the block ends the channel's
    //    stream with its zero byte too.
    TakeOutputChannel(argv[2]);
    GuardControlBlock(g_outputChannel, RELAY_CLOSING_WRITE_MS, RELAY_FAILURE_EXIT_CODE);

    // 6. The relay pipe; only its write end can be inherited.
    HANDLE readEnd = NULL;
    HANDLE writeEnd = NULL;
    CreateRelayPipe(&readEnd, &writeEnd);

    // 7. The command line, copied out of the control block once, and the
    //    extension record where the parent wrote one, checked against that
    //    copy. A parent that asked for it has
    //    the block's name removed now that the relay holds the block, so
    //    that nothing is left of it should the parent die before it could
    //    remove the name itself. The result is not looked at: a name that
    //    stays changes nothing the relay reports. A text that cannot be run
    //    ends the run as a failed launch.
    char* commandLine = TakeCommandText();
    if (HasRecordFlag(RELAY_FLAG_REMOVE_NAME)) {
        RemoveMappingName(argv[1]);
    }
    if (commandLine == NULL) {
        StoreCommandNotStarted(0);
        StoreStatus(RELAY_STATUS_LAUNCH_FAILED);
        FailAndExit();
    }

    //    A parent whose end is an abort request and that is gone already has
    //    asked for the abort before anything ran: nothing is started.
    StopWhereTheParentIsGone();

    // 8.-12. Start the child in a process group of its own, its output into
    //        the relay pipe; afterwards only the child holds the write end and
    //        its standard input.
    PROCESS_INFORMATION child;
    StartChild(commandLine, readEnd, writeEnd, &child);

    // 13. Watch for the abort request, so that a read or write the relay is
    //     blocked in gives way to it. Without the watch the run goes on, and
    //     a request is seen after the child's next byte.
    WatchForAbortRequest();

    // 14. Pass the child's output on until it ends or an abort is requested,
    //     whether the child is writing or silent, or the parent not reading.
    RelayOutput(readEnd, &child);
    return 0;
}
