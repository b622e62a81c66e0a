// Public web links: the one filter that decides whether a value is a plain
// public HTTPS link, and the one way to open such a link for the player. The
// elevated process never opens a link with its own rights: a browser started
// from it would run as administrator with every page it loads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::app::external_link {

// The longest link the filter lets through, in characters.
inline constexpr std::size_t kMaxUrlChars = 2048;

// `value` unchanged when it is a plain public HTTPS link (scheme https in any
// case, no user name or password, port absent or 443, a host of at least two
// DNS labels that is neither an address in any notation nor a local name),
// else nothing. Never throws.
std::optional<std::string> safe_public_url(std::string_view value) noexcept;

// Opens a safe public link as the player and answers whether it was handed
// off. Elevated: started through the desktop shell (<windir>\explorer.exe with
// the link as its only argument, the pinned child environment, no window, no
// inherited handles), which passes it to the player's running shell; refused
// when the shell's program is missing or no desktop shell runs in this
// session, since a new explorer would then become an elevated shell itself.
// Not elevated: the system's default handler for the link. Never throws.
bool open_link(std::string_view url) noexcept;

}  // namespace tavrin::app::external_link
