// EEPROM access: one byte read or written through the status exchange.
#pragma once

#include <cstdio>

#include "lib/ByteArray.h"
#include "avr/vexo.h"

// Reads the EEPROM byte at adrs; *pkt receives the answering status.
byte VEXOreadEEPROM(FILE* f, byte adrs, VEXOreply* pkt);
// Writes value to the EEPROM byte at adrs.
void VEXOwriteEEPROM(FILE* f, byte adrs, byte value);
// For a one-shot through the supervisor: a read and a write (without the
// line on standard output) that end nothing when the board does not take
// them, false then; *pkt and *rep receive the answering status.
bool VEXOreadEEPROMtry(FILE* f, byte adrs, VEXOreply* pkt);
bool VEXOwriteEEPROMtry(FILE* f, byte adrs, byte value, VEXOreply* rep);
// The line a write prints before it goes out.
void VEXOprintEEPROMwrite(byte adrs, byte value);
// 1 wrong address, 2 not acknowledged yet, 0 done.
int VEXOEEPROMcallback(ByteArrayRef req1, ByteArrayRef rep1);
// 0 once the board has left the read (eeAck clear), 1 before.
int VEXOEEPROMdoneCallback(ByteArrayRef req1, ByteArrayRef rep1);
