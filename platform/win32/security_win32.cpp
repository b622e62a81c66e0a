// Security descriptors between their value form and Windows' binary form, by
// way of SDDL text (the one conversion both sides define exactly).
#include <windows.h>
// After windows.h, which it builds on.
#include <sddl.h>

#include "tavrin/platform/security.h"
#include "win32_internal.h"

namespace tavrin::platform::win32 {

NativeDescriptor::NativeDescriptor(const SecurityDescriptor& descriptor, std::uint32_t info) {
  std::string sddl = security_descriptor_to_sddl(descriptor, info);
  if (sddl.empty()) return;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(sddl).c_str(), SDDL_REVISION_1, &sd_,
                                                            nullptr)) {
    sd_ = nullptr;
    error_ = err::invalid_security_descr;
  }
}

NativeDescriptor::~NativeDescriptor() {
  if (sd_) LocalFree(sd_);
}

Result<SecurityDescriptor> descriptor_from_native(void* sd, std::uint32_t info) {
  using R = Result<SecurityDescriptor>;
  LPWSTR text = nullptr;
  ULONG len = 0;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, info, &text, &len))
    return R::failure(GetLastError());
  std::string out = narrow(text, wcslen(text));
  LocalFree(text);
  if (out.empty()) return R::success(SecurityDescriptor{});
  auto parsed = sddl_to_security_descriptor(out);
  if (!parsed.ok()) return R::failure(err::invalid_security_descr);
  return parsed;
}

}  // namespace tavrin::platform::win32
