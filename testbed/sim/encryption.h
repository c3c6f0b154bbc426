// What the machine's two kinds of encryption hide from a program that reads
// the disk itself, as the boot programs do before Windows runs.
//
// Files that Windows encrypts (EFS) are listed in DIR/encrypted.json, by
// the upper-case path on C:. The Files port shows their plain bytes; the
// sectors of disk.img hold those bytes scrambled, so a raw read of the
// file's clusters does not give the file. A folder on the list makes the
// files and folders created in it encrypted too, and a copy of an
// encrypted file is encrypted.
//
// A volume that BitLocker encrypts (Knobs::bitLocker) shows the plain FAT
// volume through "\\.\C:" but, through "\\.\PhysicalDriveN", a boot sector
// with the BitLocker signature and scrambled sectors after it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "volume.h"

namespace qb::sim {

class Core;
class MachineFolder;

// The upper-case key of a path on C: ("C:\KITROOT\QB").
std::string EncryptionKey(const VolumePath& path);

// Whether `path` is on the list. Reads DIR/encrypted.json.
bool IsEncrypted(Core& core, const VolumePath& path);
// Adds `path` to the list or takes it off (and, when it goes, everything
// below it). Call under the machine's lock.
void SetEncrypted(Core& core, const VolumePath& path, bool encrypted);
// The same for the key of a path, on a machine folder.
void SetEncryptedKey(MachineFolder& folder, const std::string& key, bool encrypted);
// Carries the entry of `from` and those below it over to `to`.
void MoveEncryption(Core& core, const VolumePath& from, const VolumePath& to);

// `file` as the Files port shows it: the plain bytes of an encrypted file,
// the stored bytes of any other.
std::unique_ptr<VolumeFile> PlainView(std::unique_ptr<VolumeFile> file, bool encrypted);
// Opens the bytes of `path` as programs see them.
WinError OpenPlainFile(Core& core, const VolumePath& path, bool writable,
                       std::unique_ptr<VolumeFile>* file);

// Turns `size` bytes read at `diskOffset` of the raw disk into what the
// disk holds under BitLocker (Knobs::bitLocker), in place.
void ApplyBitLockerView(Core& core, std::uint64_t diskOffset, std::uint8_t* bytes,
                        std::uint32_t size);

}  // namespace qb::sim
