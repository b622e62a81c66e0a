// Sim control of the frame-capture tool's stand-in, tools\PresentMon.exe in
// the program's folder: the form of the CSV it writes (the column set, line
// ends, localized numbers, optional columns left out, its pace) and the
// faults real output shows. Every process on the root sees what is set; the
// stand-in reads it when it starts. Its calls are recorded with the other
// stand-ins' (tool_calls, tool "presentmon").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tavrin/platform/status.h"

namespace tavrin::platform::sim::presentmon_control {

// Where install_system_tools puts the stand-in: tools\PresentMon.exe in the
// folder of the program's image (C:\Program Files\Tavrin\tools on the stock
// profile, a folder owned by Administrators that users cannot write to).
std::string tool_path(const std::string& root);

enum class Columns { v2, v1 };  // the 2.x column set, or the 1.x one (MsBetweenPresents, no frame type)

struct Output {
  Columns columns = Columns::v2;
  bool lf_line_ends = false;  // CRLF, as the tool writes on Windows, unless set
  // Seconds of presenting written per real second; 0 writes as fast as it
  // can (a timed run then ends at once, a stream when its target ends).
  double speed = 1.0;
  // Optional columns it leaves out ("MsUntilDisplayed", "MsGPUBusy").
  std::vector<std::string> dropped_columns;
  // Numbers with a decimal comma, each in a quoted cell ("6,9440"), as a
  // localized export writes them.
  bool decimal_comma = false;
};

enum class Encoding { utf8, utf8_bom, utf16le, utf16be };  // the UTF-16 forms begin with their mark

struct Faults {
  Encoding encoding = Encoding::utf8;
  // "NA" in these columns of every `na_every`-th row.
  std::vector<std::string> na_columns;
  std::uint32_t na_every = 0;
  std::uint32_t blank_line_after = 0;  // an empty line after that many rows (0: none)
  // A row of process `foreign_pid` after every `foreign_every` rows of the target.
  std::uint32_t foreign_pid = 0;
  std::uint32_t foreign_every = 0;
  // The application's name changes to `renamed_to` after `rename_after` rows
  // (its pid was reused by another program).
  std::string renamed_to;
  std::uint32_t rename_after = 0;
  bool unparsable_header = false;     // a header that is no CSV record
  bool no_frame_time_column = false;  // neither FrameTime nor MsBetweenPresents
  std::uint32_t flood_rows = 0;       // rows written at once when it starts, ahead of the pace
  // Lines on standard error: one when it starts, then one every 100 rows, in turn.
  std::vector<std::string> stderr_lines;
  std::uint32_t exit_code = 0;  // what it ends with when it ends by itself
  bool hang = false;            // once its rows are written it never ends until killed
};

// The form of its output from now on (the machine profile's until set).
void set_output(const std::string& root, const Output& output);
Output output(const std::string& root);

// Its faults from now on (none until set).
void set_faults(const std::string& root, const Faults& faults);

// Users may write to the tools folder from now on, as an install that left
// its folder open would have it. Acts on the installed platform's file system.
WinError make_tools_folder_user_writable(const std::string& root);

}  // namespace tavrin::platform::sim::presentmon_control
