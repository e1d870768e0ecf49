// The relay's process-wide state: null while absent, released and set back to
// null by the shutdown routines.
#include "relay.h"

LPVOID g_controlView = NULL;
HANDLE g_controlMapping = NULL;
HANDLE g_outputChannel = NULL;
volatile BYTE* g_record = NULL;
DWORD g_recordFlags = 0;
DWORD g_abortSignal = 0;
BOOL g_streamCut = FALSE;
BOOL g_channelGivenUp = FALSE;
BOOL g_bytesLost = FALSE;
