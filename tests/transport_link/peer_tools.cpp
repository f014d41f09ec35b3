/*
 * Starts external analysers as child processes and returns their output as text for tests to
 * search. The capture function does the process work, and the tshark and btmon readers build on
 * it. An exit status is not reported, so a failed run shows just in the text.
 */
#include "peer_tools.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace linktest {

bool tool_present(const char *path)
{
    return access(path, X_OK) == 0;
}

::testing::AssertionResult tools_present(std::initializer_list<const char *> paths)
{
    std::string missing;
    for (const char *p : paths)
        if (!tool_present(p))
            missing += std::string(missing.empty() ? "" : ", ") + p;
    if (missing.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "missing analyser: " << missing << " (make deps installs it)";
}

std::string run_capture(const std::vector<std::string> &argv)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        // Error text shares the pipe, so an analyser's complaint ends up in the captured output.
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // No PATH search takes place, so argv[0] must be a full path.
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent's write end must be closed, or the read loop would never see end of file.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        out.append(buf, (size_t)n);
    close(fds[0]);
    int st = 0;
    // Waits after reading, because a child blocked on a full pipe would never exit.
    waitpid(pid, &st, 0);
    return out;
}

std::vector<std::string> tshark_frames(const std::string &file)
{
    std::string out = run_capture({"/usr/bin/tshark", "-r", file, "-V"});
    std::vector<std::string> frames;
    size_t lineStart = 0;
    while (lineStart < out.size()) {
        size_t lineEnd = out.find('\n', lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = out.size();
        std::string line = out.substr(lineStart, lineEnd - lineStart);
        // "Frame 12: ..." starts a new text, while "Frame Number: 12" does not, as a digit must
        // follow the space. Lines before the first header are dropped.
        bool header = line.rfind("Frame ", 0) == 0 && line.size() > 6 && line[6] >= '0' && line[6] <= '9';
        if (header)
            frames.emplace_back();
        if (!frames.empty())
            frames.back() += line + "\n";
        lineStart = lineEnd + 1;
    }
    return frames;
}

std::string btmon_read(const std::string &file)
{
    return run_capture({"/usr/bin/btmon", "-r", file});
}

} // namespace linktest
