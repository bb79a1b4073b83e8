#include "ipn/ipnext/ipnext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace halvern::ipnext {
namespace {

class NamedExtension final : public Extension {
 public:
  explicit NamedExtension(std::string n) : name_(std::move(n)) {}
  Error Init(Host&) override { return Error(); }
  std::string Name() const override { return name_; }
  Error Shutdown() override { return Error(); }

 private:
  std::string name_;
};

NewExtensionFn makeNamed(std::string name) {
  return [name](logger::Logf, SafeBackend&) -> Result<std::shared_ptr<Extension>> {
    return std::shared_ptr<Extension>(std::make_shared<NamedExtension>(name));
  };
}

size_t countNamed(const std::string& name) {
  size_t n = 0;
  for (const auto& d : Extensions()) n += d.Name() == name;
  return n;
}

TEST(Registry, KeepsOrderAndRefusesDuplicates) {
  RegisterExtension("ipnext-test-one", makeNamed("ipnext-test-one"));
  RegisterExtension("ipnext-test-two", makeNamed("ipnext-test-two"));
  std::vector<std::string> names;
  for (const auto& d : Extensions()) names.push_back(d.Name());
  auto one = std::find(names.begin(), names.end(), "ipnext-test-one");
  auto two = std::find(names.begin(), names.end(), "ipnext-test-two");
  ASSERT_NE(one, names.end());
  EXPECT_EQ(two, one + 1);
  EXPECT_DEATH(RegisterExtension("ipnext-test-one", makeNamed("x")), "ipnext: duplicate extension name");
  EXPECT_DEATH(RegisterExtension("ipnext-test-nil", nullptr), "ipnext: newExt is nil: \"ipnext-test-nil\"");
}

// The disabled set is read once per process, so it is set before main.
const bool kDisabledSet = (::setenv("QV_DISABLE_FEATURE", "ipnext-test-off", 1), true);

TEST(Registry, DisabledFeatureIsIgnored) {
  ASSERT_TRUE(kDisabledSet);
  RegisterExtension("ipnext-test-off", makeNamed("ipnext-test-off"));
  EXPECT_EQ(countNamed("ipnext-test-off"), 0u);
}

TEST(Definition, NameMismatchIsAnError) {
  class NoBackend final : public SafeBackend {
    std::shared_ptr<qvtime::Clock> Clock() override { return nullptr; }
    qvd::System* Sys() override { return nullptr; }
    std::string CorvaneVarRoot() override { return ""; }
  } sb;
  Definition d("declared", makeNamed("actual"));
  auto e = d.MakeExtension(logger::Discard, sb);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message(), "extension name mismatch: registered \"declared\"; actual \"actual\"");
  Definition ok("same", makeNamed("same"));
  EXPECT_TRUE(ok.MakeExtension(logger::Discard, sb).ok());
}

TEST(Hooks, RemoveAddedByTakesOnlyThatExtensionsHooks) {
  Hooks h;
  int calls = 0;
  h.BackendStateChange.Add([&](ipn::State) { calls += 1; }, "keep");
  h.BackendStateChange.Add([&](ipn::State) { calls += 10; }, "drop");
  h.ShouldUploadServices.Set([] { return true; }, "drop");
  h.ExtraRouterConfigRoutes.Set([] { return views::Slice<netip::Prefix>(); }, "keep");
  h.RemoveAddedBy("drop");
  for (const auto& f : h.BackendStateChange) f(ipn::State::Running);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(h.ShouldUploadServices.IsSet());
  EXPECT_TRUE(h.ExtraRouterConfigRoutes.IsSet());
}

}  // namespace
}  // namespace halvern::ipnext
