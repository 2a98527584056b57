// What the tool tells its user on stderr: failures, the meaning of a
// filter status, hints for damaged files, and progress of long jobs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host.h"

namespace pellgif_tool {

// "pellgif: MESSAGE" on stderr.
void fail(const std::string& message);

// The status in words, with its name: "no such page (GIF_E_NOPAGE)".
std::string describeStatus(int32_t status);

// "; --tolerant reads what it can" when `status` says the file is damaged
// and the reading was not tolerant already; otherwise empty.
std::string tolerantHint(int32_t status, bool tolerant);

// True for the statuses of a damaged file (cut short, broken blocks,
// corrupt image data).
bool isDamageStatus(int32_t status);

// "page N: WHAT FAILED at byte OFFSET", without " at byte OFFSET" when
// `offset` is 0 (the filter did not say).
std::string damageText(int page, int32_t status, int32_t offset);

// What the tool's readers do with a damaged file: refuse it (edits and new
// files made from it), give the pages before the damage with a warning, or
// also what the damaged page has (--tolerant).
enum class Damaged { Refuse, IntactPages, WhatItHas };

// The failure of a read of `description`: damageText of its damage when
// it has one (the page and the byte), else describeStatus(status).
std::string readFailure(const pellhost::FileDescription& description, int32_t status);

// The damaged pages of one input, each warned of once on stderr:
// "pellgif: warning: NAME: page N: ... at byte OFFSET".
class DamageLog {
 public:
  DamageLog(std::string name, Damaged policy) : name_(std::move(name)), policy_(policy) {}
  // Warns of page `page` unless it was warned of already.
  void note(int page, int32_t status, int32_t offset);
  // Warns of the damage a description stopped at, unless noted already.
  void note(const pellhost::FileDescription& description);
  bool any() const { return !pages_.empty(); }
  Damaged policy() const { return policy_; }
  // The exit status the damage gives: 1 unless the damaged pages were
  // read tolerantly.
  int exitStatus() const;

 private:
  std::string name_;
  Damaged policy_;
  std::vector<int> pages_;
};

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
