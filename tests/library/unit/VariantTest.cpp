// The Variant values in which the completion message travels.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "CacheSongInfo.h"
#include "Variant.h"

namespace {

using ZqLib::Variant;
using Records = std::vector<CCacheSongInfo*>;

TEST(VariantTest, HoldsALong) {
  struct Case {
    long value;
    const char* text;
  } const cases[] = {{0, "0"}, {7, "7"}, {-2147483647L - 1, "-2147483648"}, {2147483647, "2147483647"}};
  for (const Case& c : cases) {
    const Variant v(c.value);
    EXPECT_TRUE(v.type() == typeid(long));
    EXPECT_EQ(c.text, v.toString());
    EXPECT_EQ(static_cast<double>(c.value), v.toDouble());
    ASSERT_NE(nullptr, v.get<long>());
    EXPECT_EQ(c.value, *v.get<long>());
    EXPECT_EQ(v.get<long>(), v.valuePtr());
    EXPECT_EQ(nullptr, v.get<int>()) << "matched by exact type";
    EXPECT_EQ(nullptr, v.get<Records>());
  }
}

TEST(VariantTest, HoldsRecordPointers) {
  CCacheSongInfo a("a"), b("b"), c("c");
  const Records records = {&a, &b, &c};
  const Variant v(records);
  EXPECT_TRUE(v.type() == typeid(Records));
  EXPECT_EQ(typeid(Records).name(), v.toString());
  EXPECT_EQ(0.0, v.toDouble());
  EXPECT_EQ(nullptr, v.get<long>());
  ASSERT_NE(nullptr, v.get<Records>());
  EXPECT_EQ(records, *v.get<Records>());
  EXPECT_EQ(0.0, Variant(Records()).toDouble());
}

TEST(VariantTest, CopiesAreIndependent) {
  CCacheSongInfo a("a"), b("b"), c("c");
  std::unique_ptr<Variant> original(new Variant(Records{&a, &b, &c}));
  const Variant copy(*original);
  ASSERT_NE(original->get<Records>(), copy.get<Records>()) << "a holder of its own";
  original.reset();  // destroying one copy leaves the other and the records
  ASSERT_NE(nullptr, copy.get<Records>());
  EXPECT_EQ((Records{&a, &b, &c}), *copy.get<Records>());
  EXPECT_EQ("b", (*copy.get<Records>())[1]->GetRid());

  Variant assigned(5L);
  assigned = copy;
  EXPECT_EQ((Records{&a, &b, &c}), *assigned.get<Records>());
  EXPECT_NE(copy.get<Records>(), assigned.get<Records>());

  const Variant& self = assigned;
  assigned = self;
  EXPECT_EQ((Records{&a, &b, &c}), *assigned.get<Records>());
}

TEST(VariantTest, EmptyValue) {
  const Variant empty;
  EXPECT_TRUE(empty.empty());
  const Variant copy(empty);
  EXPECT_TRUE(copy.empty());
  EXPECT_TRUE(copy.type() == typeid(void));
  EXPECT_EQ(nullptr, copy.valuePtr());
  EXPECT_EQ("", copy.toString());
  Variant assigned(1L);
  assigned = empty;
  EXPECT_TRUE(assigned.empty());
}

TEST(VariantTest, AVectorOfVariantsOwnsOneHolderPerElement) {
  std::vector<Variant> params;
  params.reserve(2);
  params.push_back(Variant(9L));
  params.push_back(Variant(Records()));
  std::vector<Variant> grown = params;
  for (int i = 0; i < 100; ++i) grown.push_back(Variant(static_cast<long>(i)));
  EXPECT_EQ(9, *grown[0].get<long>());
  EXPECT_NE(params[0].get<long>(), grown[0].get<long>());
  EXPECT_TRUE(grown[1].get<Records>()->empty());
}

}  // namespace
