// The fixture of the tests that run the charging supervisor against a
// simulated board, in the sandbox the network-namespace main sets up.
#pragma once

#include <string>
#include <vector>

#include "tests/helpers.h"

// A simulated board for the charging supervisor: skipped without a private
// network, with a recording fake "shutdown" first in PATH (log: shutdownLog).
class SupervisorTest : public SimTest {
protected:
    TempDir tmp;
    std::string dir = tmp.path();
    std::string shutdownLog;
    void SetUp() override;
    void TearDown() override;
    // Starts vexo ARGS in the background on the board, output to dir/NAME.
    Background startVexo(const std::vector<std::string>& args, const std::string& name, bool newSession = false);
    // The same on another device (the board is started all the same).
    Background startVexoOn(const std::string& device, const std::vector<std::string>& args, const std::string& name,
                           bool newSession = false);

    // More of the supervisor's environment ("NAME=VALUE"), for the next start.
    std::vector<std::string> extraEnv;

private:
    std::vector<std::string> env;
};
