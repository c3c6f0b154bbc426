// The messages between the launcher's dialog and its worker. wParam is
// always 0; a payload travels in lParam as a heap object that the sender
// allocates and the receiver releases (TakePayload), so it changes owner
// with the message. When a post fails the payload stays the sender's.
#pragma once

#include <cstdint>
#include <memory>

#include "qb/dialog.h"

namespace qb::launcher {

// Dialog to worker: the dialog's window handle in a heap cell.
constexpr std::uint32_t WM_SETUP_START = kWmApp + 1;
// kWmApp + 2 is not used.
// Worker to dialog: a heap std::u16string for the status line.
constexpr std::uint32_t WM_SETUP_STATUS = kWmApp + 3;
// Worker to dialog: a heap std::u16string for the detail line.
constexpr std::uint32_t WM_SETUP_DETAIL = kWmApp + 4;
// Worker to dialog: a heap SetupException.
constexpr std::uint32_t WM_SETUP_FAILED = kWmApp + 5;
// Accepted by the dialog; nothing in the launcher posts them.
constexpr std::uint32_t WM_SETUP_HIDE = kWmApp + 6;
constexpr std::uint32_t WM_SETUP_SHOW = kWmApp + 7;
// Worker to dialog, no payload; wParam is 1 when a requested restart was
// refused by Windows.
constexpr std::uint32_t WM_SETUP_DONE = kWmApp + 8;

template <typename T>
std::intptr_t GivePayload(std::unique_ptr<T> payload) {
  return reinterpret_cast<std::intptr_t>(payload.release());
}

template <typename T>
std::unique_ptr<T> TakePayload(std::intptr_t lParam) {
  return std::unique_ptr<T>(reinterpret_cast<T*>(lParam));
}

}  // namespace qb::launcher
