// The kernel-mode thunk structures of gdi32's D3DKMT calls, declared here by
// hand: mingw-w64 ships no d3dkmthk.h. Layouts as the Windows SDK declares
// them (natural alignment, x64), checked by size below.
#pragma once

#include <windows.h>

namespace tavrin::platform::win32::d3dkmt_abi {

using D3DKMT_HANDLE = UINT;

struct D3DKMT_ADAPTERINFO {
  D3DKMT_HANDLE hAdapter;
  LUID AdapterLuid;
  ULONG NumOfSources;
  BOOL bPrecisePresentRegionsPreferred;
};

struct D3DKMT_ENUMADAPTERS2 {
  ULONG NumAdapters;
  D3DKMT_ADAPTERINFO* pAdapters;
};

struct D3DKMT_QUERYADAPTERINFO {
  D3DKMT_HANDLE hAdapter;
  INT Type;  // KMTQUERYADAPTERINFOTYPE
  VOID* pPrivateDriverData;
  UINT PrivateDriverDataSize;
};

struct D3DKMT_OPENADAPTERFROMGDIDISPLAYNAME {
  WCHAR DeviceName[32];
  D3DKMT_HANDLE hAdapter;
  LUID AdapterLuid;
  UINT VidPnSourceId;
};

struct D3DKMT_CLOSEADAPTER {
  D3DKMT_HANDLE hAdapter;
};

static_assert(sizeof(D3DKMT_ADAPTERINFO) == 20);
static_assert(sizeof(D3DKMT_ENUMADAPTERS2) == 16);
static_assert(sizeof(D3DKMT_QUERYADAPTERINFO) == 24);
static_assert(sizeof(D3DKMT_OPENADAPTERFROMGDIDISPLAYNAME) == 80);
static_assert(sizeof(D3DKMT_CLOSEADAPTER) == 4);

using PFN_EnumAdapters2 = LONG(APIENTRY*)(D3DKMT_ENUMADAPTERS2*);
using PFN_QueryAdapterInfo = LONG(APIENTRY*)(const D3DKMT_QUERYADAPTERINFO*);
using PFN_OpenAdapterFromGdiDisplayName = LONG(APIENTRY*)(D3DKMT_OPENADAPTERFROMGDIDISPLAYNAME*);
using PFN_CloseAdapter = LONG(APIENTRY*)(const D3DKMT_CLOSEADAPTER*);
using PFN_EnumDisplayDevicesW = BOOL(WINAPI*)(LPCWSTR, DWORD, PDISPLAY_DEVICEW, DWORD);

}  // namespace tavrin::platform::win32::d3dkmt_abi
