// The texts of the run's report: the error report, console error messages,
// the banner, the error kinds' names and the console's line ends.
#include <gtest/gtest.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/errors.h"
#include "driver/driver.h"
#include "driver/run.h"
#include "platform/platform.h"
#include "support/expect_error.h"
#include "support/image.h"

namespace talvor {
namespace {

TEST(FormatErrorReport, KindModuleAddressAndMessage) {
  EXPECT_EQ(formatErrorReport("EZCompressionError", "talvor2bmp", 0x0000ABCD, "data error"),
            "Exception EZCompressionError in module talvor2bmp at 0000ABCD.\ndata error.");
}

TEST(FormatErrorReport, FullStopOnlyWhenMissing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"data error", "data error."},
      {"Cannot open file a.img", "Cannot open file a.img."},
      {"Cannot open file a.", "Cannot open file a."},
      {"ends.", "ends."},
      {"...", "..."},
      {".", "."},
      {"x", "x."},
      {"", ""},
      {"I/O error 32", "I/O error 32."},
      {"a. b", "a. b."},
  };
  for (const auto& [message, shown] : cases) {
    EXPECT_EQ(formatErrorReport("EFOpenError", "m.exe", 0x401000, message),
              "Exception EFOpenError in module m.exe at 00401000.\n" + shown)
        << message;
  }
}

TEST(FormatErrorReport, AddressIsEightUpperCaseHexDigits) {
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {{0, "00000000"},
                                                                    {0x1, "00000001"},
                                                                    {0xabcdef, "00ABCDEF"},
                                                                    {0x12345678, "12345678"},
                                                                    {0xFFFFFFFF, "FFFFFFFF"}};
  for (const auto& [address, hex] : cases) {
    EXPECT_EQ(formatErrorReport("EReadError", "t", address, "Stream read error"),
              "Exception EReadError in module t at " + hex + ".\nStream read error.");
  }
}

TEST(InOutErrorMessage, SystemCodes) {
  const std::vector<std::pair<int, std::string>> cases = {{2, "File not found"},
                                                          {3, "Invalid filename"},
                                                          {4, "Too many open files"},
                                                          {5, "File access denied"},
                                                          {105, "I/O error 105"},
                                                          {0, "I/O error 0"},
                                                          {1, "I/O error 1"},
                                                          {6, "I/O error 6"},
                                                          {32, "I/O error 32"},
                                                          {-1, "I/O error -1"},
                                                          {2147483647, "I/O error 2147483647"}};
  for (const auto& [code, message] : cases) {
    EXPECT_EQ(inOutErrorMessage(code), message) << code;
  }
}

TEST(BannerText, TitleThenCredit) {
  const std::string banner = bannerText();
  const std::string title = "Talvor to BMP. ";
  ASSERT_GT(banner.size(), title.size());
  EXPECT_EQ(banner.substr(0, title.size()), title);
  EXPECT_NE(banner[title.size()], ' ');
  EXPECT_EQ(banner.find_first_of("\r\n"), std::string::npos);
}

TEST(ErrorKinds, NamesAndFamilies) {
  const std::string m = "message";
  EXPECT_STREQ(Exception(m).kindName(), "Exception");
  EXPECT_STREQ(EZLibError(m).kindName(), "EZLibError");
  EXPECT_STREQ(EZCompressionError(m).kindName(), "EZCompressionError");
  EXPECT_STREQ(EStreamError(m).kindName(), "EStreamError");
  EXPECT_STREQ(EFOpenError(m).kindName(), "EFOpenError");
  EXPECT_STREQ(EFCreateError(m).kindName(), "EFCreateError");
  EXPECT_STREQ(EReadError(m).kindName(), "EReadError");
  EXPECT_STREQ(EWriteError(m).kindName(), "EWriteError");
  EXPECT_STREQ(EOutOfMemory(m).kindName(), "EOutOfMemory");
  EXPECT_STREQ(EInOutError(m).kindName(), "EInOutError");

  const EZCompressionError compression(m);
  EXPECT_NE(dynamic_cast<const EZLibError*>(&compression), nullptr);
  const EFOpenError open("Cannot open file x");
  EXPECT_NE(dynamic_cast<const EStreamError*>(&open), nullptr);
  EXPECT_EQ(open.message(), "Cannot open file x");
  EXPECT_STREQ(open.what(), "Cannot open file x");
  const EWriteError write(m);
  EXPECT_NE(dynamic_cast<const EStreamError*>(&write), nullptr);
  const EReadError read(m);
  EXPECT_NE(dynamic_cast<const EStreamError*>(&read), nullptr);
  const EFCreateError create(m);
  EXPECT_NE(dynamic_cast<const EStreamError*>(&create), nullptr);
  EXPECT_EQ(dynamic_cast<const EStreamError*>(static_cast<const Exception*>(&compression)),
            nullptr);
}

// Two places that raise errors, kept apart by the compiler.
[[gnu::noinline]] void raiseReadError() {
  throw streamReadError();
}
[[gnu::noinline]] void raiseWriteError() {
  throw streamWriteError();
}

std::uint32_t reportedAddressOf(void (*raise)()) {
  try {
    raise();
  } catch (const Exception& e) {
    return platform::reportedCodeAddress(e.address());
  }
  ADD_FAILURE() << "no error";
  return 0;
}

TEST(ErrorKinds, RecordTheCodeThatRaisedThem) {
  const std::uint32_t read = reportedAddressOf(&raiseReadError);
  const std::uint32_t write = reportedAddressOf(&raiseWriteError);
  EXPECT_NE(read, write);
  // Both lie in the code of this executable's image.
  const std::uint64_t codeSize = test::imageCodeSize();
  EXPECT_GT(read, 0u);
  EXPECT_LT(read, codeSize);
  EXPECT_GT(write, 0u);
  EXPECT_LT(write, codeSize);
  // And each is the same from one raise to the next.
  EXPECT_EQ(reportedAddressOf(&raiseReadError), read);
}

// Console output captured through a plain function.
std::string captured;
void capture(const char* data, std::size_t size) {
  captured.append(data, size);
}

// A run that keeps going goes on past a file's failure, which its line
// shows as "<kind>: <message>", but not past a failure of the console
// itself, nor past what is none of the run's errors: those end the run
// with their report.
TEST(KeepGoing, TheFailuresThatARunGoesOnPast) {
  struct Case {
    const char* what;
    std::exception_ptr failure;
    bool goesOn;
    std::string text;
  };
  const Case cases[] = {
      {"a damaged file", std::make_exception_ptr(EZCompressionError("data error")), true,
       "EZCompressionError: data error"},
      {"an input that cannot be opened", std::make_exception_ptr(cannotOpenFile("in/a.img")), true,
       "EFOpenError: Cannot open file in/a.img"},
      {"the general allocator's failure", std::make_exception_ptr(std::bad_alloc()), true,
       "EOutOfMemory: Out of memory"},
      {"standard output that cannot be written",
       std::make_exception_ptr(EInOutError(inOutErrorMessage(28))), false, ""},
      {"none of the run's errors", std::make_exception_ptr(std::runtime_error("x")), false, ""},
  };
  for (const Case& c : cases) {
    std::string text;
    EXPECT_EQ(failureOf(c.failure, text), c.goesOn) << c.what;
    EXPECT_EQ(text, c.text) << c.what;
  }
}

TEST(Console, LinesEndInCrLfAndWaitForTheFlush) {
  captured.clear();
  Console console(&capture);
  console.writeLine("Talvor to BMP.");
  console.write("a.img");
  EXPECT_EQ(captured, "");
  console.flush();
  EXPECT_EQ(captured, "Talvor to BMP.\r\na.img");
  console.writeLine("  - Ok");
  console.flush();
  console.flush();
  EXPECT_EQ(captured, "Talvor to BMP.\r\na.img  - Ok\r\n");
}

TEST(Console, RedirectedTextWaitsAfterTheFirstFlushUntilTheBufferFills) {
  captured.clear();
  Console console(&capture, false);
  console.writeLine("Talvor to BMP.");
  console.write("a.img");
  // The first flush reaches the device, so that one that cannot be written
  // ends the run before its first file.
  console.flushWhenWatched();
  EXPECT_EQ(captured, "Talvor to BMP.\r\na.img");
  console.writeLine("  - Ok");
  console.write("b.img");
  console.flushWhenWatched();
  EXPECT_EQ(captured, "Talvor to BMP.\r\na.img");
  // Once kHeldBytes wait, they go, in their order.
  std::string expected = captured + "  - Ok\r\nb.img";
  const std::string line(99, 'x');
  while (expected.size() - captured.size() < Console::kHeldBytes) {
    console.writeLine(line);
    expected += line;
    expected += "\r\n";
    if (expected.size() - captured.size() < Console::kHeldBytes) {
      console.flushWhenWatched();
      ASSERT_EQ(captured, "Talvor to BMP.\r\na.img");
    }
  }
  console.flushWhenWatched();
  EXPECT_EQ(captured, expected);
  console.write("c.img");
  console.flushWhenWatched();
  EXPECT_EQ(captured, expected);
  console.flush();
  EXPECT_EQ(captured, expected + "c.img");
}

// A text writer gets the flush's text from what went out of it on, the
// text owned by the flush; once done, or failed, the text is empty, nothing
// of it counts as gone out, and it is free for the next flush or a handler.
std::vector<std::string> flushedTexts;
bool failHandOver = false;
void handOver(PendingText& text, std::size_t size) {
  EXPECT_EQ(text.owner.load(), PendingText::kFlush);
  EXPECT_EQ(text.written.load(), 0u);
  flushedTexts.emplace_back(text.data, size);
  text.written.store(size / 2);  // as a write stopped part-way would leave it
  if (failHandOver) {
    throw EInOutError("Stream write error");
  }
}

TEST(Console, ATextWriterTakesTheTextAndLeavesItEmptyAndFree) {
  captured.clear();
  flushedTexts.clear();
  Console console(&capture, false, &handOver);
  for (const bool failing : {false, true}) {
    failHandOver = failing;
    console.writeLine("a.img  - Ok");
    if (failing) {
      EXPECT_THROW(console.flush(), EInOutError);
    } else {
      console.flush();
    }
    PendingText& text = console.pending();
    EXPECT_EQ(text.toHandOver(), 0u);
    EXPECT_EQ(text.written.load(), 0u);
    EXPECT_EQ(text.owner.load(), PendingText::kFree);
  }
  EXPECT_EQ(flushedTexts, (std::vector<std::string>{"a.img  - Ok\r\n", "a.img  - Ok\r\n"}));
  EXPECT_EQ(captured, "");
  failHandOver = false;
}

// What a signal's handler hands over: the text written, and a file's line
// that waits for its save only once the save has set `placed`; a line
// longer than the console holds goes to the device at once.
TEST(Console, ALineThatWaitsForItsSaveCountsOnceThePlaceIsSet) {
  captured.clear();
  Console console(&capture);
  const auto handedOver = [&] {
    return std::string(console.pending().data, console.pending().toHandOver());
  };
  console.write("a.img");
  console.writeLineOnceSet("  - Ok");
  EXPECT_EQ(handedOver(), "a.img");
  console.placed().store(true);
  EXPECT_EQ(handedOver(), "a.img  - Ok\r\n");
  console.confirmLine();
  EXPECT_FALSE(console.placed().load());
  console.write("b.img");
  console.writeLineOnceSet("  - Ok");
  EXPECT_EQ(handedOver(), "a.img  - Ok\r\nb.img");
  // The save failed: what comes next takes the waiting line's place.
  console.write("Exception");
  EXPECT_EQ(handedOver(), "a.img  - Ok\r\nb.imgException");
  EXPECT_EQ(captured, "");
  const std::string longer(PendingText::kCapacity + 1, 'n');
  console.write(longer);
  EXPECT_EQ(captured, "a.img  - Ok\r\nb.imgException" + longer);
  EXPECT_EQ(handedOver(), "");
}

TEST(Console, OnATerminalEveryFlushWhenWatchedReachesTheDevice) {
  captured.clear();
  Console console(&capture, true);
  console.write("a.img");
  console.flushWhenWatched();
  EXPECT_EQ(captured, "a.img");
  console.writeLine("  - Ok");
  console.write("b.img");
  console.flushWhenWatched();
  EXPECT_EQ(captured, "a.img  - Ok\r\nb.img");
}

void failingWriter(const char*, std::size_t) {
  throw EInOutError(inOutErrorMessage(kErrorAccessDenied));
}

TEST(Console, AFailedFlushIsNotRepeated) {
  Console console(&failingWriter);
  console.write("x");
  test::expectError<EInOutError>([&] { console.flush(); }, "EInOutError",
                                 inOutErrorMessage(kErrorAccessDenied));
  // Nothing is pending any more, so the writer is not called again.
  EXPECT_NO_THROW(console.flush());
}

TEST(Console, OnATerminalNamesShowTheirControlBytesAsQuestionMarks) {
  std::string all;
  for (int b = 0; b < 256; ++b) {
    all += static_cast<char>(b);
  }
  std::string shown = all;
  for (int b = 0; b < 0x20; ++b) {
    shown[static_cast<std::size_t>(b)] = '?';
  }
  shown[0x7F] = '?';
  EXPECT_EQ(withControlBytesShown(all), shown);
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "a terminal" : "redirected");
    captured.clear();
    Console console(&capture, terminal);
    EXPECT_EQ(console.shownName(all), terminal ? shown : all);
    console.writeName("a\x1b[2J\rb\n.img");
    console.writeLine("  - Ok");
    console.flush();
    // The line ends are the console's own, never shown otherwise.
    EXPECT_EQ(captured, terminal ? "a?[2J?b?.img  - Ok\r\n" : "a\x1b[2J\rb\n.img  - Ok\r\n");
  }
}

}  // namespace
}  // namespace talvor
