#include "bootconfig/redirector.h"

#include <algorithm>
#include <vector>

#include "common/fixed_string.h"
#include "common/format.h"

namespace qb::bootconfig {

namespace {

// The reader looks at the pipe this often while the child runs. It reads
// during the caller's wait, so a child that prints more than the pipe holds
// is not stalled until it looks like a child that never ends; a short look
// keeps such a child from waiting on a full pipe for long.
constexpr std::uint32_t kLookInterval = 25;

}  // namespace

CRedirector::CRedirector(Platform& platform)
    : platform_(platform), pollInterval_(kLookInterval) {}

CRedirector::~CRedirector() { Close(); }

void CRedirector::OnOutput(const char*) {}
void CRedirector::OnError(const char*) {}

bool CRedirector::Open(std::u16string_view commandLine) {
  Close();
  // Until this run's child has ended, its exit code is unknown: a run that
  // fails before the child starts must not answer with the last one's.
  exitCode_ = 1;
  Handles& handles = platform_.handles();
  Processes& processes = platform_.processes();

  // The child's ends, held only until the child has its copies.
  Handle outputReadInheritable, outputWrite, errorWrite, inputRead, inputWriteInheritable;
  auto closeChildEnds = [&] {
    for (Handle* h : {&outputReadInheritable, &outputWrite, &errorWrite, &inputRead,
                      &inputWriteInheritable}) {
      if (h->valid()) handles.CloseHandle(*h);
      *h = Handle();
    }
  };
  auto fail = [&](WinError error) {
    NarrowString<40> text;
    Format(text, "Redirect console error: %x\r\n", error);
    OnError(text.c_str());
    closeChildEnds();
    Close();
    lastError_ = error;
    return false;
  };

  WinError error = processes.CreatePipe(&outputReadInheritable, &outputWrite,
                                        /*inheritable=*/true, /*size=*/0);
  if (error) return fail(error);
  error = handles.DuplicateHandle(outputWrite, /*inheritable=*/true, &errorWrite);
  if (error) return fail(error);
  error = processes.CreatePipe(&inputRead, &inputWriteInheritable, /*inheritable=*/true,
                               /*size=*/0);
  if (error) return fail(error);

  // The parent's ends must not reach the child, or the child would hold its
  // own output pipe open and the reader would never see it end.
  Handle outputRead, inputWrite;
  error = handles.DuplicateHandle(outputReadInheritable, /*inheritable=*/false, &outputRead);
  if (error) return fail(error);
  outputRead_.Set(outputRead);
  error = handles.DuplicateHandle(inputWriteInheritable, /*inheritable=*/false, &inputWrite);
  if (error) return fail(error);
  inputWrite_.Set(inputWrite);
  handles.CloseHandle(outputReadInheritable);
  outputReadInheritable = Handle();
  handles.CloseHandle(inputWriteInheritable);
  inputWriteInheritable = Handle();

  StartupInfo startup;
  startup.flags = kStartfUseStdHandles | kStartfUseShowWindow;
  startup.showWindow = kSwHide;
  startup.standardInput = inputRead;
  startup.standardOutput = outputWrite;
  startup.standardError = errorWrite;
  ProcessInformation child;
  error = processes.CreateProcess(/*applicationName=*/u"", std::u16string(commandLine),
                                  /*inheritHandles=*/true, kCreateNewConsole,
                                  /*currentDirectory=*/u"", startup, &child);
  if (error) return fail(error);
  handles.CloseHandle(child.thread);
  // Only the child holds the write ends from here on, so the pipe breaks
  // when it ends.
  closeChildEnds();

  // The reader may close the runner (and its process handle) as soon as
  // the output ends, so the wait below uses a handle of its own.
  Handle waitable;
  error = handles.DuplicateHandle(child.process, /*inheritable=*/false, &waitable);
  process_.Set(child.process);
  if (error) return fail(error);
  ScopedHandle waitHandle(handles, waitable);

  Handle stop, ended;
  error = processes.CreateEvent(/*manualReset=*/true, /*initiallySignalled=*/false, &stop);
  if (!error) {
    error = processes.CreateEvent(/*manualReset=*/true, /*initiallySignalled=*/false, &ended);
    if (error) handles.CloseHandle(stop);
  }
  if (error) return fail(error);
  // The reader gets its handles with it: a Close on the caller's thread may
  // run before the new thread has looked at anything.
  auto* start = new ReaderStart{this, child.process, outputRead, stop, ended};
  error = thread_.Start(&CRedirector::ReaderEntry, start);
  if (error) {
    delete start;
    handles.CloseHandle(stop);
    handles.CloseHandle(ended);
    return fail(error);
  }
  stopEvent_ = stop;
  endedEvent_ = ended;

  const std::uint32_t wait = handles.WaitForSingleObject(waitHandle.get(), kChildWait);
  if (wait != kWaitObject0) {
    // The child is left running.
    return fail(wait == kWaitTimeout ? kErrorWaitTimeout : kErrorInvalidHandle);
  }
  std::uint32_t code = 1;
  error = platform_.processes().GetExitCodeProcess(waitHandle.get(), &code);
  if (error) return fail(error);
  exitCode_ = code;
  lastError_ = 0;
  return true;
}

void CRedirector::Close() {
  Handles& handles = platform_.handles();
  // The reader closing the runner leaves its own thread (and the two events
  // it waits on) to the next Close on the caller's thread; only that thread
  // touches them.
  if (CurrentThreadId() != readerThreadId_ && thread_.started()) {
    const Handle stop = stopEvent_;
    const Handle ended = endedEvent_;
    stopEvent_ = endedEvent_ = Handle();
    platform_.processes().SetEvent(stop);
    if (handles.WaitForSingleObject(ended, kStopWait) == kWaitObject0) {
      thread_.Join();
      handles.CloseHandle(stop);
      handles.CloseHandle(ended);
    } else {
      OnError(kDeadThread);
      if (thread_.Terminate(kDeadReaderExitCode)) {
        handles.CloseHandle(stop);
        handles.CloseHandle(ended);
      }
      // Where a thread cannot be ended from outside it is let go instead
      // and still owns its event handles.
      readerExitCode_ = kDeadReaderExitCode;
    }
    readerThreadId_ = 0;
  }

  for (SharedHandle* shared : {&process_, &inputWrite_, &outputRead_}) {
    const Handle h = shared->Take();
    if (h.valid()) handles.CloseHandle(h);
  }
}

void CRedirector::ReaderEntry(void* raw) {
  const ReaderStart start = *static_cast<ReaderStart*>(raw);
  delete static_cast<ReaderStart*>(raw);
  start.runner->ReaderMain(start.process, start.outputRead, start.stop, start.ended);
}

void CRedirector::ReaderMain(Handle process, Handle outputRead, Handle stop, Handle ended) {
  readerThreadId_ = CurrentThreadId();
  auto finish = [&](int result) {
    Close();
    platform_.processes().SetEvent(ended);
    // The last touch of the runner: an abandoned reader's owner may wait
    // for this before it lets the runner go.
    readerExitCode_ = static_cast<std::uint32_t>(result);
  };
  int result = ReadAvailable(outputRead);
  if (result <= 0) return finish(result);
  const std::vector<Handle> waitables{process, stop};
  while (true) {
    const std::uint32_t wait = platform_.handles().WaitForAnyObject(waitables, pollInterval_);
    if (wait == kWaitObject0) {
      result = ReadAvailable(outputRead);
      return finish(result > 0 ? 0 : result);
    }
    if (wait == kWaitObject0 + 1) return finish(1);
    result = ReadAvailable(outputRead);
    if (result <= 0) return finish(result);
  }
}

int CRedirector::ReadAvailable(Handle outputRead) {
  std::uint32_t available = 0;
  WinError error = platform_.processes().PeekNamedPipe(outputRead, &available);
  if (error) return PipeEnded(error);
  while (available > 0) {
    char chunk[kChunkBytes + 1];
    std::uint32_t got = 0;
    error = platform_.files().ReadFile(outputRead, chunk, std::min(available, kChunkBytes), &got);
    if (error || got == 0) return PipeEnded(error);
    chunk[got] = '\0';
    OnOutput(chunk);
    error = platform_.processes().PeekNamedPipe(outputRead, &available);
    if (error) return PipeEnded(error);
  }
  return 1;
}

int CRedirector::PipeEnded(WinError error) {
  if (error == kErrorBrokenPipe || error == kErrorNoData) {
    OnOutput(kEndNotice);
    return 0;
  }
  OnError(kReadError);
  return -1;
}

}  // namespace qb::bootconfig
