// A simulated machine whose drive C: answers the volume queries and the
// file-system control requests from tables: a volume of a given geometry
// with an allocation bitmap and, for each file, its extents. The requests
// arrive as the byte buffers Windows would get and are answered in
// Windows' layouts, so the code under test cannot tell the difference from
// the real calls. Files themselves (their bytes, attributes and sharing) are
// the simulated machine's real ones on its host-folder C:.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "testbed/sim/sim.h"
#include "qb/platform.h"

namespace qb::disklayout::testing {

struct Extent {
  std::int64_t lcn = 0;  // -1: not on disk
  std::uint32_t count = 0;
  friend bool operator==(const Extent&, const Extent&) = default;
};

inline void PrintTo(const Extent& e, std::ostream* os) { *os << "{" << e.lcn << ", " << e.count << "}"; }

// One control request as it arrived.
struct Request {
  std::uint32_t code = 0;
  bool onVolume = false;  // else on a file handle
  std::u16string file;    // upper-case path for requests on a file handle
  std::vector<std::uint8_t> input;
  std::uint32_t outputSize = 0;
};

struct VolumeTable {
  char16_t letter = u'C';
  std::u16string fileSystemName = u"FAT32";
  std::uint32_t bytesPerSector = 512;
  std::uint32_t sectorsPerCluster = 8;
  std::uint32_t totalClusters = 1600;
  // What the free-space query gives as the total, when not the volume's own
  // (a disk quota gives the user's share).
  std::optional<std::uint32_t> freeSpaceTotalClusters;
  std::uint64_t partitionOffsetBytes = 2048ull * 512;
  std::vector<std::uint8_t> bootSector;  // the volume's first sector(s)
  // Errors to answer instead of the figures (0: answer normally).
  WinError freeSpaceError = 0;
  WinError volumeInfoError = 0;
  WinError openVolumeError = 0;
  WinError partitionInfoError = 0;
  WinError bootSectorReadError = 0;
};

class FakeVolume {
 public:
  // A fresh machine in `dir` (created), C: answering from `table`.
  FakeVolume(const std::string& dir, VolumeTable table, const sim::Knobs& knobs = sim::Knobs{});
  ~FakeVolume();

  Platform& platform();
  VolumeTable& table() { return table_; }

  // ---- The volume's allocation ----------------------------------------------
  void MarkUsed(std::uint32_t first, std::uint32_t count, bool used = true);
  bool IsUsed(std::uint32_t cluster) const;
  // Places a file: its extents are marked in use.
  void SetExtents(const std::u16string& path, std::vector<Extent> extents);
  std::vector<Extent> Extents(const std::u16string& path) const;
  void SetCompressed(const std::u16string& path, bool compressed);

  // ---- Scripted answers ---------------------------------------------------------
  // Replaces the answer to every retrieval request: called with the
  // requested VCN, fills the 32-byte output and *information, returns the
  // status.
  std::function<NtStatus(std::int64_t vcn, std::uint8_t* output, std::uint32_t* information)>
      retrievalOverride;
  // Replaces the bitmap answer: fills the output (of outputSize bytes).
  std::function<NtStatus(std::uint8_t* output, std::uint32_t outputSize, std::uint32_t* information)>
      bitmapOverride;
  // Answers every move with this status, moving nothing.
  std::optional<NtStatus> moveStatus;

  // ---- What happened --------------------------------------------------------------
  const std::vector<Request>& requests() const { return requests_; }
  int CountRequests(std::uint32_t code) const;
  std::vector<std::u16string> opened() const { return opened_; }  // CreateFile paths
  int openVolumeHandles() const { return static_cast<int>(volumes_.size()); }
  std::vector<std::uint32_t> volumeOpenFlags() const { return volumeOpenFlags_; }
  std::vector<std::uint32_t> volumeOpenAccess() const { return volumeOpenAccess_; }

  // Used by the port fakes.
  class Ports;

 private:
  friend class Ports;
  VolumeTable table_;
  std::string dir_;
  std::unique_ptr<Platform> machine_;
  std::unique_ptr<Ports> ports_;
  std::vector<std::uint8_t> bitmap_;
  std::map<std::u16string, std::vector<Extent>> extents_;
  std::set<std::u16string> compressed_;
  std::map<std::uintptr_t, std::u16string> fileHandles_;
  std::map<std::uintptr_t, std::uint64_t> volumes_;  // open volume handles: position
  std::uintptr_t nextVolume_ = 0x7A000000;
  std::vector<Request> requests_;
  std::vector<std::u16string> opened_;
  std::vector<std::uint32_t> volumeOpenFlags_;
  std::vector<std::uint32_t> volumeOpenAccess_;
};

// Helpers for the tests' own files on the machine.
void PutBytes(Platform& platform, const std::u16string& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> GetBytes(Platform& platform, const std::u16string& path);
// A folder for a fake volume, not made yet, in the running test's scratch
// folder (qb::testing::ScratchFolder with `suffix`, one per volume).
std::string ScratchDir(const std::string& suffix = "");

}  // namespace qb::disklayout::testing
