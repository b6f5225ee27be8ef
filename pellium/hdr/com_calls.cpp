/*
 * Turns the raw values of the HDR path into other forms: HRESULTs, numbers and exceptions into
 * text for messages, and GUID text into the 16 bytes the interfaces take. A failing call passes
 * through _hr, which has hresult_text describe the code and raises the result as an HdrError. The
 * GUID constructor checks the text's layout, then reads it through group and digit; iid copies the
 * same bytes out again.
 */
#include "pellium/hdr/com_calls.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

namespace pellium::hdr {
namespace {

const NamedValue _HRESULT_NAMES[] = {
    {0x80004002, "E_NOINTERFACE"},
    {0x80004005, "E_FAIL"},
    {0x80070005, "E_ACCESSDENIED"},
    {0x8007000E, "E_OUTOFMEMORY"},
    {0x80070057, "E_INVALIDARG"},
    {0x887A0001, "DXGI_ERROR_INVALID_CALL"},
    {0x887A0002, "DXGI_ERROR_NOT_FOUND"},
    {0x887A0004, "DXGI_ERROR_UNSUPPORTED"},
    {0x887A0005, "DXGI_ERROR_DEVICE_REMOVED"},
    {0x887A0007, "DXGI_ERROR_DEVICE_RESET"},
    {0x887A0022, "DXGI_ERROR_NOT_CURRENTLY_AVAILABLE"},
    {0x887A0026, "DXGI_ERROR_ACCESS_LOST"},
    {0x887A0027, "DXGI_ERROR_WAIT_TIMEOUT"},
    {0x887A002B, "DXGI_ERROR_ACCESS_DENIED"},
};

unsigned digit(char c) {
  if (c >= '0' && c <= '9') return unsigned(c - '0');
  if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return unsigned(c - 'A' + 10);
  throw std::invalid_argument("a GUID text holds 32 hexadecimal digits in groups of 8, 4, 4, 4 and 12");
}

// Reads n digits from position `at`, most significant first: "1aF" gives 0x1AF. It checks no
// bounds, so the caller must have settled the length of the text before.
std::uint64_t group(std::string_view s, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 4 | digit(s[at + i]);
  return v;
}

}  // namespace

std::string hresult_text(std::int64_t hr) {
  // Keeping only the low 32 bits makes a sign-extended code and its unsigned form equal:
  // -2147467259 and 0x80004005 both give "0x80004005 (E_FAIL)".
  const auto bits = static_cast<std::uint32_t>(static_cast<std::uint64_t>(hr) & 0xFFFFFFFFu);
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(bits));
  std::string text = buf;
  const char* name = name_of(_HRESULT_NAMES, bits);
  return name ? text + " (" + name + ")" : text;
}

GUID::GUID(std::string_view s) {
  // The length is tested first, so the fixed positions here and in the reads below lie inside the
  // text.
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')
    throw std::invalid_argument("a GUID text holds 32 hexadecimal digits in groups of 8, 4, 4, 4 and 12");
  std::uint8_t bytes[16];
  const auto d1v = static_cast<std::uint32_t>(group(s, 0, 8));
  const auto d2v = static_cast<std::uint16_t>(group(s, 9, 4));
  const auto d3v = static_cast<std::uint16_t>(group(s, 14, 4));
  // The low byte goes first: "12345678" is stored as 78 56 34 12.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(d1v >> (8 * i));
  for (int i = 0; i < 2; ++i) bytes[4 + i] = static_cast<std::uint8_t>(d2v >> (8 * i));
  for (int i = 0; i < 2; ++i) bytes[6 + i] = static_cast<std::uint8_t>(d3v >> (8 * i));
  // The last two groups keep their written order, one byte per digit pair; the offsets 19 and 24
  // step around the dash at 23.
  for (int i = 0; i < 2; ++i) bytes[8 + i] = static_cast<std::uint8_t>(group(s, 19 + 2 * i, 2));
  for (int i = 0; i < 6; ++i) bytes[10 + i] = static_cast<std::uint8_t>(group(s, 24 + 2 * i, 2));
  std::memcpy(static_cast<void*>(this), bytes, 16);  // the record is its 16 bytes, whole
}

display::IID GUID::iid() const {
  display::IID out;
  static_assert(sizeof(out) == 16);
  std::memcpy(static_cast<void*>(&out), this, 16);
  return out;
}

HRESULT _hr(const std::string& what, HRESULT hr) {
  if (hr < 0) throw HdrError(what + " failed: " + hresult_text(hr));
  return hr;
}

void _release(display::IUnknown* obj) {
  if (obj) obj->Release();
}

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string kind_name(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  // __cxa_demangle allocates with malloc, hence std::free. When it fails, the mangled name is
  // used.
  std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && plain ? plain.get() : mangled;
  // Drop template arguments, then every qualifying namespace or class.
  if (auto lt = name.find('<'); lt != std::string::npos) name.erase(lt);
  // Template arguments must be gone by now: in "a::B<c::D>" the last "::" would otherwise be the
  // one inside the brackets, leaving "D>".
  if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

}  // namespace pellium::hdr
