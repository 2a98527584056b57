/*
 * Sorts a subcommand's arguments into option values and positionals against a table of specs, and
 * checks numbers and the one-input, one-output shape. parseArguments runs first and fills an
 * Arguments, which the later checks look up by long option name. A check that fails reports the
 * problem itself through fail, so its caller has just to stop.
 */
#include "cli/args.h"

#include <algorithm>
#include <charconv>

#include "cli/messages.h"

namespace pellgif_tool {

bool parseArguments(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs,
                    Arguments& out, const std::string& command) {
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // A lone "-" is shorter than two characters and so stays positional, which lets it name
    // standard input.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      out.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "-o") arg = "--output";
    std::string name = arg, value;
    bool inlineValue = false;
    // Splits at the first "=", so "--comment=a=b" gives the value "a=b". An empty value after "="
    // still counts as given.
    if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inlineValue = true;
    }
    auto known = std::find_if(specs.begin(), specs.end(),
                              [&](const OptionSpec& s) { return name == s.name; });
    if (known == specs.end()) {
      fail("unknown option " + name + " for '" + command + "' (see pellgif help " + command + ")");
      return false;
    }
    if (known->takesValue && !inlineValue) {
      if (i + 1 >= args.size()) {
        fail("option " + name + " needs a value");
        return false;
      }
      // The next argument is taken whatever it looks like: "--delay -5" yields "-5", and the range
      // check refuses it later.
      value = args[++i];
    } else if (!known->takesValue && inlineValue) {
      fail("option " + name + " takes no value");
      return false;
    }
    out.values[name] = value;
  }
  return true;
}

bool parseNumber(const std::string& text, long min, long max, long& out, const std::string& what) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so the end must be compared too or
  // "12x" would pass as 12. Empty text fails through ec, and out is written only on success.
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    fail(what + " must be a whole number from " + std::to_string(min) + " to " +
         std::to_string(max) + ", not '" + text + "'");
    return false;
  }
  out = value;
  return true;
}

bool needOneInputAndOutput(const Arguments& a, const std::string& command, const char* input,
                           const char* output) {
  if (a.positional.size() != 1) {
    fail(command + " needs exactly one " + input + " (see pellgif help " + command + ")");
    return false;
  }
  if (!a.has("--output")) {
    fail(command + " needs -o " + output);
    return false;
  }
  return true;
}

}  // namespace pellgif_tool
