// The task-definition comparison of a registered task's XML against the
// recovery task's definition: never throws, ends in time however the input
// nests (libFuzzer's time-out catches a slow one), and answers one of its
// documented reasons.
#include <string>

#include "core/protected_files.h"
#include "fuzz_support.h"

namespace pf = tavrin::core::protected_files;
using tavrin::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  tavrin::fuzz::install_sim();
  static const char* kRoot = "C:\\Program Files\\Tavrin";
  static const char* kSid = "S-1-5-21-1000-2000-3000-1001";
  static const char* kStart = "2026-12-15T10:00:00+01:00";
  // The definition itself matches, or every "does not match" below means nothing.
  static const bool own =
      pf::compare_task_definition(pf::build_task_xml(kRoot, kSid, kStart), kRoot, kSid, kStart).ok;
  check(own, "the recovery task's own definition matches");
  std::string_view xml = tavrin::fuzz::as_text(data, size);
  pf::TaskDefinitionMatch m = pf::compare_task_definition(xml, kRoot, kSid, kStart);
  check(m.ok == m.reason.empty(), "a reason exactly when it does not match", m.reason);
  if (!m.ok) {
    static const std::string_view kReasons[] = {"unreadable",    "too_deep",        "root_differs",
                                                "section_count", "section_differs", "failed"};
    bool known = false;
    for (auto r : kReasons) known = known || m.reason == r;
    check(known, "a documented reason", m.reason);
  }
  check(pf::task_definition_matches(xml, kRoot, kSid, kStart) == m.ok, "both calls agree");
  return 0;
}
