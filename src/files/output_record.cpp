// The record of a run's outputs and inputs.
#include "files/output_record.h"

#include <utility>

#include "files/file_steps.h"

namespace talvor::files {

// ---- the record of the run's outputs ----

bool OutputRecord::Lock::holds(const FileIdentity& file) const {
  if (record_.lostTrack_) {
    return true;
  }
  const std::optional<std::uint32_t> saved = record_.saved_.find(file);
  if (!saved) {
    return false;
  }
  const PlacedNames<OpenFolder>::Place place = record_.places_.at(*saved);
  if (!place.folder) {
    return true;  // its name can no longer be looked at
  }
  const Entry now = record_.files_.lookAt(place.folder->handle(), place.name);
  return isReplaceable(now.kind) && now.identity == file;
}

void OutputRecord::takeInputs(IsConvertible isConvertible, bool listed) {
  const Lock hold(*this);
  isConvertible_ = std::move(isConvertible);
  listed_ = listed;
}

void OutputRecord::addInputs(std::span<const FileIdentity> inputs) {
  if (inputs.empty()) {
    return;
  }
  // The first listing (one folder's: all the inputs of a run over it) goes
  // into the compact list, of 4 bytes an input; the later ones (a tree's
  // other folders) into the map. Only the search adds inputs, so the list
  // found empty here is still empty when it is set.
  {
    const Lock hold(*this);
    if (!listedInputs_.empty() || openedInputs_.size() != 0) {
      for (const FileIdentity& input : inputs) {
        openedInputs_.set(input, 0);
      }
      return;
    }
  }
  IdentityList listed(inputs);  // made without the lock, which the saves wait for
  const Lock hold(*this);
  listedInputs_ = std::move(listed);
}

bool OutputRecord::isInput(const FileIdentity& file) const {
  return listedInputs_.contains(file) || openedInputs_.find(file).has_value();
}

bool OutputRecord::Lock::mayOverwrite(const FileIdentity& file, const FileIdentity& source,
                                      const std::string& path) const {
  if (file == source || holds(file)) {
    return false;
  }
  return !record_.isInput(file) || (record_.isConvertible_ && !record_.isConvertible_(path));
}

void OutputRecord::Lock::noteInput(const FileIdentity& file) {
  if (file != FileIdentity{} && !record_.listedInputs_.contains(file)) {
    record_.openedInputs_.set(file, 0);
  }
}

void OutputRecord::Lock::makeRoom(const FileIdentity& file, const std::string& name) {
  record_.saved_.makeRoomFor(file);
  record_.places_.makeRoom(name.size());
}

void OutputRecord::Lock::add(const FileIdentity& file,
                             const std::shared_ptr<const OpenFolder>& folder,
                             const std::string& name) noexcept {
  try {
    record_.saved_.set(file, record_.places_.add(folder, name));
  } catch (...) {
    record_.lostTrack_ = true;
  }
}

}  // namespace talvor::files
