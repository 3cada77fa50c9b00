// Test output goes out line by line as it is written: under Wine a test's standard output is a
// pipe, fully buffered by the C runtime, and a test killed at its time limit would otherwise take
// the name of the test that hung with it.
#include <cstdio>

namespace {

const bool kUnbuffered = [] {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  return true;
}();

}  // namespace
