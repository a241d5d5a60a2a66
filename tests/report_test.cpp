// The texts of the run's report: the error report, console error messages,
// the banner, the error kinds' names and the console's line ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/console.h"
#include "common/errors.h"
#include "driver/driver.h"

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

TEST(ErrorKinds, RecordWhereTheyWereRaised) {
  try {
    throw EReadError(kStreamReadError);
  } catch (const Exception& e) {
    EXPECT_NE(e.address(), nullptr);
    EXPECT_EQ(e.message(), "Stream read error");
  }
}

// Console output captured through a plain function.
std::string captured;
void capture(const char* data, std::size_t size) {
  captured.append(data, size);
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

void failingWriter(const char*, std::size_t) {
  throw EInOutError(inOutErrorMessage(5));
}

TEST(Console, AFailedFlushIsNotRepeated) {
  Console console(&failingWriter);
  console.write("x");
  EXPECT_THROW(console.flush(), EInOutError);
  // Nothing is pending any more, so the writer is not called again.
  EXPECT_NO_THROW(console.flush());
}

}  // namespace
}  // namespace talvor
