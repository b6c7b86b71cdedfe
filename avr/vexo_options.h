// The command line: the options as a table, checked before the device is
// opened and carried out on the request; the settings they fill for the
// supervisor, which --charge starts through the hook main registers.
#pragma once

#include <cstdint>
#include <cstdio>

#include "lib/ByteArray.h"
#include "avr/vexo_settings.h"

// Device used when VEXO_DEVICE is unset or empty.
constexpr const char* VEXO_DEFAULT_DEVICE = "/dev/ttyT3S0";

// Text of --log, at most 127 characters; read by nothing after, kept as --log's documented store.
extern char IPADRS[128];

// The serial device: $VEXO_DEVICE when set and not empty, else the default.
const char* VEXOdevicePath();

// Checks the command line before anything touches the board: the values of
// the supervisor's field settings (--listen, --allow, --event-cmd,
// --shutdown-volts, --ups-file), none of them after --charge, and no
// shortening of --shutdown; 0 when good, else 2 after a message on standard
// error. Notes the supervisor settings that follow the --charge that starts
// the supervisor (VEXOignoredAfterCharge).
int VEXOcheckOptions(int argc, char** argv);

// The supervisor settings (--on, --off, --shutdown, --log) that followed the
// --charge that started the supervisor and so never took effect, as
// "--NAME VALUE ..." from VEXOcheckOptions; empty when none did.
const char* VEXOignoredAfterCharge();

// 1 when the command line VEXOcheckOptions read last starts the supervisor.
int VEXOstartsSupervisor();

// Walks the command line, editing the request and running immediate actions;
// returns 1 when the request must be sent, and sets *loops to 1 when the
// status report must be printed.
int VEXOprocessOptions(FILE* file, ByteArrayRef bReq, void* data, int* loops, int argc, char** argv);

// The name of the first option on the command line that the supervisor
// steers itself (or --charge), nullptr when none.
const char* VEXOsupervisorOwnedOption(int argc, char** argv);

// What --charge of a current in range starts: the supervisor, on the port f
// with the target targetI (µA) and the settings the options gave. It does
// not return.
using VEXOchargeFunc = void (*)(FILE* f, std::int32_t targetI, const VEXOsettings* settings, void* data);
void VEXOonCharge(VEXOchargeFunc fn, void* data);

// Prints the texts of the --help and --version on the command line, in
// their order, for a run that ends before the board is reached.
void VEXOprintHelpAndVersion(int argc, char** argv);
