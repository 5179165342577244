// Processes of this machine as /proc lists them, for tests that follow the
// children a daemon leaves behind; and running a program to its end.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace cvtest {

struct ProcessStat {
    pid_t pid = 0;
    std::string state; // "R", "S", "Z", ...
    pid_t parent = 0;
    pid_t session = 0;
};

// Runs args[0] with args and waits for it: its exit status, 127 when it could
// not be run, -1 when it did not exit.
inline int RunProgram(const std::vector<std::string>& args)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every process whose stat line could be read.
inline std::vector<ProcessStat> Processes()
{
    std::vector<ProcessStat> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The command name in parentheses may hold blanks; the fields follow its last ')'.
        const size_t close = line.rfind(')');
        if (close == std::string::npos || close + 2 > line.size()) continue;
        std::istringstream rest(line.substr(close + 2));
        ProcessStat process;
        pid_t group = 0;
        rest >> process.state >> process.parent >> group >> process.session;
        if (!rest) continue;
        process.pid = std::stoi(name);
        found.push_back(process);
    }
    return found;
}

} // namespace cvtest
