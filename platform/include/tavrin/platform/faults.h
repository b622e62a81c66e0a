// Facility: Faults. The process's native fault handler, as a first
// AddVectoredExceptionHandler and the runtime's SIGABRT handler give it: when
// native code faults, the handler writes a block naming the exception and
// listing the process's threads with their call stacks into a file opened
// beforehand, from inside the fault, and then lets the fault take its course
// (the process still ends as it would have).
#pragma once

#include "tavrin/platform/files.h"

namespace tavrin::platform {

// The first line of a fault block: a native exception (followed by ": " and
// the exception in words, "access violation"), or an abort raised by the
// program's own runtime (followed by ": Aborted").
namespace fault_marker {
inline constexpr const char* native = "Windows fatal exception";
inline constexpr const char* runtime = "Fatal runtime error";
}  // namespace fault_marker

class Faults {
 public:
  virtual ~Faults() = default;

  // The calling thread's label, printed with that thread's stack (the request
  // it is serving), or nullptr. Called from inside a fault on each thread for
  // itself: it must neither lock nor allocate.
  using ThreadLabel = const char* (*)() noexcept;

  // AddVectoredExceptionHandler(first) + signal(SIGABRT) (installed on first
  // use): from now on a fault appends its block to `file`, which must
  // be open for writing. Calling it again moves the handler to another file;
  // the handler keeps no reference to the handle, which may be closed after
  // the next enable() or disable(). false when the handler could not be
  // installed (nothing changed).
  virtual bool enable(const FileHandle& file, ThreadLabel label) = 0;

  // The calling thread's label from now on (nullptr: none), for a handler
  // that writes every thread's block from the faulting thread (Windows: the
  // vectored handler cannot run code on the other threads, so it reads their
  // labels from a fixed table this fills; the text must stay valid for the
  // process's life). The sim's threads each write their own block and label,
  // so it needs nothing here. Never locks or allocates after a thread's first call.
  virtual void set_thread_label(const char* label) noexcept = 0;

  // RemoveVectoredExceptionHandler, and the earlier SIGABRT handler put back: faults
  // are handled again as they were before enable().
  virtual void disable() = 0;
};

}  // namespace tavrin::platform
