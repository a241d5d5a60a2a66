// The record of a run's outputs and inputs, which no save of the run
// replaces.
#ifndef TALVOR_FILES_OUTPUT_RECORD_H_
#define TALVOR_FILES_OUTPUT_RECORD_H_

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "files/folder.h"
#include "files/identity_sets.h"
#include "platform/file_system.h"

namespace talvor::files {

// The outputs that one run has put in place, and the files it takes as
// inputs: no save of the run replaces one of them, under whatever name it is
// reached. Owned by the run and shared by its saves, which may run in
// several threads; it is read and changed only through a Lock.
class OutputRecord {
 public:
  explicit OutputRecord(FileSystem& files) : files_(files) {}
  OutputRecord(const OutputRecord&) = delete;
  OutputRecord& operator=(const OutputRecord&) = delete;

  // Whether the file at a path is one that the run would convert (it passes
  // the packed image's acceptance rule), as the conversion tells it.
  using IsConvertible = std::function<bool(const std::string& path)>;

  // How the run's inputs reach the record, before the first save: a save
  // does not replace one that `isConvertible` finds the run would convert,
  // earlier or later in its order. One that it would not (a BMP of an
  // earlier run, which the run only reports as of the wrong format) is
  // replaced as any file is. With `listed`, the search tells the inputs'
  // identities (FileSystem::listingsGiveIdentities()), and addInputs()
  // takes them as it lists them, before any of them is converted: one
  // folder's all at once, a tree's folder by folder. Without, each input is
  // noted as the run opens it (Lock::noteInput()).
  void takeInputs(IsConvertible isConvertible, bool listed);
  void addInputs(std::span<const FileIdentity> inputs);
  // Whether the run must note each input it opens (Lock::noteInput()):
  // where the search does not list them. Set before the first save, so it
  // is read without the lock.
  bool notesOpenedInputs() const noexcept { return !listed_; }

  // The record, held by one save from its last look at its target through
  // the rename to the note of its new file, so that no other save of the run
  // comes in between.
  class Lock {
   public:
    explicit Lock(OutputRecord& record) : record_(record), hold_(record.mutex_) {}

    // Whether `file` is an output of this run that the name it was saved
    // under still leads to. A file that has the identity of an output which
    // is gone (which another program replaced, so that the system gave its
    // number again) is not one. Where the output's folder has been closed
    // since, its name can no longer be looked at, and the file is taken to
    // be the output: a save then refuses to replace it.
    bool holds(const FileIdentity& file) const;
    // Whether a save that converts `source` may overwrite `file`, which is
    // at `path`: it is not that input, nor another input of the run that
    // it would convert, nor an output of this run (holds()), whichever name
    // leads to it: a hard link, a symbolic link, on Windows another case or
    // a short 8.3 name.
    bool mayOverwrite(const FileIdentity& file, const FileIdentity& source,
                      const std::string& path) const;
    // Notes an input that the run has opened, where the search did not list
    // it beforehand.
    void noteInput(const FileIdentity& file);
    // Makes room for the note of `file` saved as `name`, before the save
    // puts it in place: the note then takes no memory, and a save never
    // leaves an output in place that the record does not hold. Raises
    // EOutOfMemory or std::bad_alloc, before anything is placed.
    void makeRoom(const FileIdentity& file, const std::string& name);
    // Notes that the run has saved `file` as `name` in `folder`, which the
    // record does not keep open: once the folder is closed, the name can no
    // longer be looked at, and the file is taken to be held still. Where
    // the note finds no room after all (a file that took another identity
    // than the one room was made for, on FAT, and no memory), the record
    // takes every file that a save would replace to be held from then on.
    void add(const FileIdentity& file, const std::shared_ptr<const OpenFolder>& folder,
             const std::string& name) noexcept;

   private:
    OutputRecord& record_;
    std::lock_guard<std::mutex> hold_;
  };

 private:
  bool isInput(const FileIdentity& file) const;

  // A run may save and list a million files: each output takes 12 bytes
  // and its slot in saved_, and its place in places_ (its name and a byte
  // or two); each input listed takes 4 bytes.
  IsConvertible isConvertible_;
  FileSystem& files_;
  std::mutex mutex_;
  IdentityMap saved_;  // each output's number in places_
  PlacedNames<OpenFolder> places_;
  IdentityList listedInputs_;  // the first that the search listed
  IdentityMap openedInputs_;   // those listed later, or opened; no values
  bool listed_ = false;        // the search lists the inputs
  bool lostTrack_ = false;     // an output could not be noted: every file is held
};

}  // namespace talvor::files

#endif  // TALVOR_FILES_OUTPUT_RECORD_H_
