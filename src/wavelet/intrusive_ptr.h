// Reference-counted objects of the device layer: the count lives in the
// object, and the last release hands it to a deleter of its kind (pool
// return, deferred destruction), not to plain delete.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace Util {

  template<typename T, typename Deleter = std::default_delete<T>>
  class IntrusivePtrEnabled {
  public:
    IntrusivePtrEnabled() = default;
    IntrusivePtrEnabled(const IntrusivePtrEnabled &) = delete;
    IntrusivePtrEnabled &operator=(const IntrusivePtrEnabled &) = delete;

    void add_reference() {
      reference_count.fetch_add(1, std::memory_order_relaxed);
    }

    void release_reference() {
      if (reference_count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        Deleter()(static_cast<T *>(this));
      }
    }

    // Drops one reference without calling the deleter; true when it was the
    // last, and the caller must then dispose of the object itself (code that
    // already holds the lock the deleter would take).
    bool drop_reference() {
      return reference_count.fetch_sub(1, std::memory_order_acq_rel) == 1;
    }

    std::uint32_t references() const {
      return reference_count.load(std::memory_order_relaxed);
    }

  protected:
    // Pools hand out recycled objects: the count starts again at 1.
    void reset_reference_count() {
      reference_count.store(1, std::memory_order_relaxed);
    }

  private:
    std::atomic<std::uint32_t> reference_count {1};
  };

  template<typename T>
  class IntrusivePtr {
  public:
    IntrusivePtr() = default;
    // Takes over the reference the object was made with.
    explicit IntrusivePtr(T *p):
        ptr(p) {}
    IntrusivePtr(const IntrusivePtr &o):
        ptr(o.ptr) {
      if (ptr) {
        ptr->add_reference();
      }
    }
    IntrusivePtr(IntrusivePtr &&o) noexcept:
        ptr(std::exchange(o.ptr, nullptr)) {}
    ~IntrusivePtr() {
      reset();
    }
    IntrusivePtr &operator=(const IntrusivePtr &o) {
      if (this != &o) {
        IntrusivePtr copy(o);
        std::swap(ptr, copy.ptr);
      }
      return *this;
    }
    IntrusivePtr &operator=(IntrusivePtr &&o) noexcept {
      if (this != &o) {
        reset();
        ptr = std::exchange(o.ptr, nullptr);
      }
      return *this;
    }

    void reset() {
      if (auto *p = std::exchange(ptr, nullptr)) {
        p->release_reference();
      }
    }
    // Gives up the reference without releasing it.
    T *release() {
      return std::exchange(ptr, nullptr);
    }

    T *get() const {
      return ptr;
    }
    T *operator->() const {
      return ptr;
    }
    T &operator*() const {
      return *ptr;
    }
    explicit operator bool() const {
      return ptr != nullptr;
    }
    bool operator==(const IntrusivePtr &o) const = default;

  private:
    T *ptr = nullptr;
  };

  template<typename T, typename... Args>
  IntrusivePtr<T> make_handle(Args &&...args) {
    return IntrusivePtr<T>(new T(std::forward<Args>(args)...));
  }

}  // namespace Util
