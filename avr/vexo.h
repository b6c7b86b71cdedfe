// The battery back-up board's records as the program handles them: the
// callbacks that plug it into the run driver and the conversions of the
// status report. The wire records, datagrams and constants shared with the
// simulator and the tools are in vexo_wire.h; the command line is
// vexo_options.h's, EEPROM access vexo_eeprom.h's.
//
// Records inside byte buffers are copied in and out with memcpy
// (VEXOreply_Get, VEXOrequest_Get, VEXOrequest_Put), never accessed through a
// cast pointer.
#pragma once

#include <cstdint>
#include <cstdio>

#include "lib/ByteArray.h"
#include "lib/base.h"
#include "avr/vexo_wire.h"

// Copies of the records at the start of a view's bytes, and back.
VEXOreply VEXOreply_Get(ByteArrayRef b);
VEXOrequest VEXOrequest_Get(ByteArrayRef b);
void VEXOrequest_Put(ByteArrayRef b, const VEXOrequest& r);

// Builds a request from the reply (same outputs and PWM, no sleep, LED rule); returns 13.
int VEXOrequestInitFromReply(ByteArrayRef bRep, ByteArrayRef bReq);

// 0 when the reply shows the requested outputs and PWM values, 1 otherwise.
int VEXOcallback(ByteArrayRef bReq, ByteArrayRef bRep);

// The driver's task hook: does nothing and returns 0.
int VEXOtask2Do(FILE* f2, int task, ByteArrayRef bReq, ByteArrayRef bRep, void* data);

// Prints the 15-line status report of the reply on standard output.
void VEXOreplyPacket_Print(ByteArrayRef bRep, void* data);

// Degrees Fahrenheit of a signed Celsius value with 7 fraction bits.
float tempF(std::int16_t tmp);
// Battery volts of raw ticks.
float battV(word ticks);
// Battery microamperes of raw ticks.
int battI(word ticks);
// Degrees Fahrenheit of a reply's raw temp (offset of 7 removed first).
float VEXOtemperature(word temp);
