// Runs the Debian analysers on a btsnoop file and splits their output.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace linktest {

// Whole stdout+stderr of a command (run without a shell: argv form).
std::string run_capture(const std::vector<std::string> &argv);
// tshark -r FILE -V, split into one text per frame.
std::vector<std::string> tshark_frames(const std::string &file);
// btmon -r FILE.
std::string btmon_read(const std::string &file);
bool tool_present(const char *path);
// Success when every analyser is installed; else names the missing ones, as
// `make deps` installs them and a test that cannot run them must not pass.
::testing::AssertionResult tools_present(std::initializer_list<const char *> paths);

} // namespace linktest
