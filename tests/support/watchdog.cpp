#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "support/sanitizer.h"

namespace talvor::test {
namespace {

// The test that is running in the thread that makes a watchdog, for its
// report.
std::string currentTest() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return test == nullptr ? std::string("(no test)")
                         : std::string(test->test_suite_name()) + "." + test->name();
}

}  // namespace

double timeScale() {
  double scale = kThreadSanitized ? 10 : kSanitized ? 4 : 1;
  if (const char* factor = std::getenv("TALVOR_TEST_TIME_SCALE")) {
    const double given = std::strtod(factor, nullptr);
    if (given > 0) {
      scale *= given;
    }
  }
  return scale;
}

std::chrono::milliseconds scaledBound(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * timeScale() * 1000));
}

Watchdog::Watchdog(std::string what, std::chrono::milliseconds bound,
                   std::function<std::string()> whereItWaits, std::function<void()> onExpiry)
    : what_(currentTest() + ": " + std::move(what)),
      bound_(bound),
      whereItWaits_(std::move(whereItWaits)),
      onExpiry_(std::move(onExpiry)),
      thread_([this] { watch(); }) {}

Watchdog::~Watchdog() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    over_ = true;
  }
  ended_.notify_all();
  thread_.join();
}

std::string Watchdog::expiry() {
  const std::lock_guard<std::mutex> hold(lock_);
  return expiry_;
}

void Watchdog::watch() {
  std::unique_lock<std::mutex> hold(lock_);
  if (ended_.wait_for(hold, bound_, [&] { return over_; })) {
    return;
  }
  hold.unlock();
  std::ostringstream report;
  report << "watchdog: " << what_ << " has not ended after "
         << std::chrono::duration<double>(bound_).count() << " s (TALVOR_TEST_TIME_SCALE "
         << timeScale() << "); it waits in: " << (whereItWaits_ ? whereItWaits_() : "(unknown)");
  const std::string text = report.str();
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  hold.lock();
  expiry_ = text;
  hold.unlock();
  if (!onExpiry_) {
    std::fflush(stdout);
    std::_Exit(1);
  }
  onExpiry_();
}

}  // namespace talvor::test
