// Internal to the sim backend: what the sim's fault handler reaches on the
// host directly, because it runs inside a fault where no facility call (lock,
// allocation) is safe.
#pragma once

#include <cstddef>

namespace tavrin::platform {
class FileHandle;
}

namespace tavrin::platform::sim {

// The host descriptor behind a sim file handle; -1 for an empty or foreign one.
int host_fd_of(const FileHandle& file) noexcept;

// The calling thread's description as set through the processes facility,
// from a fixed thread-local buffer (cut to its size); "" when it has none.
const char* current_thread_description_raw() noexcept;

}  // namespace tavrin::platform::sim
