// Child programs of the supervisor (event hooks, the shutdown command).
#pragma once

#include <sys/types.h>

// How a child program starts: standard streams on /dev/null, default signal
// dispositions, a session of its own. Descriptors above 2 are always closed.
struct VEXOspawnRules {
    bool nullStdio = false;
    bool defaultSignals = false;
    bool newSession = false;
};

// Starts path with argv and envp; its pid, or -1 with *error the reason
// (the fork's or the exec's). Waits only until the exec.
pid_t VEXOspawn(const char* path, char* const argv[], char* const envp[], VEXOspawnRules rules, int* error);
