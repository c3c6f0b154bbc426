// libFuzzer target: opens the input as a volume, walks and reads every
// directory and file, then changes the volume and walks it again. Any crash,
// sanitizer report or hang is a fault; errors are the expected answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fat/volume.h"
#include "sparse_input.h"

namespace {

using namespace qb::fat;

// Collects file paths depth first, calling the read-only operations on each entry. The budget is
// shared by reference across the whole recursion and drops by one per entry, while depth stops
// descent below the fourth level under the root. Both limits matter because a damaged volume can
// hold directories that lead back to themselves.
void Walk(Volume& v, const std::u16string& dir, int depth, std::vector<std::u16string>& files, size_t& budget) {
  Result<std::vector<Entry>> entries = v.List(dir);
  if (!entries) return;
  for (const Entry& e : *entries) {
    if (budget == 0) return;
    --budget;
    const std::u16string path = dir + u"\\" + e.name;
    (void)v.Stat(path);
    (void)v.ShortPath(path);
    (void)v.ClusterRuns(path);
    if (e.isDirectory()) {
      if (depth < 4) Walk(v, path, depth + 1, files, budget);
    } else {
      files.push_back(path);
      std::vector<uint8_t> head(4096);
      (void)v.Read(path, 0, head);
      // The size is whatever the input's directory entry claims, so whole-file reads stop at 1
      // MiB.
      if (e.size <= (1u << 20)) (void)v.ReadFile(path);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SparseDevice device(data, size);
  if (device.SectorCount() == 0) return 0;
  Result<Volume> opened = Volume::Open(device);
  if (!opened) return 0;
  Volume& v = *opened;
  std::vector<std::u16string> files;
  size_t budget = 256;
  Walk(v, u"\\", 0, files, budget);
  (void)v.VolumeBitmap();

  const std::vector<uint8_t> bytes(3000, 0x5A);
  (void)v.CreateDirectory(u"\\Fuzz Folder");
  (void)v.WriteFile(u"\\Fuzz Folder\\A long file name.txt", bytes);
  if (!files.empty()) {
    // The reference stays valid because nothing below adds to or clears the list while it is in
    // use.
    const std::u16string& f = files.front();
    (void)v.Append(f, bytes);
    (void)v.Write(f, 100, bytes);
    (void)v.Truncate(f, 10);
    (void)v.MoveClusters(f, 0, 1, v.geometry().clusterCount);
    (void)v.SetAttributes(f, kAttrHidden);
    (void)v.Rename(f, u"\\Fuzz Folder\\renamed");
    (void)v.DeleteFile(u"\\Fuzz Folder\\renamed");
  }
  if (files.size() > 1) (void)v.DeleteFile(files.back());

  // Opens the same device afresh, so this walk parses the sectors as changed above. The budget is
  // refilled, since the first walk may have used it up.
  Result<Volume> again = Volume::Open(device);
  if (again) {
    files.clear();
    budget = 256;
    Walk(*again, u"\\", 0, files, budget);
  }
  return 0;
}
