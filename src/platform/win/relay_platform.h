// On Windows the relay reaches the system through <windows.h> itself, and a
// watch of ours for the abort request.
#ifndef RELAY_PLATFORM_H
#define RELAY_PLATFORM_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "child_ending.h"
#include "request_watch.h"

#endif
