// What an installer route does between the steps of a store's CreateEntry,
// and what a listing of the store gives of an entry.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::bootconfig {

// `chosen` runs with the identifier the new entry is to have, before the
// store holds it, so that the identifier is kept before anything could
// leave an entry that nothing names; answering false makes CreateEntry
// fail with the store unchanged. `beforeSequence` runs just before the
// entry is put into the one-time boot sequence, the step that makes it
// start; answering false deletes the new entry again and makes CreateEntry
// fail. Empty steps are skipped.
struct EntrySteps {
  std::function<bool(std::u16string_view identifier)> chosen;
  std::function<bool()> beforeSequence;
};

// One entry of the store as a listing shows it, read without its labels,
// which the tool translates with Windows ("Bezeichner" on a German system):
// its identifier and the values of its elements, devices in the tool's
// form ("partition=C:").
struct ListedEntry {
  std::u16string identifier;
  std::vector<std::u16string> values;
  // False when an element of the entry could not be read.
  bool complete = true;
};

}  // namespace qb::bootconfig
