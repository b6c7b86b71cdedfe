// The supervisor's voice: lines in the system log and on standard error
// that never wait, and one rate limiter for every line that may go out at
// most once a minute.
//
// Nothing is logged until the supervisor starts (VEXOlogStart): a one-shot
// vexo prints only what its options print.
#pragma once

#include <cstdarg>
#include <ctime>

// At most one line this often about one kind of event.
constexpr int VEXO_LIMIT_S = 60;

// From now on lines go to the system log (ident vexo, facility daemon).
void VEXOlogStart();
// True once started.
bool VEXOlogStarted();

// One line in the system log, once started. It never waits: a line the log
// does not take at once is dropped and counted, and the count is said once
// the log takes lines again.
void VEXOlog(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The same without the started check.
void VEXOlogLine(int priority, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
// Once a second: says how many lines were dropped, if the log takes it.
void VEXOlogTick();
// Lines dropped and not yet said.
long VEXOlogDropped();

// A line (ending in a line end) on standard error that never waits: a pipe
// or socket that does not take it at once loses it, counted; the count goes
// out before the next line that fits, or to the log when the supervisor starts.
void VEXOerror(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
long VEXOerrorDropped();

// Lines about one kind of event: the first goes out at once, those that
// follow within VEXO_LIMIT_S are held and said as a count once it has passed.
// Plain data: all zero is a limiter that has said nothing yet.
struct VEXOlimiter {
    time_t said; // when the last line went out
    long held;   // events since, not said yet
};

// An event at now: true when its line goes out now (nothing held, the
// last line VEXO_LIMIT_S or more ago), else false and the event is held.
bool VEXOlimiterAtOnce(VEXOlimiter* l, time_t now);

// An event at now whose line is said at once or never: true when the last
// line went out VEXO_LIMIT_S or more ago (now is noted), else false.
bool VEXOlimiterAllow(VEXOlimiter* l, time_t now);

// Once a second: the count of held events when their line is due now (the
// count then starts again), else 0.
long VEXOlimiterDue(VEXOlimiter* l, time_t now);
