// Where an exception was thrown. The C++ runtime keeps no stack with an
// exception, and by the time one reaches a thread's guard the frames that
// threw it are unwound. So every throw records the stack it was thrown from
// (frame addresses only; the names are looked up when a record is written),
// per thread, for the last few exceptions thrown on that thread. The hook sits
// in the runtime's throw call: on Linux the program's own definition of it
// forwards to the runtime's, in the Windows build the linker wraps it.
#pragma once

#include <exception>
#include <string>

namespace tavrin::core::throw_trace {

// The stack recorded when `e` was thrown, one frame a line (the innermost
// first, each line indented by two blanks): the function and, where the build
// carries line tables, its file and line; a module and an offset where no
// name can be found. Empty when nothing was recorded for it: it was thrown on
// another thread, is no std::exception, or more recent throws on this thread
// pushed it out. Never throws.
std::string stack_of(std::exception_ptr e) noexcept;

// Whether this build records throws at all.
bool available() noexcept;

}  // namespace tavrin::core::throw_trace
