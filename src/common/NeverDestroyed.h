// A static object that is built on first use and never destroyed.
#ifndef ZQSONGCACHE_COMMON_NEVERDESTROYED_H_
#define ZQSONGCACHE_COMMON_NEVERDESTROYED_H_

#include <new>
#include <utility>

namespace zqsongcache {

// Holds a T built in place and never runs its destructor, so that a
// function-local static of this type registers nothing to run at exit: a
// job still running while the process exits can use the object after
// every other static was destroyed. What the T itself allocates stays
// allocated, reachable from the holder.
template <typename T>
class NeverDestroyed {
 public:
  template <typename... Args>
  explicit NeverDestroyed(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace zqsongcache

#endif  // ZQSONGCACHE_COMMON_NEVERDESTROYED_H_
