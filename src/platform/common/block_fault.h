// Not a Win32 service: what a run comes to where the control block's memory
// goes from under the relay's view.
//
// A POSIX shared-memory object can be made smaller by anyone who may write it
// (the parent, or any process of the same user) while the relay has it mapped
// whole; the relay's next access to a page beyond the object's new end faults
// (SIGBUS), and that would end the relay there, with no status, no closing
// zero byte and its command running on unwatched. From GuardControlBlock on,
// such a fault ends the run at once as a failure: first the command's process
// group is ended (SIGKILL to the group the child leads, as EndChildGroup sends
// it, while the relay has not reaped the child, so the number is still the
// command's), then the closing zero byte goes to `channel` where the relay
// holds one (NULL: none yet), giving way after `closingWriteMs` to a channel
// that does not take it, and the process exits with `exitCode`. No status can
// be stored: the block is gone. A fault of anything else, and the signal sent
// by a process, keep the system's default. Called again, it takes the channel
// given then. Returns FALSE where no guard can be had: such a fault then ends
// the relay as it would without it.
//
// Windows: a section cannot shrink while a view of it is mapped (nor can the
// file behind one be cut short: SetEndOfFile fails while it is mapped), so
// there is no such fault, and nothing to do.
#ifndef RELAY_BLOCK_FAULT_H
#define RELAY_BLOCK_FAULT_H

BOOL GuardControlBlock(HANDLE channel, DWORD closingWriteMs, UINT exitCode);

#endif
