/*
 * Replaces the token user's names, and then the folder after a drive's Users path, in a given
 * text. Names are searched in a case-folded copy, and a table of offsets leads each match back to
 * the original, where its neighbours are tested and from which the output is copied. One shared
 * instance is built under a lock on first use; its contents do not change afterwards, so redacting
 * needs no lock.
 */
#include "core/user_redaction.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/text.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/tokens.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::core {

namespace {

constexpr std::string_view kPlaceholder = "<user>";
constexpr std::uint32_t kNoStart = UINT32_MAX;

// Counting every byte from 0x80 up as part of a word lets the callers test a single neighbouring
// byte, even when it belongs to a longer UTF-8 character.
bool word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

std::optional<std::string> fold_non_ascii(std::string_view unit) {
  try {
    return text::casefold(unit);
  } catch (...) {
    return std::nullopt;
  }
}

// The caseless form of `s`, one code point at a time, and for each of its
// bytes the offset in `s` of the code point whose fold begins there
// (kNoStart inside a fold); starts[folded.size()] is s.size().
struct Folded {
  std::string text;
  std::vector<std::uint32_t> starts;
};

Folded fold(std::string_view s) {
  Folded f;
  f.text.reserve(s.size());
  f.starts.reserve(s.size() + 1);
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      f.starts.push_back(static_cast<std::uint32_t>(i));
      f.text.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      ++i;
      continue;
    }
    // The minimum keeps a character cut short by the end of the text from reaching past it.
    std::size_t n = std::min(sequence_length(c), s.size() - i);
    std::optional<std::string> folded = fold_non_ascii(s.substr(i, n));
    if (!folded || folded->empty()) {
      n = 1;  // not a whole character: the byte stands for itself
      folded = std::string(1, s[i]);
    }
    f.starts.push_back(static_cast<std::uint32_t>(i));
    // If a two-byte character at offset 5 folds to two bytes, they get 5 and kNoStart, so a match
    // can neither begin nor end halfway through it.
    for (std::size_t k = 1; k < folded->size(); ++k) f.starts.push_back(kNoStart);
    f.text += *folded;
    i += n;
  }
  f.starts.push_back(static_cast<std::uint32_t>(s.size()));
  return f;
}

std::string fold_name(std::string_view name) { return fold(name).text; }

// "X:\Users\<segment>" with the segment (up to the next backslash) replaced.
std::string redact_profile_paths(std::string_view s) {
  static constexpr std::string_view kUsers = ":\\Users\\";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (true) {
    const std::size_t at = s.find(kUsers, i);
    if (at == std::string_view::npos) {
      out.append(s.substr(i));
      return out;
    }
    const std::size_t seg = at + kUsers.size();
    const auto drive = at > 0 ? static_cast<unsigned char>(s[at - 1]) : 0;
    const bool is_drive = (drive >= 'a' && drive <= 'z') || (drive >= 'A' && drive <= 'Z');
    std::size_t end = s.find('\\', seg);
    if (end == std::string_view::npos) end = s.size();
    out.append(s.substr(i, seg - i));
    // Without a drive letter, or with nothing after the prefix, the text stays and the search
    // resumes just behind the prefix, so each round moves forward.
    if (is_drive && end > seg) {
      out.append(kPlaceholder);
      i = end;
    } else {
      i = seg;
    }
  }
}

}  // namespace

UserRedaction::UserRedaction(std::vector<std::string> names) {
  for (std::string& n : names) {
    if (n.empty()) continue;
    std::string f = fold_name(n);
    // Names that differ only in case are kept once, and both lists grow together, so equal indexes
    // mean the same name.
    if (f.empty() || std::find(folded_.begin(), folded_.end(), f) != folded_.end()) continue;
    folded_.push_back(std::move(f));
    names_.push_back(std::move(n));
  }
}

std::string UserRedaction::redact(std::string_view text) const {
  std::string named;
  if (!folded_.empty()) {
    const Folded f = fold(text);
    // Every whole-word occurrence of any name, as (start, end) in `text`.
    std::vector<std::pair<std::size_t, std::size_t>> hits;
    for (const std::string& name : folded_) {
      std::size_t from = 0;
      while (true) {
        const std::size_t at = f.text.find(name, from);
        if (at == std::string::npos) break;
        // One step on, not a whole name's length, so a rejected match cannot hide an overlapping
        // one.
        from = at + 1;
        const std::size_t end = at + name.size();
        if (f.starts[at] == kNoStart || f.starts[end] == kNoStart) continue;
        const std::size_t os = f.starts[at];
        // A match at the very end reads the extra last entry of the table, which is the size of
        // the text.
        const std::size_t oe = f.starts[end];
        if (os > 0 && word_byte(static_cast<unsigned char>(text[os - 1]))) continue;
        if (oe < text.size() && word_byte(static_cast<unsigned char>(text[oe]))) continue;
        // The placeholder of an earlier pass is left as it is.
        if (os > 0 && oe < text.size() && text[os - 1] == '<' && text[oe] == '>' &&
            text.substr(os, oe - os) == "user")
          continue;
        hits.emplace_back(os, oe);
      }
    }
    // At equal starts the longer match comes first: for "an" and "an-b", the text "an-b" gives
    // (0,4) before (0,2), and the second is then skipped.
    std::sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first : a.second > b.second;
    });
    named.reserve(text.size());
    std::size_t pos = 0;
    for (const auto& [os, oe] : hits) {
      if (os < pos) continue;  // inside a longer name already replaced
      named.append(text.substr(pos, os - pos));
      named.append(kPlaceholder);
      pos = oe;
    }
    named.append(text.substr(pos));
  } else {
    named.assign(text);
  }
  if (named.find(":\\Users\\") == std::string::npos) return named;
  return redact_profile_paths(named);
}

std::vector<std::string> token_user_names() {
  std::string account;
  std::string folder;
  // Each part that fails leaves its own string empty, and the folder is still tried when the
  // account lookup fails.
  try {
    auto& tokens = platform::tokens();
    auto token = tokens.open_process_token(platform::token_access::query);
    if (token.ok()) {
      auto sid = tokens.get_token_user(token.value);
      if (sid.ok()) {
        auto name = tokens.lookup_account_sid(sid.value);
        if (name.ok()) account = name.value.name;
      }
      auto profile = tokens.get_user_profile_directory(token.value);
      if (profile.ok()) folder = platform::winpath::filename(profile.value);
    }
  } catch (...) {
  }
  return {account, folder};
}

namespace {

std::mutex& redaction_lock() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const UserRedaction>& redaction_slot() {
  static std::shared_ptr<const UserRedaction> slot;
  return slot;
}

std::shared_ptr<const UserRedaction> current_redaction() {
  std::lock_guard lock(redaction_lock());
  // Building under the lock makes simultaneous first callers share one instance and one reading of
  // the token.
  auto& slot = redaction_slot();
  if (!slot) slot = std::make_shared<const UserRedaction>(token_user_names());
  return slot;
}

}  // namespace

std::shared_ptr<const UserRedaction> user_redaction() { return current_redaction(); }

std::string redact_user(std::string_view text) { return current_redaction()->redact(text); }

void reset_user_redaction_for_testing() {
  std::lock_guard lock(redaction_lock());
  redaction_slot().reset();
}

}  // namespace tavrin::core
