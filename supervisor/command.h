// The UDP command channel (port 4000): one command at most a cycle, read
// without waiting, from senders the access list lets in; each command is a
// row of one table (supervisor/command.cpp) that names what carries it out
// and how it is logged.
#pragma once

#include <ctime>

#include <netinet/in.h>

#include "supervisor/charge.h"

// Binds the command socket on port 4000 of listen; 0, or the errno of the failure.
int VEXOcommandOpen(VEXOchargeState* state, in_addr listen);
void VEXOcommandClose(VEXOchargeState* state);

// Carries out at most one pending UDP command; never waits.
void VEXOUDPcommandCheck(VEXOchargeState* state);

// A line about an accepted UDP command: the first of each command number
// at once, the others held and said as a count at most once a minute.
void VEXOcommandLog(int command, time_t now, int priority, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
// Once a second: the counts that are due.
void VEXOcommandLogTick(time_t now);
