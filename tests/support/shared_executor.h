#pragma once
// One executor for the tests of objects that need one, living until the process ends.

#include "common/executor.h"

namespace pendrel::test {

inline common::Executor& SharedExecutor() {
  // Never destroyed: a test that leaves an agent or a console running must not make the
  // process wait for it at exit.
  static common::Executor* const exec = new common::Executor();
  return *exec;
}

}  // namespace pendrel::test
