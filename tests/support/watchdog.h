// A bound on how long one run in a test may take: the run of the
// executable (runProgram) or a run in process over the file system in
// memory. A run that hangs fails within seconds, with a report of what it
// waits on, instead of holding the test until CTest's own time limit.
#ifndef TALVOR_TESTS_SUPPORT_WATCHDOG_H_
#define TALVOR_TESTS_SUPPORT_WATCHDOG_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace talvor::test {

// The factor by which every bound grows: the environment variable
// TALVOR_TEST_TIME_SCALE (a positive number, which the test presets of slow
// builds set: the sanitizers', valgrind's, Wine's), and 4 more in a
// sanitized build, 10 more under ThreadSanitizer.
double timeScale();

// `seconds` of an unhurried build, times timeScale().
std::chrono::milliseconds scaledBound(double seconds);

// Watches one run from its making to its end. When the run is still going
// after `bound`, its own thread writes to standard error what the run is
// (`what`), how long it waited and where (`whereItWaits()`, called then,
// on that thread), and then calls `onExpiry` (which ends the run, say by
// ending the child process) or, without one, ends the test program with
// status 1: a thread of the test that hangs cannot be unwound.
class Watchdog {
 public:
  Watchdog(std::string what, std::chrono::milliseconds bound,
           std::function<std::string()> whereItWaits, std::function<void()> onExpiry = {});
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // The report written when the bound passed; empty while it has not.
  std::string expiry();

 private:
  void watch();

  const std::string what_;
  const std::chrono::milliseconds bound_;
  const std::function<std::string()> whereItWaits_;
  const std::function<void()> onExpiry_;
  std::mutex lock_;
  std::condition_variable ended_;
  bool over_ = false;
  std::string expiry_;
  std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace talvor::test

#endif  // TALVOR_TESTS_SUPPORT_WATCHDOG_H_
