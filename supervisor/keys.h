// The supervisor's keys (--key): with one, a UDP command is carried out
// only when it comes as a keyed datagram (lib/keyed.h) with a good tag and
// a sequence number its sender has not used before; every other datagram is
// refused, counted, and said in the log at most once a minute. The highest
// number taken from each sender is kept in the state directory, so a
// datagram taken before the supervisor restarted is refused after it too.
// The answers and telemetry datagrams go out keyed as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include <netinet/in.h>

#include "avr/vexo_settings.h"

// Senders whose windows are kept; a new one takes the place of the one heard least recently.
constexpr int VEXO_KEY_SENDERS_MAX = 32;
// The file of the senders' numbers in the state directory.
constexpr char VEXO_KEYS_FILE[] = "senders";

// Loads the keys of settings (none: commands stay plain) and the senders' numbers.
void VEXOkeysStart(const VEXOsettings* settings);
// True when a key is in use.
bool VEXOkeysOn();

// The plain command inside the keyed datagram of len bytes at data from the
// sender from, copied into out (outSize bytes at most); its length, or -1
// when the datagram is refused (counted and logged).
int VEXOkeysOpen(const std::uint8_t* data, size_t len, const sockaddr_in& from, time_t now, void* out, size_t outSize);
// Counts a refused datagram of the verdict (lib/keyed.h) from from.
void VEXOkeysRefused(int verdict, const sockaddr_in& from, time_t now);

// body as it goes out: keyed when a key is in use, else as it is. The
// length in out (room for len + KEYED_OVERHEAD), 0 when it does not fit.
size_t VEXOkeysSeal(const void* body, size_t len, std::uint8_t* out, size_t outSize);

// Once a second: the count of refusals that is due.
void VEXOkeysTick(time_t now);
// The path of the senders' file.
const char* VEXOkeysStatePath();
