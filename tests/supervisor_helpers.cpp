#include "tests/supervisor_helpers.h"

#include <cstdlib>

#include "tests/netns.h"

void SupervisorTest::SetUp()
{
    SimTest::SetUp();
    // Never a supervisor without the fake bound over the real shutdown.
    if (!privateNetwork() || !privateMounts())
        GTEST_SKIP() << "needs private network and mount namespaces (run as root)";
    ASSERT_FALSE(dir.empty()) << "no temporary directory";
    shutdownLog = dir + "/shutdown.log";
    const std::string bin = makeFakeShutdown(dir, shutdownLog);
    // The control socket and the power-down flag in the test's directory,
    // never the host's /run; the count of returns there too, never in /var.
    env = {"PATH=" + bin + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"), "VEXO_CONTROL_DIR=" + dir,
           "STATE_DIRECTORY=" + dir};
}

void SupervisorTest::TearDown() { SimTest::TearDown(); }

Background SupervisorTest::startVexo(const std::vector<std::string>& args, const std::string& name, bool newSession)
{
    if (!started)
        startSim();
    return startVexoOn(simServerSlavePath(sim), args, name, newSession);
}

Background SupervisorTest::startVexoOn(const std::string& device, const std::vector<std::string>& args,
                                       const std::string& name, bool newSession)
{
    if (!started)
        startSim();
    std::vector<std::string> argv{programPath("vexo")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> e = env;
    e.insert(e.end(), extraEnv.begin(), extraEnv.end());
    e.push_back("VEXO_DEVICE=" + device);
    return startProgram(argv, e, dir + "/" + name, newSession);
}
