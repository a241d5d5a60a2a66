// A fresh, empty folder for one test, removed with everything in it when the
// test ends.
#ifndef TALVOR_TESTS_SUPPORT_TEMP_DIR_H_
#define TALVOR_TESTS_SUPPORT_TEMP_DIR_H_

#include <string>

namespace talvor::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder's path, without a trailing separator.
  const std::string& path() const { return path_; }
  // path() joined with a relative name.
  std::string operator/(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace talvor::test

#endif  // TALVOR_TESTS_SUPPORT_TEMP_DIR_H_
