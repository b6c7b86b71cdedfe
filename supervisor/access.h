// The access list of the UDP command port (--allow): who may steer the
// supervisor, and one line a minute at most about those refused.
#pragma once

#include <ctime>

#include <netinet/in.h>

#include "avr/vexo_settings.h"

// Commands from now on are let in by the list of settings (kept by the caller).
void VEXOaccessStart(const VEXOsettings* settings);

// 1 when the access list lets the sender's commands in.
int VEXOallowed(const sockaddr_in* from);

// Counts a refused datagram: the first line at once, the others as a count
// at most once a minute.
void VEXOrefused(const sockaddr_in* from, time_t now);
// Once a second: the count that is due.
void VEXOrefusedTick(time_t now);
