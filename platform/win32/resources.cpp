/*
 * Finds and reads resources of the running program itself. FindResource describes one,
 * LoadResource finds it again from that description and lends out its bytes, and FindStringBlock
 * unpacks a string table block into separate strings.
 */
#include "ports.h"

namespace qb::win32 {
namespace {

// FindResource by number and type; with a language, FindResourceEx.
HRSRC Locate(std::uint16_t id, std::uint16_t type, LangId language) {
  if (language == 0) {
    return ::FindResourceW(/*hModule=*/nullptr, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(type));
  }
  // The Ex form takes the type before the name, the reverse of FindResourceW.
  return ::FindResourceExW(/*hModule=*/nullptr, MAKEINTRESOURCEW(type), MAKEINTRESOURCEW(id),
                           language);
}

}  // namespace

WinError Win32Resources::FindResource(std::uint16_t id, std::uint16_t type,
                                      ResourceInfo* info) {
  HRSRC found = Locate(id, type, 0);
  if (found == nullptr) return ::GetLastError();
  info->type = type;
  info->id = id;
  // Zero makes LoadResource repeat the same language-neutral search.
  info->language = 0;
  info->size = ::SizeofResource(nullptr, found);
  return 0;
}

WinError Win32Resources::LoadResource(const ResourceInfo& info, ResourceBytes* bytes) {
  HRSRC found = Locate(info.id, info.type, info.language);
  if (found == nullptr) return ::GetLastError();
  HGLOBAL loaded = ::LoadResource(nullptr, found);
  if (loaded == nullptr) return ::GetLastError();
  const void* data = ::LockResource(loaded);
  if (data == nullptr) return ERROR_RESOURCE_DATA_NOT_FOUND;
  // The bytes lie in the loaded module: they are borrowed, read-only and not to be freed.
  bytes->data = static_cast<const std::uint8_t*>(data);
  bytes->size = ::SizeofResource(nullptr, found);
  return 0;
}

// Windows keeps string n in block n / 16 + 1 at entry n % 16, so string 100 is entry 4 of block 7.
WinError Win32Resources::FindStringBlock(std::uint16_t blockId, LangId language,
                                         StringBlock* block) {
  HRSRC found = ::FindResourceExW(/*hModule=*/nullptr, MAKEINTRESOURCEW(kRtString),
                                  MAKEINTRESOURCEW(blockId), language);
  if (found == nullptr) return ::GetLastError();
  HGLOBAL loaded = ::LoadResource(nullptr, found);
  if (loaded == nullptr) return ::GetLastError();
  const auto* words = static_cast<const WCHAR*>(::LockResource(loaded));
  DWORD size = ::SizeofResource(nullptr, found) / sizeof(WCHAR);
  if (words == nullptr) return ERROR_RESOURCE_DATA_NOT_FOUND;
  // A block is sixteen counted strings: a length word, then that many
  // characters, with no terminator.
  StringBlock parsed;
  DWORD at = 0;
  // Entries beyond the end of the data keep their initial value.
  for (std::size_t entry = 0; entry < parsed.size() && at < size; ++entry) {
    DWORD length = words[at++];
    // Keeps a length word from reaching past the block: with size 10 and at 8, a length of 5
    // becomes 2.
    if (length > size - at) length = size - at;
    parsed[entry] = U(words + at, length);
    at += length;
  }
  *block = std::move(parsed);
  return 0;
}

}  // namespace qb::win32
