// WMI on Windows: COM apartments and WQL queries through IWbemLocator and
// IWbemServices. Every COM object is released inside the call that made it.
#include <windows.h>
// After windows.h, which they build on.
#include <objbase.h>
#include <oleauto.h>
#include <wbemcli.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "com_win32.h"
#include "tavrin/platform/wmi.h"
#include "win32_internal.h"

namespace tavrin::platform::win32 {

namespace {

// The names of the SELECT list ("*": every property the class declares).
std::vector<std::string> select_list(std::string_view wql) {
  std::string q(wql);
  std::string upper = q;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  size_t select = upper.find("SELECT");
  size_t from = upper.find(" FROM ");
  if (select == std::string::npos || from == std::string::npos || from < select + 6) return {};
  std::vector<std::string> out;
  std::string list = q.substr(select + 6, from - select - 6);
  size_t at = 0;
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    std::string name = list.substr(at, comma - at);
    size_t b = name.find_first_not_of(" \t\r\n"), e = name.find_last_not_of(" \t\r\n");
    if (b != std::string::npos) out.push_back(name.substr(b, e - b + 1));
    at = comma + 1;
  }
  if (out.size() == 1 && out[0] == "*") out.clear();
  return out;
}

// Whether the property's CIM type is unsigned: WMI hands a uint32 and a
// uint16 (and arrays of them) over in signed VARIANT types.
bool cim_unsigned(CIMTYPE cim) {
  switch (cim & ~CIM_FLAG_ARRAY) {
    case CIM_UINT8:
    case CIM_UINT16:
    case CIM_UINT32:
    case CIM_UINT64:
      return true;
    default:
      return false;
  }
}

// A one-dimensional SAFEARRAY of integers as a list; anything else as null.
WmiValue array_of(const VARIANT& v, CIMTYPE cim) {
  SAFEARRAY* a = v.parray;
  if (!a) return WmiValue{};
  // The element type gives the sign, the array's own element size the width:
  // Wine hands a uint16[] over as VT_I4 | VT_ARRAY of 2-byte elements.
  VARTYPE element = static_cast<VARTYPE>(v.vt & ~VT_ARRAY);
  if (VARTYPE own = VT_EMPTY; SUCCEEDED(SafeArrayGetVartype(a, &own)) && own != VT_EMPTY) element = own;
  bool is_signed = false;
  switch (element) {
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_INT:
    case VT_I8:
      is_signed = true;
      break;
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UINT:
    case VT_UI8:
      break;
    default:
      return WmiValue{};
  }
  if (cim_unsigned(cim)) is_signed = false;
  const UINT width = SafeArrayGetElemsize(a);
  if (SafeArrayGetDim(a) != 1 || (width != 1 && width != 2 && width != 4 && width != 8)) return WmiValue{};
  LONG lower = 0, upper = -1;
  if (FAILED(SafeArrayGetLBound(a, 1, &lower)) || FAILED(SafeArrayGetUBound(a, 1, &upper))) return WmiValue{};
  WmiIntegers out;
  if (upper < lower) return out;
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(a, &data))) return WmiValue{};
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (LONG i = 0; i <= upper - lower; ++i) {
    const unsigned char* at = bytes + static_cast<std::size_t>(i) * width;
    std::int64_t n = 0;
    if (width == 1) {
      n = is_signed ? static_cast<std::int64_t>(static_cast<signed char>(*at)) : *at;
    } else if (width == 2) {
      std::uint16_t x;
      std::memcpy(&x, at, 2);
      n = is_signed ? static_cast<std::int16_t>(x) : static_cast<std::int64_t>(x);
    } else if (width == 4) {
      std::uint32_t x;
      std::memcpy(&x, at, 4);
      n = is_signed ? static_cast<std::int32_t>(x) : static_cast<std::int64_t>(x);
    } else {
      std::uint64_t x;
      std::memcpy(&x, at, 8);
      n = static_cast<std::int64_t>(x);
    }
    out.push_back(n);
  }
  SafeArrayUnaccessData(a);
  return out;
}

// One property's value; `cim` is its CIM type (CIM_EMPTY when unknown).
WmiValue value_of(const VARIANT& v, CIMTYPE cim) {
  if ((v.vt & VT_ARRAY) != 0 && (v.vt & VT_BYREF) == 0) return array_of(v, cim);
  // A uint32 of 2^31 and more (a 2 GiB AdapterRAM) comes as a negative VT_I4.
  if ((v.vt == VT_I4 || v.vt == VT_INT) && cim_unsigned(cim))
    return WmiValue(static_cast<std::int64_t>(static_cast<std::uint32_t>(v.lVal)));
  if (v.vt == VT_I2 && cim_unsigned(cim))
    return WmiValue(static_cast<std::int64_t>(static_cast<std::uint16_t>(v.iVal)));
  switch (v.vt) {
    case VT_BOOL:
      return WmiValue(v.boolVal != VARIANT_FALSE);
    case VT_I1:
      return WmiValue(static_cast<std::int64_t>(v.cVal));
    case VT_UI1:
      return WmiValue(static_cast<std::int64_t>(v.bVal));
    case VT_I2:
      return WmiValue(static_cast<std::int64_t>(v.iVal));
    case VT_UI2:
      return WmiValue(static_cast<std::int64_t>(v.uiVal));
    case VT_I4:
    case VT_INT:
      return WmiValue(static_cast<std::int64_t>(v.lVal));
    case VT_UI4:
    case VT_UINT:
      return WmiValue(static_cast<std::int64_t>(v.ulVal));
    case VT_I8:
      return WmiValue(static_cast<std::int64_t>(v.llVal));
    case VT_UI8:
      return WmiValue(static_cast<std::int64_t>(v.ullVal));
    case VT_R4:
      return WmiValue(static_cast<double>(v.fltVal));
    case VT_R8:
      return WmiValue(v.dblVal);
    case VT_BSTR:
      return WmiValue(v.bstrVal ? narrow(v.bstrVal, SysStringLen(v.bstrVal)) : std::string());
    default:
      return WmiValue{};  // VT_NULL, VT_EMPTY and objects
  }
}

class Win32Wmi final : public Wmi {
 public:
  HResult co_initialize_ex(Apartment model) override {
    return static_cast<HResult>(CoInitializeEx(nullptr, static_cast<DWORD>(model)));
  }

  Result<std::vector<WmiRow>> query(std::string_view wmi_namespace, std::string_view wql) override {
    using R = Result<std::vector<WmiRow>>;
    CLSID locator_id{};
    HRESULT hr = CLSIDFromString(L"{4590F811-1D3A-11D0-891F-00AA004B2E24}", &locator_id);  // WbemLocator
    if (FAILED(hr)) return R::failure(static_cast<HResult>(hr));
    Com<IWbemLocator> locator;
    hr = CoCreateInstance(locator_id, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IWbemLocator),
                          reinterpret_cast<void**>(locator.out()));
    if (FAILED(hr)) return R::failure(static_cast<HResult>(hr));
    Com<IWbemServices> services;
    Bstr ns{std::string(wmi_namespace)};
    hr = locator->ConnectServer(ns.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.out());
    if (FAILED(hr)) return R::failure(static_cast<HResult>(hr));
    hr = CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                           RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    if (FAILED(hr) && hr != E_NOINTERFACE) return R::failure(static_cast<HResult>(hr));

    Com<IEnumWbemClassObject> rows;
    Bstr language{"WQL"}, text{std::string(wql)};
    hr = services->ExecQuery(language.get(), text.get(),
                             WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, rows.out());
    if (FAILED(hr)) return R::failure(static_cast<HResult>(hr));

    const std::vector<std::string> wanted = select_list(wql);
    std::vector<WmiRow> out;
    for (;;) {
      Com<IWbemClassObject> obj;
      ULONG got = 0;
      hr = rows->Next(30000, 1, obj.out(), &got);
      if (hr == WBEM_S_TIMEDOUT) return R::failure(hr::wbem_e_timed_out);
      if (FAILED(hr)) return R::failure(static_cast<HResult>(hr));
      if (got == 0) break;
      WmiRow row;
      auto add = [&](const std::wstring& name) {
        VARIANT v;
        VariantInit(&v);
        CIMTYPE cim = CIM_EMPTY;
        HRESULT g = obj->Get(name.c_str(), 0, &v, &cim, nullptr);
        if (FAILED(g)) return g;
        row.properties.emplace_back(narrow(name), value_of(v, cim));
        VariantClear(&v);
        return S_OK;
      };
      if (!wanted.empty()) {
        for (const auto& name : wanted)
          if (HRESULT g = add(wide(name)); FAILED(g)) return R::failure(static_cast<HResult>(g));
      } else {
        obj->BeginEnumeration(WBEM_FLAG_NONSYSTEM_ONLY);
        BSTR name = nullptr;
        VARIANT v;
        VariantInit(&v);
        CIMTYPE cim = CIM_EMPTY;
        while (obj->Next(0, &name, &v, &cim, nullptr) == WBEM_S_NO_ERROR) {
          row.properties.emplace_back(narrow(name, SysStringLen(name)), value_of(v, cim));
          SysFreeString(name);
          VariantClear(&v);
        }
        obj->EndEnumeration();
      }
      out.push_back(std::move(row));
    }
    return R::success(std::move(out));
  }
};

}  // namespace

std::unique_ptr<Wmi> make_wmi() { return std::make_unique<Win32Wmi>(); }

WmiValue wmi_value_for_testing(std::uint16_t vt, std::uint32_t bits, std::int32_t cim_type) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  v.ulVal = bits;
  return value_of(v, static_cast<CIMTYPE>(cim_type));
}

}  // namespace tavrin::platform::win32
