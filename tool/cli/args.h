// The tool's command line: options in any place among the positional
// arguments, and whole numbers checked against a range. Every failure is
// reported on stderr before the caller sees false.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace pellgif_tool {

// Exit statuses of every subcommand.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // the work failed (a file, a page, a write)
constexpr int kExitUsage = 2;    // the command line is wrong

struct OptionSpec {
  const char* name;  // "--delay"
  bool takesValue;
};

struct Arguments {
  std::map<std::string, std::string> values;  // last one given wins
  std::vector<std::string> positional;
  bool has(const std::string& name) const { return values.count(name) != 0; }
  const std::string& get(const std::string& name) const { return values.at(name); }
};

// Sorts `args` of subcommand `command` into options of `specs` and
// positional arguments. Options may stand anywhere; "--" ends them; "-o"
// is "--output"; a value follows as the next argument or after "=".
bool parseArguments(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs,
                    Arguments& out, const std::string& command);

// Checks that subcommand `command` was given exactly one positional
// argument (named `input` in its help) and -o; false after a message
// "COMMAND needs exactly one INPUT (see pellgif help COMMAND)" or
// "COMMAND needs -o OUTPUT".
[[nodiscard]] bool needOneInputAndOutput(const Arguments& a, const std::string& command,
                                         const char* input = "IN", const char* output = "OUT");

// A whole number from `min` to `max`; `what` names it in the message.
bool parseNumber(const std::string& text, long min, long max, long& out, const std::string& what);

}  // namespace pellgif_tool
