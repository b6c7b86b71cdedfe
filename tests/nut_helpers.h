// Network UPS Tools for the tests: Debian's dummy-ups driver, upsd and upsc
// with the example configuration of dist/nut pointed at the test's pipe,
// directory and loopback, run as root and ended by PID. No upsmon runs:
// nothing of NUT's may shut anything down.
#pragma once

#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/helpers.h"
#include "tests/supervisor_helpers.h"

// The first of paths that can be run, or "".
inline std::string nutFirstExisting(std::initializer_list<const char*> paths)
{
    for (const char* p : paths)
        if (access(p, X_OK) == 0)
            return p;
    return "";
}

// The example file of dist/nut with its lines edited by fn.
inline std::string nutExample(const std::string& name, const std::function<std::string(const std::string&)>& fn)
{
    std::istringstream in(readFile(std::string(VEXO_SOURCE_DIR) + "/dist/nut/" + name));
    std::string out;
    for (std::string line; std::getline(in, line);)
        out += fn(line);
    return out;
}

// The supervisor's test with NUT's programs found (skipped without them,
// failed under CI) and their configuration, start, end and questions.
class NutTest : public SupervisorTest {
protected:
    Background driver, upsd;
    std::string upsc, driverPath, upsdPath;
    std::vector<std::string> nutEnv;

    void SetUp() override
    {
        SupervisorTest::SetUp();
        if (IsSkipped())
            return;
        driverPath = nutFirstExisting({"/lib/nut/dummy-ups", "/usr/lib/nut/dummy-ups"});
        upsdPath = nutFirstExisting({"/lib/nut/upsd", "/usr/lib/nut/upsd", "/usr/sbin/upsd"});
        upsc = nutFirstExisting({"/usr/bin/upsc", "/bin/upsc"});
        if (driverPath.empty() || upsdPath.empty() || upsc.empty()) {
            if (getenv("CI") != nullptr)
                FAIL() << "CI: nut-server and nut-client must be installed (tools/test.sh installs them)";
            GTEST_SKIP() << "needs Debian's nut-server and nut-client (apt-get install nut-server nut-client)";
        }
    }
    void TearDown() override
    {
        stopNut();
        SupervisorTest::TearDown();
    }
    // The dist/nut examples, pointed at this test's pipe, directory and loopback.
    void writeConfig(const std::string& pipe)
    {
        std::ofstream(dir + "/ups.conf") << nutExample("ups.conf", [&](const std::string& l) {
            return l.find("port = ") != std::string::npos ? "\tport = " + pipe + "\n" : l + "\n";
        });
        std::ofstream(dir + "/upsd.conf") << "LISTEN 127.0.0.1 3493\n"
                                          << nutExample("upsd.conf", [](const std::string& l) {
                                                 return l.rfind("LISTEN ", 0) == 0 ? std::string() : l + "\n";
                                             });
        std::ofstream(dir + "/upsd.users") << nutExample("upsd.users", [](const std::string& l) { return l + "\n"; });
        chmod((dir + "/upsd.users").c_str(), 0600);
        mkdir((dir + "/state").c_str(), 0700);
        nutEnv = {"NUT_CONFPATH=" + dir, "NUT_STATEPATH=" + dir + "/state", "NUT_ALTPIDPATH=" + dir + "/state"};
    }
    void startNut()
    {
        driver = startProgram({driverPath, "-a", "vexo", "-u", "root", "-F"}, nutEnv, dir + "/driver.txt");
        upsd = startProgram({upsdPath, "-u", "root", "-F"}, nutEnv, dir + "/upsd.txt");
    }
    void stopNut()
    {
        stopProgram(&upsd);
        stopProgram(&driver);
    }
    // upsc vexo@127.0.0.1 [VAR]: its output and error, trimmed.
    std::string ask(const std::string& var = "")
    {
        std::vector<std::string> argv{upsc, "vexo@127.0.0.1"};
        if (!var.empty())
            argv.push_back(var);
        const RunResult r = runProgram(argv, {}, 5000);
        std::string text = r.out + r.err;
        // upsc says this on every run without certificates; it is not the answer.
        const std::string ssl = "Init SSL without certificate database\n";
        for (size_t at; (at = text.find(ssl)) != std::string::npos;)
            text.erase(at, ssl.size());
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }
    // Waits until ask(var) satisfies ok; returns the last answer.
    std::string waitAnswer(const std::string& var, const std::function<bool(const std::string&)>& ok, int timeoutMs)
    {
        std::string last;
        waitFor(
            [&] {
                last = ask(var);
                return ok(last);
            },
            timeoutMs);
        return last;
    }
};
