#pragma once
// The error of a start whose program could not be found: Spawn and Pty::Start throw it
// when exec fails with ENOENT. what() is the start's usual text ("context: No such file or
// directory"); the fields say what was missing and where it was looked for, so a caller
// can tell the user what to install.
//
//   try { Spawn(o); } catch (const CommandNotFound& e) { ... e.Command(), e.SearchPath() }
//
// A program that exists but whose "#!" line names an interpreter that does not also fails
// with ENOENT; then the interpreter is the missing command and Script() names the program.
// A value type; any thread.

#include <string>
#include <string_view>

#include "common/error.h"

namespace pendrel::platform {

class CommandNotFound : public common::Error {
 public:
  // The failed exec of argv0 with the search path the child had; what() is
  // "context: cause".
  CommandNotFound(std::string_view context, std::string_view cause, const std::string& argv0,
                  std::string_view search_path);

  // The start's context sentence, the part of what() before ": ".
  const std::string& Context() const { return context_; }
  // The missing program as named: a bare name looked up on SearchPath(), or a path.
  const std::string& Command() const { return command_; }
  // The PATH that was searched; empty when Command() is a path, which is not searched.
  const std::string& SearchPath() const { return search_path_; }
  // The program whose "#!" line names Command(), or "".
  const std::string& Script() const { return script_; }

 private:
  std::string context_;
  std::string command_;
  std::string search_path_;
  std::string script_;
};

}  // namespace pendrel::platform
