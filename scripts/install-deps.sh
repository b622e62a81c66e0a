#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the app need.
# Idempotent: runs apt-get update once, then installs only what is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  # The Windows whole-program test and the route bench drive the server with curl.
  curl
  # Compiled objects kept between builds and clones (cmake/Ccache.cmake).
  ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libboost-dev libspdlog-dev libfmt-dev libcli11-dev
  libssl-dev libpugixml-dev libutf8proc-dev
  # The ZIP reader (the tools manager's releases) and gzip for the benchmark
  # sessions' artifacts, and the same zlib built for mingw-w64 so the Windows
  # program does both too.
  zlib1g-dev libz-mingw-w64-dev
  # Regular expressions over text anyone can write (the startup items' launcher
  # files): RE2 matches in time linear in the text, with no backtracking.
  libre2-dev
  # ICU's regular expressions (Unicode word characters and boundaries) behind
  # the simulated PC's Regex facility (the system's icu.dll on Windows).
  libicu-dev
  # PNG and JPEG decoding and JPEG encoding behind the simulated PC's image
  # facility (WIC on Windows).
  libpng-dev libjpeg62-turbo-dev
  # The result card is drawn with cairo and FreeType on the simulated PC
  # (GDI+ on Windows); its Fonts folder holds Liberation Sans.
  libcairo2-dev libfreetype-dev fonts-liberation2
  # LLVM's linker: links the large sanitizer test programs in about half the time.
  lld
  g++-mingw-w64-x86-64-posix wine64
  # Ed25519 for the Windows program (CNG has none): libgcrypt's DLLs ship
  # beside tavrin.exe.
  libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev
  # The Windows program's whole-program test: a virtual display for Wine, a
  # way to find and dismiss its dialog, and a screenshot of it.
  xvfb xdotool x11-apps
  # The format check (clang-format against .clang-format) and the fuzz targets
  # (clang with libFuzzer and its sanitizer runtimes; llvm-14 for the symbolizer).
  clang-format clang libclang-rt-14-dev llvm-14
  # The check that a batch of files compiled as one unit means what its files
  # mean alone (scripts/check-unity.py reads the names with universal-ctags).
  python3 universal-ctags
  # The printable-character table of recorded setting keys is generated from
  # UnicodeData.txt at build time.
  unicode-data
  # The dashboard's browser tests drive Debian's headless Chromium (playwright-core
  # finds it at /usr/bin/chromium; Playwright's own browser download is not used).
  chromium
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js and npm drive the browser and Socket.IO client tests; a machine that
# already has them (from any source) keeps its own.
if ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
