// The program's side of the change admission library: loading it and
// registering the program's answers. The operations themselves are in
// core/changegate.h.
#pragma once

#include <stdexcept>
#include <string>

#include "changegate/changegate.h"

namespace tavrin::core::changegate {

// A call that needed the library or one of the program's answers and could not
// have it. Admission fails closed: such a call never admits anything.
class Unavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The answers that the library asks the program for, each time it needs one.
enum class Answer {
  is_closing,              // the shutdown gate: is the application quitting
  auto_mutations_allowed,  // the mode manager: may the system change this PC without a click
  service_active,          // the remote configuration: is the service switched on
};

// Registers one answer (nullptr removes it). An answer that throws counts as
// failed: the admission call that asked it fails with that exception, except
// the service switch, whose failure counts as "off".
void register_answer(Answer which, bool (*answer)());

// The library's table of operations. It is loaded once per process, from the
// program's own folder under the name "changegate", the first time any caller
// needs it. Throws Unavailable, naming the cause, when it cannot be loaded.
const changegate_api& library();

namespace detail {

// Records the admission lock as held by the calling thread (rank checking) for
// the length of a library call that takes it.
class LockScope {
 public:
  LockScope();
  ~LockScope();
  LockScope(const LockScope&) = delete;
  LockScope& operator=(const LockScope&) = delete;
};

// Forgets a failure kept from an earlier answer on this thread.
void clear_answer_failure();

// Turns a negative answer of the library into the exception it stands for.
[[noreturn]] void fail(int code);

}  // namespace detail

}  // namespace tavrin::core::changegate
