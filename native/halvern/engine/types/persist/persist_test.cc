#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "types/persist/persist.h"
#include "types/wire/codec.h"

namespace halvern::persist {
namespace {

constexpr std::string_view kPrivA = "privkey:c8e2b0e3f6a1d2c4b5a69788796a5b4c3d2e1f00112233445566778899aabb40";
constexpr std::string_view kPrivB = "privkey:d0e1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e68";

key::NodePrivate Priv(std::string_view text) {
  key::NodePrivate k;
  EXPECT_FALSE(k.UnmarshalText(text));
  return k;
}

// A platform key whose public half is fixed; "zero" keys report IsZero.
class FakeKey : public key::HardwareAttestationKey {
 public:
  FakeKey(uint8_t fill, bool zero) : fill_(fill), zero_(zero) {}
  std::unique_ptr<key::HardwareAttestationKey> Clone() const override {
    return std::make_unique<FakeKey>(fill_, zero_);
  }
  Error Close() override { return Error(); }
  bool IsZero() const override { return zero_; }
  Result<std::string> MarshalJSON() const override { return Sprintf("{\"fill\":%d}", fill_); }
  key::PlatformPublicKey Public() const override {
    key::PlatformPublicKey p;
    p.is_ecdsa = true;
    p.uncompressed.assign(65, fill_);
    p.uncompressed[0] = 4;
    return p;
  }
  Result<std::vector<uint8_t>> Sign(std::span<const uint8_t>) override { return std::vector<uint8_t>{}; }
  Error UnmarshalJSON(std::string_view) override { return Error(); }

 private:
  uint8_t fill_;
  bool zero_;
};

OwnedAttestationKey Fake(uint8_t fill, bool zero = false) {
  return OwnedAttestationKey(std::make_unique<FakeKey>(fill, zero));
}

Persist Sample() {
  Persist p;
  p.PrivateNodeKey = Priv(kPrivA);
  p.OldPrivateNodeKey = Priv(kPrivB);
  p.UserProfile.ID = 7;
  p.UserProfile.LoginName = "amy@example.com";
  p.UserProfile.Groups = std::vector<std::string>{"a", "b"};
  p.NodeID = "nStable";
  return p;
}

TEST(PersistTest, EqualsCases) {
  const struct {
    const char* name;
    void (*change)(Persist&);
    bool equal;
  } cases[] = {
      {"identical", [](Persist&) {}, true},
      {"private node key", [](Persist& p) { p.PrivateNodeKey = key::NodePrivate(); }, false},
      {"old private node key", [](Persist& p) { p.OldPrivateNodeKey = Priv(kPrivA); }, false},
      {"network-lock key", [](Persist& p) { p.NetworkLockKey = key::NewNLPrivate(); }, false},
      {"node ID", [](Persist& p) { p.NodeID = "other"; }, false},
      {"login name", [](Persist& p) { p.UserProfile.LoginName = "bob@example.com"; }, false},
      {"profile picture", [](Persist& p) { p.UserProfile.ProfilePicURL = "https://p"; }, false},
      {"group order", [](Persist& p) { p.UserProfile.Groups = std::vector<std::string>{"b", "a"}; }, false},
      {"disallowed IDs absent vs empty", [](Persist& p) { p.DisallowedQKAStateIDs.emplace(); }, true},
      {"disallowed IDs set", [](Persist& p) { p.DisallowedQKAStateIDs = std::vector<std::string>{"1:2"}; }, false},
      {"attestation key absent vs zero", [](Persist& p) { p.AttestationKey = Fake(9, /*zero=*/true); }, true},
      {"attestation key present", [](Persist& p) { p.AttestationKey = Fake(9); }, false},
  };
  for (const auto& c : cases) {
    const Persist a = Sample();
    Persist b = Sample();
    c.change(b);
    EXPECT_EQ(a.Equals(b), c.equal) << c.name;
    EXPECT_EQ(b.Equals(a), c.equal) << c.name;
    EXPECT_EQ(WireEqual(a, b), c.equal) << c.name;
  }

  Persist x = Sample(), y = Sample();
  x.UserProfile.Groups.reset();
  y.UserProfile.Groups.emplace();
  EXPECT_TRUE(x.Equals(y)) << "absent and empty group lists";
  x.AttestationKey = Fake(3);
  y.AttestationKey = Fake(3);
  EXPECT_TRUE(x.Equals(y)) << "same attestation public key";
  y.AttestationKey = Fake(4);
  EXPECT_FALSE(x.Equals(y));

  EXPECT_TRUE(Equals(nullptr, nullptr));
  EXPECT_FALSE(Equals(&x, nullptr));
  EXPECT_FALSE(Equals(nullptr, &x));
  EXPECT_TRUE(Equals(&x, &x));
}

TEST(PersistTest, PublicNodeKeyAndPrettyShowNoPrivateKey) {
  Persist empty;
  auto [zero, ok] = empty.PublicNodeKeyOK();
  EXPECT_FALSE(ok);
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(empty.Pretty(), R"(Persist{o=, n= u="" ak=-})");

  Persist p = Sample();
  p.UserProfile.LoginName = "a\"b";
  auto [pub, has] = p.PublicNodeKeyOK();
  ASSERT_TRUE(has);
  EXPECT_EQ(pub, p.PrivateNodeKey.Public());
  const std::string pretty = p.Pretty();
  EXPECT_EQ(pretty, "Persist{o=" + p.OldPrivateNodeKey.Public().ShortString() + ", n=" + pub.ShortString() +
                        R"( u="a\"b" ak=-})");
  EXPECT_EQ(Sprintf("%v", p), pretty);
  // No part of either private key's text appears.
  for (std::string_view priv : {kPrivA, kPrivB}) {
    EXPECT_EQ(pretty.find(priv.substr(8, 10)), std::string::npos);
  }

  p.AttestationKey = Fake(0xab);
  EXPECT_NE(p.Pretty().find("ak=hwattestpub:04abab"), std::string::npos) << p.Pretty();
  p.AttestationKey = Fake(0xab, /*zero=*/true);
  EXPECT_NE(p.Pretty().find("ak=-"), std::string::npos);
}

TEST(PersistTest, JSONAndDeepCopy) {
  Persist p = Sample();
  const std::string json = *wire::Marshal(p);
  EXPECT_EQ(json.find("AttestationKey"), std::string::npos);
  EXPECT_EQ(json.find("DisallowedQKAStateIDs"), std::string::npos);
  EXPECT_NE(json.find(std::string("\"PrivateNodeKey\":\"") + std::string(kPrivA) + "\""), std::string::npos) << json;

  Persist back;
  ASSERT_FALSE(wire::Unmarshal(json, &back));
  EXPECT_TRUE(back.Equals(p));

  // A present attestation key cannot be read where the platform makes none;
  // the error leaves the target unchanged.
  Persist untouched = Sample();
  const Error err = wire::Unmarshal(R"({"NodeID":"x","AttestationKey":{"k":1}})", &untouched);
  EXPECT_TRUE(err);
  EXPECT_EQ(untouched.NodeID, corvcfg::StableNodeID("nStable"));
  Persist with_null;
  EXPECT_FALSE(wire::Unmarshal(R"({"AttestationKey":null})", &with_null));
  // A key already held reads the JSON itself.
  Persist held;
  held.AttestationKey = Fake(9, /*zero=*/true);
  EXPECT_FALSE(wire::Unmarshal(R"({"AttestationKey":{"k":1}})", &held));
  ASSERT_TRUE(held.AttestationKey);
  EXPECT_TRUE(held.AttestationKey.IsZero());

  p.AttestationKey = Fake(5);
  p.DisallowedQKAStateIDs = std::vector<std::string>{"1:2"};
  Persist c = wire::Clone(p);
  EXPECT_TRUE(c.Equals(p));
  EXPECT_NE(c.AttestationKey.get(), p.AttestationKey.get());
  c.UserProfile.Groups->push_back("z");
  c.DisallowedQKAStateIDs->clear();
  EXPECT_EQ(p.UserProfile.Groups->size(), 2u);
  EXPECT_EQ(p.DisallowedQKAStateIDs->size(), 1u);
  EXPECT_NE(wire::Marshal(p)->find(R"("AttestationKey":{"fill":5})"), std::string::npos);
}

TEST(PersistViewTest, Accessors) {
  const PersistView v(Sample());
  EXPECT_EQ(v.NodeID(), corvcfg::StableNodeID("nStable"));
  const corvcfg::UserProfileView up = v.UserProfile();
  ASSERT_TRUE(up.Valid());
  EXPECT_EQ(up->LoginName, "amy@example.com");
  EXPECT_EQ(up.get(), &v->UserProfile);
  std::optional<Persist> copy = v.AsStruct();
  ASSERT_TRUE(copy.has_value());
  EXPECT_TRUE(copy->Equals(*v));
  EXPECT_FALSE(PersistView().AsStruct().has_value());
}

}  // namespace
}  // namespace halvern::persist
