// A file system that hands every call to another one: a test derives from
// it and overrides the calls it makes misbehave (short reads and writes, a
// failing close), over the system's own file system or the one in memory.
#ifndef TALVOR_TESTS_SUPPORT_FORWARDING_FILE_SYSTEM_H_
#define TALVOR_TESTS_SUPPORT_FORWARDING_FILE_SYSTEM_H_

#include <string>
#include <utility>

#include "files/files.h"
#include "platform/file_system.h"

namespace talvor::test {

class ForwardingFileSystem : public platform::FileSystem {
 public:
  using Entry = platform::Entry;
  using FileIdentity = platform::FileIdentity;
  using IoResult = platform::IoResult;
  using NativeFile = platform::NativeFile;
  using NativeFolder = platform::NativeFolder;
  using Status = platform::Status;

  explicit ForwardingFileSystem(platform::FileSystem& inner = platform::systemFileSystem())
      : inner_(inner) {}

  Status openFolder(const std::string& path, NativeFolder& folder) noexcept override {
    return inner_.openFolder(path, folder);
  }
  void closeFolder(NativeFolder folder) noexcept override { inner_.closeFolder(folder); }
  Entry lookAtPath(const std::string& path) noexcept override { return inner_.lookAtPath(path); }
  bool foldersAreTheirPaths() const noexcept override { return inner_.foldersAreTheirPaths(); }
  std::size_t openFilesAllowed() const noexcept override { return inner_.openFilesAllowed(); }
  Status openSubfolder(NativeFolder parent, const std::string& name, NativeFolder& folder,
                       FileIdentity& identity) noexcept override {
    return inner_.openSubfolder(parent, name, folder, identity);
  }
  Status makeFolder(NativeFolder parent, const std::string& name) noexcept override {
    return inner_.makeFolder(parent, name);
  }
  Status removeEmptyFolder(NativeFolder parent, const std::string& name) noexcept override {
    return inner_.removeEmptyFolder(parent, name);
  }
  Entry lookAtUnfollowed(NativeFolder folder, const std::string& name) noexcept override {
    return inner_.lookAtUnfollowed(folder, name);
  }
  Entry lookAt(NativeFolder folder, const std::string& name) noexcept override {
    return inner_.lookAt(folder, name);
  }
  bool mayWrite(NativeFolder folder, const std::string& name,
                const Entry& entry) noexcept override {
    return inner_.mayWrite(folder, name, entry);
  }
  Status rename(NativeFolder folder, const std::string& from, const std::string& to, bool replace,
                FileIdentity& moved) noexcept override {
    return inner_.rename(folder, from, to, replace, moved);
  }
  Status remove(NativeFolder folder, const std::string& name) noexcept override {
    return inner_.remove(folder, name);
  }
  Status takeAttributes(NativeFolder folder, const std::string& name, const Entry& written,
                        const Entry* replaced) noexcept override {
    return inner_.takeAttributes(folder, name, written, replaced);
  }
  Status listFolder(NativeFolder folder, std::string_view namePattern,
                    platform::FolderListing& listing) noexcept override {
    return inner_.listFolder(folder, namePattern, listing);
  }
  bool listingsGiveIdentities() const noexcept override { return inner_.listingsGiveIdentities(); }
  std::unique_ptr<platform::FileSearch> searchFiles(const std::string& pattern) override {
    return inner_.searchFiles(pattern);
  }
  Status openForReadingIn(NativeFolder folder, const std::string& name, NativeFile& file,
                          Entry& entry) noexcept override {
    return inner_.openForReadingIn(folder, name, file, entry);
  }
  Status openForReading(const std::string& path, NativeFile& file, Entry& entry) noexcept override {
    return inner_.openForReading(path, file, entry);
  }
  Status openForWriting(NativeFolder folder, const std::string& name, NativeFile& file,
                        Entry& entry) noexcept override {
    return inner_.openForWriting(folder, name, file, entry);
  }
  Status createUnnamed(NativeFolder folder, NativeFile& file) noexcept override {
    return inner_.createUnnamed(folder, file);
  }
  Status createTemporary(NativeFolder folder, const std::string& name,
                         NativeFile& file) noexcept override {
    return inner_.createTemporary(folder, name, file);
  }
  Status linkUnnamed(NativeFile file, NativeFolder folder,
                     const std::string& name) noexcept override {
    return inner_.linkUnnamed(file, folder, name);
  }
  Status keepWhenClosed(NativeFile file) noexcept override { return inner_.keepWhenClosed(file); }
  bool placesOpenFiles() const noexcept override { return inner_.placesOpenFiles(); }
  Status renameOpen(NativeFile file, NativeFolder folder, const std::string& from,
                    const std::string& to, FileIdentity& moved) noexcept override {
    return inner_.renameOpen(file, folder, from, to, moved);
  }
  Status takeAttributesOf(NativeFile file, const Entry& written) noexcept override {
    return inner_.takeAttributesOf(file, written);
  }
  Entry describe(NativeFile file) noexcept override { return inner_.describe(file); }
  IoResult readAt(NativeFile file, void* buffer, std::size_t count,
                  std::uint64_t offset) noexcept override {
    return inner_.readAt(file, buffer, count, offset);
  }
  IoResult writeGather(NativeFile file, std::span<const ConstBytes> pieces,
                       std::optional<std::uint64_t> offset) noexcept override {
    return inner_.writeGather(file, pieces, offset);
  }
  bool gathers() const noexcept override { return inner_.gathers(); }
  Status setModified(NativeFile file, std::int64_t modified) noexcept override {
    return inner_.setModified(file, modified);
  }
  Status reserveRoom(NativeFile file, std::uint64_t length) noexcept override {
    return inner_.reserveRoom(file, length);
  }
  Status setLength(NativeFile file, std::uint64_t length) noexcept override {
    return inner_.setLength(file, length);
  }
  Status waitForTurn(NativeFile file) noexcept override { return inner_.waitForTurn(file); }
  bool close(NativeFile file) noexcept override { return inner_.close(file); }
  int armRemoval(NativeFolder folder, const std::string& name) noexcept override {
    return inner_.armRemoval(folder, name);
  }
  int armFolderRemoval(NativeFolder parent, const std::string& name) noexcept override {
    return inner_.armFolderRemoval(parent, name);
  }
  void disarmRemoval(int slot) noexcept override { inner_.disarmRemoval(slot); }
  void beginSaveStep() noexcept override { inner_.beginSaveStep(); }
  void endSaveStep() noexcept override { inner_.endSaveStep(); }

 private:
  platform::FileSystem& inner_;
};

// A folder of a file system and the record of a run's outputs, for the
// saves of a test.
struct SaveFolder {
  SaveFolder(platform::FileSystem& fileSystem, std::string path)
      : files(fileSystem), folder(fileSystem, std::move(path)), outputs(fileSystem) {}

  files::OutputFile file(const std::string& name,
                         files::OutputData data = files::OutputData::kAtHand,
                         const platform::FileIdentity& source = {}) {
    return files::OutputFile(files, outputs, folder, name, source, data);
  }

  platform::FileSystem& files;
  files::Folder folder;
  files::OutputRecord outputs;
};

}  // namespace talvor::test

#endif  // TALVOR_TESTS_SUPPORT_FORWARDING_FILE_SYSTEM_H_
