// The control socket, supervisor side: the records and the socket's path
// are avr/vexo_control.h's; here the supervisor listens on the socket and
// serves the one-shots between its cycles, without waiting.
#pragma once

#include <array>
#include <cstdio>
#include <ctime>

#include <sys/types.h>

#include "avr/vexo_control.h"
#include "supervisor/syslog.h"

struct VEXOcontrolClient {
    int fd = -1;
    int served = 0;       // requests answered
    bool pending = false; // req waits for its turn
    VEXOcontrolRequest req{};
    time_t since = 0; // last request
};

struct VEXOcontrol {
    int listenFd = -1;
    std::array<char, VEXO_CONTROL_PATH_MAX> path{};
    std::array<VEXOcontrolClient, VEXO_CONTROL_CLIENTS> clients{};
    int connected = 0;
    VEXOlimiter refusedLine{}; // the line about refused users
};

// Makes the directory (when missing) and listens on the device's socket;
// logs and leaves the socket closed on failure.
void VEXOcontrolOpen(VEXOcontrol* ctl, const char* device);

// Closes the socket and its clients and removes it.
void VEXOcontrolClose(VEXOcontrol* ctl);

// Between cycles, without waiting: takes new clients and their requests,
// and carries out the pending changes on the port f (repAll: a reply buffer).
void VEXOcontrolServe(VEXOcontrol* ctl, FILE* f, ByteArrayRef repAll);

// A request of the n bytes at data (n < 0: a failed receive) in *r; false
// when they are no request this socket serves.
bool VEXOcontrolRequestRead(const byte* data, ssize_t n, VEXOcontrolRequest* r);

// Answers the pending status requests with rep, a record received after them.
void VEXOcontrolStatus(VEXOcontrol* ctl, const VEXOreply& rep);
