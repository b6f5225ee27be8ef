#pragma once
// The failure type of the HDR path and the few helpers every DXGI and
// Direct3D call goes through: the text of an HRESULT, a call whose failure
// ends the operation, giving a reference back, asking for another interface,
// and interface identifiers made from their text. Interfaces are plain
// pointers; each owner gives its references back itself. Free of shared
// state: any thread.

#include <array>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/display/win.h"

namespace pellium::hdr {

using display::HRESULT;

// HDR cannot be shown, or stopped working; the message says why.
class HdrError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "0x" and the eight upper-case hexadecimal digits of the low 32 bits, then
// " (" name ")" for the HRESULTs known by name.
std::string hresult_text(std::int64_t hr);

// An interface identifier: 16 bytes, d1, d2 and d3 little-endian, then d4 as
// written. Made from the canonical unbraced text; other text is an invalid
// argument.
struct GUID {
  std::uint32_t d1 = 0;
  std::uint16_t d2 = 0, d3 = 0;
  std::array<std::uint8_t, 8> d4 = {};
  explicit GUID(std::string_view s);
  // The same identifier in the shape the interfaces take.
  display::IID iid() const;
};
static_assert(sizeof(GUID) == 16);

// Ends the operation with "<what> failed: <HRESULT text>" when `hr` is
// negative; otherwise gives it back (success codes above zero included).
HRESULT _hr(const std::string& what, HRESULT hr);

// Gives one reference back; null does nothing. The caller drops its pointer.
void _release(display::IUnknown* obj);

// Gives the reference of a field back and empties the field.
template <class T>
void _drop(T*& field) {
  _release(field);
  field = nullptr;
}

// A number and its published name or text, for the module's name tables.
struct NamedValue {
  std::uint32_t value;
  const char* text;
};
template <std::size_t N>
const char* name_of(const NamedValue (&table)[N], std::uint32_t value) {
  for (const NamedValue& n : table)
    if (n.value == value) return n.text;
  return nullptr;
}

// Asks `obj` (not null) for another interface: a new reference, or null.
template <class T>
T* _query(display::IUnknown* obj, const GUID& iid) {
  void* out = nullptr;
  HRESULT hr = obj->QueryInterface(iid.iid(), &out);
  return hr >= 0 && out ? static_cast<T*>(out) : nullptr;
}

// "0x" and lower-case hexadecimal digits without leading zeros.
std::string hex(std::uint64_t v);
// The unqualified name of an exception's class ("invalid_argument").
std::string kind_name(const std::exception& e);

}  // namespace pellium::hdr
