// A control block that shrinks under the relay (see block_fault.h): a handler
// for SIGBUS that tells a fault of the block's pages from any other and ends
// the run as a failure. It runs in place of whatever the relay was doing (the
// relay loop's look at the request, a store of the status or a slot, the
// copy of the command text, or the request watch's own tick, whose signal
// handler reads the block too), so it does what it has to with
// async-signal-safe calls only, and never returns to the code that faulted.
#include "posix_layer.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

namespace {

// How long the ended command is waited for, to be reaped.
#define REAP_AFTER_FAULT_MS 50

volatile int g_faultChannel = -1;
volatile DWORD g_closingWriteMs = 0;
volatile UINT g_faultExitCode = 0;
bool g_guarded = false;
// Made ready outside the handler: the default action of SIGBUS, and an alarm
// that only interrupts.
struct sigaction g_busDefault;
struct sigaction g_alarmInterrupts;

extern "C" void InterruptOnly(int)
{
}

// The closing zero byte, where the channel takes it within the bound. A
// channel that nobody reads is not waited on longer: poll tells whether the
// byte fits, and an alarm ends the write should another writer of the same
// channel fill it in between. The alarm's signal does nothing but interrupt,
// since the request watch's handler, which it would run otherwise, reads the
// block; it is unblocked only once that handler is replaced.
void WriteTheZeroByte(void)
{
    const int channel = g_faultChannel;
    if (channel < 0) {
        return;
    }
    struct pollfd room = {channel, POLLOUT, 0};
    if (poll(&room, 1, static_cast<int>(g_closingWriteMs)) <= 0 || (room.revents & POLLOUT) == 0) {
        return;
    }
    sigset_t alarmSignal;
    sigemptyset(&alarmSignal);
    sigaddset(&alarmSignal, SIGALRM);
    if (sigaction(SIGALRM, &g_alarmInterrupts, NULL) != 0 || sigprocmask(SIG_UNBLOCK, &alarmSignal, NULL) != 0) {
        return;
    }
    alarm(1);
    const BYTE end = 0x00;
    while (write(channel, &end, 1) < 0 && errno == EAGAIN) {
        // A non-blocking channel that filled meanwhile: one more look.
        room.revents = 0;
        if (poll(&room, 1, static_cast<int>(g_closingWriteMs)) <= 0) {
            break;
        }
    }
    alarm(0);
}

extern "C" void EndOnBlockFault(int, siginfo_t* info, void*)
{
    // A fault the kernel raised for an access to the block's pages; a signal
    // that a process sent (si_code not above 0) or a fault elsewhere is not
    // the block's, and goes on as if the relay had no handler: default, and
    // raised again (it is blocked here and comes once this returns; a fault
    // would come again anyway, from the same access).
    if (info == NULL || info->si_code <= 0 || !posix_layer::IsInMappedView(info->si_addr)) {
        sigaction(SIGBUS, &g_busDefault, NULL);
        raise(SIGBUS);
        return;
    }
    posix_layer::EndChildGroupsAtOnce();
    posix_layer::ReapChildrenAtOnce(REAP_AFTER_FAULT_MS);
    WriteTheZeroByte();
    _exit(static_cast<int>(g_faultExitCode & 0xFFu));
}

} // namespace

BOOL GuardControlBlock(HANDLE channel, DWORD closingWriteMs, UINT exitCode)
{
    g_faultChannel = channel == NULL ? -1 : posix_layer::DescriptorFromHandle(channel);
    g_closingWriteMs = closingWriteMs;
    g_faultExitCode = exitCode;
    if (g_guarded) {
        return TRUE;
    }
    memset(&g_busDefault, 0, sizeof(g_busDefault));
    g_busDefault.sa_handler = SIG_DFL;
    sigemptyset(&g_busDefault.sa_mask);
    memset(&g_alarmInterrupts, 0, sizeof(g_alarmInterrupts));
    g_alarmInterrupts.sa_handler = InterruptOnly;
    sigemptyset(&g_alarmInterrupts.sa_mask);
    g_alarmInterrupts.sa_flags = 0; // no SA_RESTART: the write must return
    // Every other signal waits while the handler runs: above all the request
    // watch's, whose look at the block would fault once more.
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_sigaction = EndOnBlockFault;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;
    // A parent may have blocked SIGBUS, which exec passes on: a fault while
    // it is blocked would end the relay whatever its handler.
    sigset_t bus;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    if (sigaction(SIGBUS, &action, NULL) != 0 || sigprocmask(SIG_UNBLOCK, &bus, NULL) != 0) {
        posix_layer::SetLastErrorFromErrno(errno);
        return FALSE;
    }
    g_guarded = true;
    return TRUE;
}
