// The service manager's notifications (NOTIFY_SOCKET): READY=1, STATUS=
// and WATCHDOG=1. Without NOTIFY_SOCKET nothing is sent.
#pragma once

constexpr int VEXO_NOTIFY_STATUS_MAX = 160;

// Opens the notification socket and reads the watchdog's period.
void VEXOnotifyStart();

// Sends text (lines NAME=value) to the service manager without waiting;
// nothing without NOTIFY_SOCKET. 0 when the datagram could not go out at
// once (the manager is not reading), else 1.
int VEXOnotify(const char* text);

// Sends WATCHDOG=1 when the watchdog is on and a quarter of its period has passed.
void VEXOwatchdog();
