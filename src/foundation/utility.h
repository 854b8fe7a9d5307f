// Small shared helpers: C-handle ownership, owned buffers, lifetime objects,
// text and byte functions, CRC-32.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platf {

  // Base of every lifetime object a start or init function returns: destroying
  // the object undoes the start. Derived classes clean up in their destructors.
  class deinit_t {
  public:
    virtual ~deinit_t() = default;
  };

}  // namespace platf

namespace util {

  // Unique owner of a C handle with its release function.
  template<class T, class D = std::default_delete<T>>
  using uniq_ptr = std::unique_ptr<T, D>;

  // Deleter that calls a C release function; a null handle is never passed on.
  template<class T, auto function>
  struct Destroy {
    void operator()(T *p) const {
      if (p) {
        function(p);
      }
    }
  };

  template<class T, auto function>
  using safe_ptr = uniq_ptr<T, Destroy<T, function>>;

  // Owned, fixed-capacity buffer of trivially copyable elements. Made
  // zero-filled; fake_resize() shrinks the visible size after a producer
  // wrote fewer elements than allocated, without reallocating.
  template<class T>
  class buffer_t {
  public:
    buffer_t() = default;

    explicit buffer_t(std::size_t elements):
        _els {elements},
        _cap {elements},
        _buf {std::make_unique<T[]>(elements)} {}

    buffer_t(buffer_t &&o) noexcept:
        _els {std::exchange(o._els, 0)},
        _cap {std::exchange(o._cap, 0)},
        _buf {std::move(o._buf)} {}

    buffer_t &operator=(buffer_t &&o) noexcept {
      _els = std::exchange(o._els, 0);
      _cap = std::exchange(o._cap, 0);
      _buf = std::move(o._buf);
      return *this;
    }

    // Sets the visible size; never beyond what was allocated.
    void fake_resize(std::size_t els) { _els = els < _cap ? els : _cap; }

    T *begin() { return _buf.get(); }
    const T *begin() const { return _buf.get(); }
    T *end() { return _buf.get() + _els; }
    const T *end() const { return _buf.get() + _els; }
    T *data() { return _buf.get(); }
    const T *data() const { return _buf.get(); }

    T &operator[](std::size_t i) { return _buf[i]; }
    const T &operator[](std::size_t i) const { return _buf[i]; }

    std::size_t size() const { return _els; }
    std::size_t capacity() const { return _cap; }
    bool empty() const { return _els == 0; }

  private:
    std::size_t _els {0};
    std::size_t _cap {0};
    std::unique_ptr<T[]> _buf;
  };

  // Every byte through the C library's tolower (current C locale).
  std::string to_lower(std::string s);

  // Copy without leading and trailing tab, line feed, carriage return and
  // space (vertical tab and form feed are kept).
  std::string trim_whitespace(std::string_view s);

  // The source with the first occurrence of `pattern` replaced; an empty
  // pattern replaces nothing.
  std::vector<std::uint8_t> replace_first(std::string_view source, std::string_view pattern, std::string_view replacement);

  // Upper-case hex, two digits per byte, last byte first.
  std::string hex_reversed(const void *begin, const void *end);

  using crc32_table_t = std::array<std::uint32_t, 256>;

  // Fills the table of the reflected CRC-32 (0xEDB88320; ZIP, gzip, Ethernet).
  crc32_table_t &crc32_table(crc32_table_t &table);

  // Standard CRC-32 of the bytes (all-ones start, inverted result), from one
  // process-wide table built on first use.
  std::uint32_t crc32(std::string_view data);

  // True when every byte is a decimal digit and the number is at most
  // `bound` (an empty text too); cannot overflow.
  bool decimal_at_most(const char *text, std::uint64_t bound);

}  // namespace util
