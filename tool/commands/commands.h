// The subcommands of pellgif. Each takes the arguments after its name and
// gives the exit status (kExitOk, kExitFailure, kExitUsage of cli/args.h)
// after any message on stderr. Each help text, beside its command, is what
// `pellgif help NAME` prints.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pellgif/optimize.hpp"

namespace pellgif_tool {

int commandInfo(const std::vector<std::string>& args);  // info.cpp
extern const char kInfoHelp[];

int commandExtract(const std::vector<std::string>& args);  // extract.cpp
extern const char kExtractHelp[];

int commandCreate(const std::vector<std::string>& args);  // create.cpp
extern const char kCreateHelp[];

int commandAdd(const std::vector<std::string>& args);  // edit.cpp
extern const char kAddHelp[];

int commandDelete(const std::vector<std::string>& args);  // edit.cpp
extern const char kDeleteHelp[];

int commandSet(const std::vector<std::string>& args);  // edit.cpp
extern const char kSetHelp[];

int commandUnoptimize(const std::vector<std::string>& args);  // unoptimize.cpp
extern const char kUnoptimizeHelp[];

int commandComment(const std::vector<std::string>& args);  // comment.cpp
extern const char kCommentHelp[];

int commandOptimize(const std::vector<std::string>& args);  // optimize.cpp
extern const char kOptimizeHelp[];

int commandSheet(const std::vector<std::string>& args);  // sheet.cpp
extern const char kSheetHelp[];

// Optimizes `animation` at `level` and writes it crash-safe to `output`
// (optimize.cpp, shared with create --optimize). With an `input` file the
// output is never larger than it. The whole-file plans are made on up to
// `threads` threads. `closing` is the closing comment written after the
// last page; `lossy` the lossiness (0: lossless). Gives the exit status
// after any message.
int optimizeAndWrite(const pellgif::Animation& animation, int level, const std::string& output,
                     const std::string& input, bool interlace = false, int threads = 1,
                     const std::optional<std::string>& closing = std::nullopt, int lossy = 0);

}  // namespace pellgif_tool
