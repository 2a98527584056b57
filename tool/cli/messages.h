// What the tool tells its user on stderr: failures, the meaning of a
// filter status, hints for damaged files, and progress of long jobs.
#pragma once

#include <cstdint>
#include <string>

namespace pellgif_tool {

// "pellgif: MESSAGE" on stderr.
void fail(const std::string& message);

// The status in words, with its name: "no such page (GIF_E_NOPAGE)".
std::string describeStatus(int32_t status);

// "; --tolerant reads what it can" when `status` says the file is damaged
// and the reading was not tolerant already; otherwise empty.
std::string tolerantHint(int32_t status, bool tolerant);

// A clear reason when `path` cannot be read, before the filter is asked;
// false after the message.
bool checkReadable(const std::string& path);

// "pellgif: WHAT DONE of TOTAL" on one line of stderr, redrawn at each
// step, when stderr is a terminal and there is more than one step.
class Progress {
 public:
  Progress(const char* what, int total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  void step(int done);

 private:
  const char* what_;
  int total_;
  bool shown_;
  bool drawn_ = false;
};

}  // namespace pellgif_tool
