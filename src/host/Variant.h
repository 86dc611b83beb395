// ZqLib::Variant: a type-erased value that owns one heap copy of any
// copyable value and knows its type (library ZqLib, header only).
//
// Library and host compile this same header, so both sides agree on the
// layout of the holders that cross the boundary inside a message.
//
// A Variant is not safe for concurrent modification; distinct Variants,
// including copies of one another, share nothing.
#ifndef ZQ_HOST_VARIANT_H_
#define ZQ_HOST_VARIANT_H_

#include <cstdio>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace ZqLib {

namespace variant_detail {

// Text and number forms of a held value: integers print as "%d" (or "%lld"
// for wider ones) and convert to double; anything else gives the name of
// its type and 0.0.
template <typename T>
std::string ToString(const T& value, std::true_type /*integral*/) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(value));
  return buffer;
}
template <typename T>
std::string ToString(const T&, std::false_type) {
  return typeid(T).name();
}
template <typename T>
double ToDouble(const T& value, std::true_type /*arithmetic*/) {
  return static_cast<double>(value);
}
template <typename T>
double ToDouble(const T&, std::false_type) {
  return 0.0;
}

}  // namespace variant_detail

class Variant {
 public:
  class placeholder {
   public:
    virtual ~placeholder() {}
    virtual const std::type_info& type() const = 0;
    virtual placeholder* clone() const = 0;
    virtual std::string toString() const = 0;
    virtual double toDouble() const = 0;
    virtual void* valuePtr() = 0;
  };

  template <typename T>
  class holder : public placeholder {
   public:
    explicit holder(const T& value) : held(value) {}
    const std::type_info& type() const override { return typeid(T); }
    placeholder* clone() const override { return new holder(held); }
    std::string toString() const override {
      return variant_detail::ToString(held, std::is_integral<T>());
    }
    double toDouble() const override {
      return variant_detail::ToDouble(held, std::is_arithmetic<T>());
    }
    void* valuePtr() override { return &held; }

    T held;

   private:
    holder(const holder&) = delete;
    holder& operator=(const holder&) = delete;
  };

  Variant() : content(nullptr) {}

  template <typename T>
  Variant(const T& value) : content(new holder<T>(value)) {}  // NOLINT: implicit by design

  Variant(const Variant& other)
      : content(other.content ? other.content->clone() : nullptr) {}

  Variant& operator=(const Variant& other) {
    Variant copy(other);
    std::swap(content, copy.content);
    return *this;
  }

  ~Variant() { delete content; }

  bool empty() const { return content == nullptr; }

  // The held value's type; typeid(void) for an empty value.
  const std::type_info& type() const {
    return content ? content->type() : typeid(void);
  }

  std::string toString() const { return content ? content->toString() : std::string(); }
  double toDouble() const { return content ? content->toDouble() : 0.0; }
  void* valuePtr() const { return content ? content->valuePtr() : nullptr; }

  // The held value if it is exactly of type T, else null. Valid as long as
  // this Variant lives and is not assigned to.
  template <typename T>
  const T* get() const {
    if (content == nullptr || content->type() != typeid(T)) return nullptr;
    return static_cast<const T*>(content->valuePtr());
  }

 private:
  placeholder* content;
};

}  // namespace ZqLib

#endif  // ZQ_HOST_VARIANT_H_
