/*
 * Imitates two kinds of disk encryption by XORing bytes with a key stream computed from their
 * position. File encryption rests on a JSON list of upper-case paths: OpenPlainFile looks a path
 * up and wraps a listed file in a view that unscrambles reads and scrambles writes, so the disk
 * image holds scrambled bytes. Volume encryption stores nothing; ApplyBitLockerView alters a
 * buffer of raw disk bytes instead. MarkEncrypted converts an existing file, which needs its bytes
 * read before the list entry is set and written after.
 */
#include "encryption.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/case.h"
#include "base/little_endian.h"
#include "core.h"
#include "sim.h"
#include "state.h"
#include "text.h"

namespace qb::sim {
namespace {

constexpr char kEncrypted[] = "encrypted.json";

// IOCTL_DISK_GET_PARTITION_INFO's answer, the two fields used here.
constexpr std::uint32_t kPartitionInfoSize = 32;
constexpr std::size_t kPartitionStartingOffset = 0x00;  // 64-bit, bytes
constexpr std::size_t kPartitionLength = 0x08;          // 64-bit, bytes

// The BitLocker volume header: its signature at offset 3 of the volume's
// first sector, where a plain volume keeps its OEM name.
constexpr std::size_t kBitLockerSignatureOffset = 0x03;
constexpr char kBitLockerSignature[] = "-FVE-FS-";
constexpr std::uint64_t kSectorBytes = 512;

// The scrambling of both models: never zero, so no byte reads as itself,
// and different per position, so no block reads as another.
std::uint8_t KeyByte(std::uint64_t position, std::uint8_t salt) {
  // The value depends on position and salt alone, so access may start at any offset, and a second
  // XOR restores the byte. With salt 0x3C, position 0 gives 1 + 60 = 61 and position 1 gives 1 +
  // 227 = 228.
  return static_cast<std::uint8_t>(1 + (position * 167 + (position >> 9) + salt) % 255);
}

bool StartsWithKey(const std::string& key, const std::string& prefix) {
  // Matches whole components: "C:\KIT" covers "C:\KIT\A" but not "C:\KITROOT". The size test comes
  // first so that the index after the prefix is within the key.
  return key == prefix || (key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0 &&
                           key[prefix.size()] == '\\');
}

class EncryptedFile final : public VolumeFile {
 public:
  explicit EncryptedFile(std::unique_ptr<VolumeFile> stored) : stored_(std::move(stored)) {}

  WinError Read(std::uint64_t offset, void* buffer, std::uint32_t size,
                std::uint32_t* bytesRead) override {
    WinError e = stored_->Read(offset, buffer, size, bytesRead);
    if (e) return e;
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    // The key follows the offset in the file, not the index in the buffer, so reads split
    // differently agree. Bytes past *bytesRead were not filled and stay untouched.
    for (std::uint32_t i = 0; i < *bytesRead; ++i) bytes[i] ^= KeyByte(offset + i, kFileSalt);
    return kErrorSuccess;
  }

  WinError Write(std::uint64_t offset, const void* data, std::uint32_t size) override {
    // Scrambles a copy, because the caller's buffer is const and must stay plain.
    std::vector<std::uint8_t> stored(static_cast<const std::uint8_t*>(data),
                                     static_cast<const std::uint8_t*>(data) + size);
    for (std::uint32_t i = 0; i < size; ++i) stored[i] ^= KeyByte(offset + i, kFileSalt);
    return stored_->Write(offset, stored.data(), size);
  }

  WinError GetSize(std::uint64_t* size) override { return stored_->GetSize(size); }
  // FatVolume's control requests cast the file they are given to FatFile, which this view is not,
  // so the question goes to the wrapped file.
  VolumeFile* Stored() override { return stored_->Stored(); }

  // What a file grows by reads as zeros, so it is stored scrambled.
  WinError SetSize(std::uint64_t size) override {
    std::uint64_t current = 0;
    WinError e = stored_->GetSize(&current);
    if (e) return e;
    // Shrinking or keeping the size needs no new bytes. Growing the stored file directly would
    // leave raw zeros, which Read would turn into key bytes.
    if (size <= current) return stored_->SetSize(size);
    const std::vector<std::uint8_t> zeros(64 * 1024, 0);
    while (current < size) {
      // Growing from 100 to 70000 writes 65536 bytes, then the remaining 4364.
      const auto chunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(zeros.size(), size - current));
      e = Write(current, zeros.data(), chunk);
      if (e) return e;
      current += chunk;
    }
    return kErrorSuccess;
  }

 private:
  static constexpr std::uint8_t kFileSalt = 0x3C;
  std::unique_ptr<VolumeFile> stored_;
};

}  // namespace

// The root, an empty path, gives "C:", which StartsWithKey treats as the parent of each other key.
std::string EncryptionKey(const VolumePath& path) {
  std::u16string key = u"C:";
  for (const auto& component : path) key += u"\\" + ToNameUpper(component);
  return ToUtf8(key);
}

bool IsEncrypted(Core& core, const VolumePath& path) {
  // Looks up the exact key only; an entry for a parent folder does not count here, so a file
  // inside it needs its own.
  return core.folder.Read(kEncrypted).get("paths").get(EncryptionKey(path)).asBool();
}

void SetEncrypted(Core& core, const VolumePath& path, bool encrypted) {
  SetEncryptedKey(core.folder, EncryptionKey(path), encrypted);
}

void SetEncryptedKey(MachineFolder& folder, const std::string& key, bool encrypted) {
  folder.Update(kEncrypted, [&](Json& state) {
    if (!state.isObject()) state = Json::Object();
    if (!state["paths"].isObject()) state["paths"] = Json::Object();
    // Adding touches one key, while removal also drops the keys below it, by building a new object
    // instead of erasing from the one being walked.
    if (encrypted) {
      state["paths"].set(key, Json(true));
      return;
    }
    Json kept = Json::Object();
    for (const auto& [name, value] : state["paths"].members()) {
      if (!StartsWithKey(name, key)) kept.set(name, value);
    }
    state["paths"] = kept;
  });
}

void MoveEncryption(Core& core, const VolumePath& from, const VolumePath& to) {
  core.folder.Update(kEncrypted, [&](Json& state) {
    if (!state.get("paths").isObject()) return;
    const std::string fromKey = EncryptionKey(from);
    const std::string toKey = EncryptionKey(to);
    Json kept = Json::Object();
    for (const auto& [name, value] : state["paths"].members()) {
      if (StartsWithKey(name, toKey)) continue;  // what the move replaced
      if (StartsWithKey(name, fromKey)) {
        // Keeps the part after the old prefix: moving "C:\A" to "C:\D" turns "C:\A\X" into
        // "C:\D\X".
        kept.set(toKey + name.substr(fromKey.size()), value);
      } else {
        kept.set(name, value);
      }
    }
    state["paths"] = kept;
  });
}

std::unique_ptr<VolumeFile> PlainView(std::unique_ptr<VolumeFile> file, bool encrypted) {
  if (!encrypted) return file;
  return std::make_unique<EncryptedFile>(std::move(file));
}

// The list is consulted once, at opening, so a later change to it does not alter a view already
// handed out. `file` is set only on success.
WinError OpenPlainFile(Core& core, const VolumePath& path, bool writable,
                       std::unique_ptr<VolumeFile>* file) {
  std::unique_ptr<VolumeFile> stored;
  WinError e = core.volume->OpenFile(path, writable, &stored);
  if (e) return e;
  *file = PlainView(std::move(stored), IsEncrypted(core, path));
  return kErrorSuccess;
}

void ApplyBitLockerView(Core& core, std::uint64_t diskOffset, std::uint8_t* bytes,
                        std::uint32_t size) {
  if (!core.knobs.bitLocker || size == 0) return;
  std::vector<std::uint8_t> info;
  if (core.volume->DeviceIoControl(kIoctlDiskGetPartitionInfo, {}, &info, kPartitionInfoSize) ||
      info.size() < kPartitionInfoSize) {
    return;
  }
  const std::uint64_t start = Load64(info.data(), kPartitionStartingOffset);
  const std::uint64_t end = start + Load64(info.data(), kPartitionLength);
  // Goes byte by byte because a read may straddle the partition's edges; bytes outside it, such as
  // the boot record, stay as they are.
  for (std::uint32_t i = 0; i < size; ++i) {
    const std::uint64_t at = diskOffset + i;
    if (at < start || at >= end) continue;
    const std::uint64_t inVolume = at - start;
    if (inVolume < kSectorBytes) {
      // Wraps to a huge number for offsets 0 to 2, hence the lower bound in the next test. Offsets
      // 3 to 10 give fields 0 to 7, the signature; the rest of the sector stays plain.
      const std::uint64_t field = inVolume - kBitLockerSignatureOffset;
      if (inVolume >= kBitLockerSignatureOffset && field < std::strlen(kBitLockerSignature)) {
        bytes[i] = static_cast<std::uint8_t>(kBitLockerSignature[field]);
      }
      continue;
    }
    // Comes on top of the file scrambling, so an encrypted file's clusters are scrambled twice
    // here, with different salts.
    bytes[i] ^= KeyByte(inVolume, 0xB1);
  }
}

// Returns an empty string on success, otherwise a message for the user.
std::string MarkEncrypted(const std::string& dir, const std::u16string& windowsPath) {
  WindowsPath parsed;
  if (ParseWindowsPath(windowsPath, u"C:\\", &parsed) || parsed.drive != u'C' ||
      parsed.components.empty()) {
    return ToUtf8(windowsPath) + " is no file or folder on C:";
  }
  std::unique_ptr<Platform> machine = OpenMachine(dir);
  Files& files = machine->files();
  std::uint32_t attributes = 0;
  if (files.GetFileAttributes(windowsPath, &attributes)) return ToUtf8(windowsPath) + " does not exist";
  MachineFolder folder(dir);
  const std::string key = EncryptionKey(parsed.components);
  // A folder has no bytes to rewrite, so the mark is enough; what it already contains is not
  // converted.
  if (attributes & kFileAttributeDirectory) {
    SetEncryptedKey(folder, key, true);
    return {};
  }
  // The plain bytes read before, written back after the mark: they reach
  // the disk scrambled. (Not under the machine's lock: every port call
  // takes it itself.)
  std::vector<std::uint8_t> bytes;
  Handle in;
  WinError e = files.CreateFile(windowsPath, kGenericRead, 0, kOpenExisting, 0, &in);
  std::vector<std::uint8_t> chunk(65536);
  // `got` starts at 1 only to enter the loop; a read of 0 bytes marks the end of the file.
  for (std::uint32_t got = 1; !e && got != 0;) {
    e = files.ReadFile(in, chunk.data(), static_cast<std::uint32_t>(chunk.size()), &got);
    if (!e) bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
  }
  if (in.valid()) machine->handles().CloseHandle(in);
  if (!e) {
    // Must precede the second open, since the view is chosen when a file is opened.
    SetEncryptedKey(folder, key, true);
    Handle out;
    e = files.CreateFile(windowsPath, kGenericWrite, 0, kOpenExisting, 0, &out);
    std::uint32_t put = 0;
    if (!e) {
      e = files.WriteFile(out, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &put);
      machine->handles().CloseHandle(out);
    }
    if (e) SetEncryptedKey(folder, key, false);
  }
  if (e) return ToUtf8(windowsPath) + " could not be encrypted: " + DescribeError(e);
  return {};
}

}  // namespace qb::sim
