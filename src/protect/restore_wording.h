// The words of every restore row: the section heading and plain label of a
// journal owner's setting, a short rendering of a recorded or current value,
// the sentences that say what a restore will do or did, the System
// Protection warning and the short text of an error. Restore everything, its
// preview, Smart Optimize undo and the recovery choices all word their rows
// here, so a setting reads the same wherever it is listed.
//
// Nothing here raises: a lookup that fails passes on to the next rule, and the
// key itself is the last resort.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.h"

namespace tavrin::protect::restore_everything {

// The two sentences every restore path shares.
inline constexpr const char* UNREADABLE =
    "Its current value could not be read, so Tavrin left it alone and kept its record. Try again later.";
inline constexpr const char* CHANGED_TEXT = "Changed since Tavrin changed it, so Tavrin left it alone.";

// The section heading of a journal owner's rows ("Saved changes" for no owner).
std::string group_of(std::string_view owner);
// The heading of any owner's rows, a feature-journal owner's too: what the
// recovery status calls the owner's section.
std::string section_heading(const std::string& owner);

// The power plan copy the system created, wherever it is listed.
inline constexpr const char* PLAN_COPY_LABEL = "Power plan copy Tavrin created (Ultimate Performance)";

// (heading, label) of one journal owner's key.
std::pair<std::string, std::string> describe_setting(const std::string& owner, const std::string& key);

// A short plain rendering of a value ("unknown" for none), at most 120 characters.
std::string describe(const core::Json& value);
std::string describe(const std::optional<core::Json>& value);

// Whether a recorded value means "not set": {"state": "absent", ...} or exactly {"value": null}.
bool absent(const core::Json& value);

// The preview and the done sentence for putting `prior` back.
std::string will_restore(const core::Json& prior);
std::string restored(const core::Json& prior);
// Both, with the System Protection wording for that record.
std::pair<std::string, std::string> restore_words(const std::string& owner, const std::string& key,
                                                  const core::Json& prior);

// The System Protection warning when putting `prior` back turns it off.
std::optional<std::string> off_warning(const std::string& owner, const std::string& key,
                                       const core::Json& prior);

// The reason a step report's message gives for one key.
std::string failure_text(std::string_view message, std::string_view key);

// For a journal restore's report of `owner` ("[OK] Restored <key>" lines):
// each restored key that has a label, mapped to that label, so a page can
// name the setting where the report names the key. Keys without a label of
// their own are left out.
core::Json restored_labels(const std::string& owner, std::string_view message);

// The error's message trimmed, or its kind when it has none, at most 240 characters.
std::string short_text(const std::exception& error);
std::string short_text(const std::exception_ptr& error);
std::string short_text(std::string_view message, std::string_view kind = "Error");

// `text` cut to its first `count` characters (UTF-8 sequences kept whole).
std::string cut(std::string_view text, std::size_t count);

// The fields of a recorded key or text between the separators `sep` (an empty
// field where two meet; one field when there is none).
std::vector<std::string> split_fields(std::string_view text, char sep);

}  // namespace tavrin::protect::restore_everything
