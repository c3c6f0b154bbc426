// What an installer route does between the steps of a store's CreateEntry,
// and what a listing of the store gives of an entry.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::bootconfig {

// `created` runs as soon as the new entry has its identifier, before any
// other step, so that the identifier is kept while nothing can start the
// entry yet; `beforeSequence` runs just before the entry is put into the
// one-time boot sequence, the step that makes it start. Either answering
// false deletes the new entry again and makes CreateEntry fail. Empty
// steps are skipped.
struct EntrySteps {
  std::function<bool(std::u16string_view identifier)> created;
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
