// The process's logging set-up, run first by the start-up sequence and by the
// uninstaller commands: the log file (in the administrator-only logs folder
// when elevated, the data folder otherwise, never the one in place of the
// other), the uncaught-exception hooks and the native crash trace. No piece of
// it may stop the start: each failure is reported as well as it can be and the
// program runs on.
#pragma once

#include <string>

namespace tavrin::app::log_setup {

// The folder of the log file in use; "" until a file log was set up, and while
// the console stands in for it. The start-failure page names the log from it.
std::string current_log_folder();

// Sets up logging as above, replacing an earlier set-up; never throws. An
// elevated process whose folder cannot be proven safe logs to the console for
// this run and creates nothing in the data folder.
void setup_logging() noexcept;

}  // namespace tavrin::app::log_setup
