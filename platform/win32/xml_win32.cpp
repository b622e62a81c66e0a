// Xml on Windows: XmlLite's reader over an in-memory stream, the input forced
// to UTF-8, document type declarations prohibited.
#include <windows.h>
// After windows.h, which they build on.
#include <objidl.h>
#include <shlwapi.h>
#include <xmllite.h>

#include <string>
#include <vector>

#include "tavrin/platform/utf16.h"
#include "tavrin/platform/xml.h"
#include "win32_internal.h"

namespace tavrin::platform::win32 {

namespace {

// IID_IXmlReader, spelled out so nothing links against an import library
// that mingw does not ship.
constexpr GUID kIidXmlReader = {0x7279fc81, 0x709d, 0x4095, {0xb6, 0x3d, 0x69, 0xfe, 0x4b, 0x0d, 0x90, 0x30}};

using CreateReaderFn = HRESULT(WINAPI*)(REFIID, void**, IMalloc*);
using CreateInputFn = HRESULT(WINAPI*)(IUnknown*, IMalloc*, LPCWSTR, BOOL, LPCWSTR, IUnknown**);

struct XmlLite {
  CreateReaderFn create_reader = nullptr;
  CreateInputFn create_input = nullptr;
};

// xmllite.dll from the system folder, loaded once and kept.
const XmlLite& xmllite() {
  static const XmlLite lib = [] {
    XmlLite x;
    HMODULE m = LoadLibraryExW(L"xmllite.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!m) return x;
    x.create_reader =
        reinterpret_cast<CreateReaderFn>(reinterpret_cast<void*>(GetProcAddress(m, "CreateXmlReader")));
    x.create_input = reinterpret_cast<CreateInputFn>(
        reinterpret_cast<void*>(GetProcAddress(m, "CreateXmlReaderInputWithEncodingName")));
    return x;
  }();
  return lib;
}

template <class T>
struct ComPtr {
  T* p = nullptr;
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (p) p->Release();
  }
  T** out() { return &p; }
};

std::string text_of(const WCHAR* s, UINT n) { return s ? narrow(s, n) : std::string(); }

class Win32XmlReader final : public XmlReader {
 public:
  HResult open(std::string_view utf8, const XmlReaderOptions& options) {
    const XmlLite& x = xmllite();
    if (!x.create_reader || !x.create_input) return hr::from_win32(ERROR_MOD_NOT_FOUND);
    HRESULT h = x.create_reader(kIidXmlReader, reinterpret_cast<void**>(reader_.out()), nullptr);
    if (FAILED(h)) return static_cast<HResult>(h);
    h = reader_.p->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit);
    if (FAILED(h)) return static_cast<HResult>(h);
    h = reader_.p->SetProperty(XmlReaderProperty_MaxElementDepth, options.max_element_depth);
    if (FAILED(h)) return static_cast<HResult>(h);
    // SHCreateMemStream copies the bytes; an empty document still needs a stream.
    static const BYTE kNothing = 0;
    stream_.p = SHCreateMemStream(utf8.empty() ? &kNothing : reinterpret_cast<const BYTE*>(utf8.data()),
                                  static_cast<UINT>(utf8.size()));
    if (!stream_.p) return hr::e_outofmemory;
    // The encoding is forced (not a hint): the text is UTF-8 whatever it declares.
    h = x.create_input(stream_.p, nullptr, L"utf-8", FALSE, nullptr, input_.out());
    if (FAILED(h)) return static_cast<HResult>(h);
    h = reader_.p->SetInput(input_.p);
    return static_cast<HResult>(h);
  }

  HResult read(XmlNode& node) override {
    if (failed_ != S_OK) return failed_;
    ::XmlNodeType type = ::XmlNodeType_None;
    HRESULT h = reader_.p->Read(&type);
    if (h == S_FALSE) return hr::s_false;
    if (FAILED(h)) return failed_ = static_cast<HResult>(h);
    // A reader that reads no node has run out of input inside the document
    // (Wine's XmlLite answers so for an unclosed element, again and again).
    if (type == ::XmlNodeType_None) return failed_ = static_cast<HResult>(MX_E_INPUTEND);
    node = XmlNode{};
    node.type = static_cast<platform::XmlNodeType>(type);
    const WCHAR* s = nullptr;
    UINT n = 0;
    switch (type) {
      case ::XmlNodeType_Element:
      case ::XmlNodeType_XmlDeclaration: {
        node.empty_element = type == ::XmlNodeType_Element && reader_.p->IsEmptyElement();
        if (FAILED(h = reader_.p->GetQualifiedName(&s, &n))) return failed_ = static_cast<HResult>(h);
        node.name = text_of(s, n);
        for (h = reader_.p->MoveToFirstAttribute(); h == S_OK; h = reader_.p->MoveToNextAttribute()) {
          std::pair<std::string, std::string> a;
          if (FAILED(h = reader_.p->GetQualifiedName(&s, &n))) return failed_ = static_cast<HResult>(h);
          a.first = text_of(s, n);
          if (FAILED(h = reader_.p->GetValue(&s, &n))) return failed_ = static_cast<HResult>(h);
          a.second = text_of(s, n);
          node.attributes.push_back(std::move(a));
        }
        if (FAILED(h)) return failed_ = static_cast<HResult>(h);
        reader_.p->MoveToElement();
        break;
      }
      case ::XmlNodeType_EndElement:
        if (FAILED(h = reader_.p->GetQualifiedName(&s, &n))) return failed_ = static_cast<HResult>(h);
        node.name = text_of(s, n);
        break;
      case ::XmlNodeType_ProcessingInstruction:
        if (FAILED(h = reader_.p->GetLocalName(&s, &n))) return failed_ = static_cast<HResult>(h);
        node.name = text_of(s, n);
        [[fallthrough]];
      default:
        if (FAILED(h = reader_.p->GetValue(&s, &n))) return failed_ = static_cast<HResult>(h);
        node.value = text_of(s, n);
        break;
    }
    return hr::s_ok;
  }

  std::uint32_t line_number() const override {
    UINT v = 0;
    return SUCCEEDED(reader_.p->GetLineNumber(&v)) ? v : 0;
  }
  std::uint32_t line_position() const override {
    UINT v = 0;
    return SUCCEEDED(reader_.p->GetLinePosition(&v)) ? v : 0;
  }

 private:
  ComPtr<IXmlReader> reader_;
  ComPtr<IStream> stream_;
  ComPtr<IUnknown> input_;
  HResult failed_ = S_OK;
};

class Win32Xml final : public Xml {
 public:
  Result<std::unique_ptr<XmlReader>> create_reader(std::string_view utf8,
                                                   const XmlReaderOptions& options) override {
    using R = Result<std::unique_ptr<XmlReader>>;
    auto r = std::make_unique<Win32XmlReader>();
    if (HResult h = r->open(utf8, options); hr::failed(h)) return R::failure(h);
    return R::success(std::move(r));
  }
};

}  // namespace

std::unique_ptr<Xml> make_xml() { return std::make_unique<Win32Xml>(); }

}  // namespace tavrin::platform::win32
