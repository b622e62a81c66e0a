/*
 * Answers whether the process has administrator rights and words the refusal when it lacks them;
 * an answer that cannot be had counts as no.
 */
#include "core/elevation.h"

#include "tavrin/platform/platform.h"
#include "tavrin/platform/tokens.h"

namespace tavrin::core {

bool is_admin() {
  try {
    if (!platform::installed() || !platform::current().tokens) return false;
    return platform::tokens().is_user_an_admin();
  } catch (...) {
    return false;
  }
}

// `action` opens the sentence: "Cleaning" gives "Cleaning needs Tavrin to run as administrator."
AdminCheck require_admin(const std::string& action) {
  if (is_admin()) return {true, ""};
  return {false, action +
                     " needs Tavrin to run as administrator. Turn on 'Start as administrator on boot' on the "
                     "dashboard and relaunch, or right-click Tavrin and choose 'Run as administrator'."};
}

}  // namespace tavrin::core
