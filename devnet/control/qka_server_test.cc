/*
 * Runs QKAServer against a real SQLite store in a temporary directory, with genesis updates and
 * node-key signatures made by the test's own keys. The first test takes one lock through enabling,
 * restart, disabling and replacement; the second covers the pending genesis and the checks on sets
 * of signatures. An Error is true on failure, so EXPECT_FALSE around a call that returns one means
 * that it succeeded.
 */
#include "devnet/control/qka_server.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/basetest/temp_dir.h"
#include "devnet/control/client_test_util.h"
#include "devnet/control/sqlite_store.h"
#include "qka/sig.h"
#include "qka/signer.h"

namespace halvern::devcontrol {
namespace {

class QKAServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Open();
  }
  void TearDown() override {
    srv_.reset();
    store_.reset();
  }
  // Calling it again acts as a server restart: the directory stays, while everything held in
  // memory is lost. The server goes before the store because it holds a reference to it.
  void Open() {
    srv_.reset();
    store_.reset();
    auto s = SqliteStore::Open(dir_, logger::Discard);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    store_ = std::move(*s);
    srv_ = std::make_unique<QKAServer>(*store_, logger::Discard);
  }
  // Makes a lock whose one trusted key is nl_. The state holds a value derived from secret_, while
  // Disable takes the secret itself. Different id1 values give different states and so different
  // chains.
  std::vector<uint8_t> Genesis(uint64_t id1) {
    qka::State st;
    st.Keys = {qka::Key{.Kind = qka::KeyKind::k25519, .Votes = 1, .Public = nl_.KeyID(), .Meta = {}}};
    const auto v = qka::DisablementKDF(secret_);
    st.DisablementValues = {std::vector<uint8_t>(v.begin(), v.end())};
    st.StateID1 = id1;
    st.StateID2 = 2;
    auto mem = qka::ChonkMem();
    auto [auth, g] = qka::Create(*mem, st, qka::KeySigner(nl_));
    HV_CHECK(auth.ok(), "genesis");
    return g.Serialize();
  }
  // The signer is a parameter so that tests can also make well-formed signatures from a key the
  // lock doesn't trust.
  std::vector<uint8_t> Sign(const key::NodePublic& nk, const key::NLPrivate& by) {
    qka::NodeKeySignature s;
    s.SigKind = qka::SigKind::kDirect;
    s.Pubkey = nk.MarshalBinary();
    s.KeyID = by.KeyID();
    s.Signature = *by.SignNKS(s.SigHash());
    return s.Serialize();
  }

  // Must be declared before dir_, which is initialised from it.
  const basetest::TempDir state_{"qka-server"};
  const std::string dir_ = state_.str();
  std::unique_ptr<SqliteStore> store_;
  std::unique_ptr<QKAServer> srv_;
  key::NLPrivate nl_ = key::NewNLPrivate();
  std::vector<uint8_t> secret_{'s', 'e', 'c'};
};

TEST_F(QKAServerTest, EnableCheckDisableAndReopen) {
  EXPECT_FALSE(srv_->Info());
  EXPECT_FALSE(srv_->Head().ok());
  const key::NodePublic nk = key::NewNode().Public();
  // Off: any signature is stored as it is.
  EXPECT_FALSE(srv_->CheckSignature(nk, std::vector<uint8_t>{1, 2, 3}));

  const std::vector<uint8_t> g = Genesis(1);
  ASSERT_FALSE(srv_->Enable(g));
  auto head = srv_->Head();
  ASSERT_TRUE(head.ok());
  ASSERT_TRUE(srv_->Info());
  EXPECT_EQ(srv_->Info()->Head, *head);
  EXPECT_FALSE(srv_->Info()->Disabled);
  auto bs = srv_->Bootstrap();
  ASSERT_TRUE(bs.ok());
  EXPECT_EQ(bs->GenesisAUM, g);

  // On: an empty signature (locked out) or a good one; not a bad one.
  EXPECT_FALSE(srv_->CheckSignature(nk, {}));
  EXPECT_FALSE(srv_->CheckSignature(nk, Sign(nk, nl_)));
  EXPECT_TRUE(srv_->CheckSignature(nk, Sign(nk, key::NewNLPrivate())));
  // A signature by the trusted key is still refused for a node key other than the one it covers.
  EXPECT_TRUE(srv_->CheckSignature(key::NewNode().Public(), Sign(nk, nl_)));
  auto signed_key = srv_->CheckSubmittedSignature(Sign(nk, nl_));
  ASSERT_TRUE(signed_key.ok());
  EXPECT_EQ(*signed_key, nk);

  // The lock survives a restart of the server.
  Open();
  EXPECT_EQ(srv_->Head().value_or(""), *head);

  // A wrong secret must leave the lock on, or the right one below would fail with "not enabled".
  EXPECT_EQ(srv_->Disable(std::vector<uint8_t>{'n', 'o'}).Message(), "incorrect disablement secret");
  ASSERT_FALSE(srv_->Disable(secret_));
  ASSERT_TRUE(srv_->Info());
  EXPECT_TRUE(srv_->Info()->Disabled);
  // Reopened so that the secret has to come from the store, not from memory.
  Open();
  bs = srv_->Bootstrap();
  ASSERT_TRUE(bs.ok());
  EXPECT_TRUE(bs->GenesisAUM.empty());
  EXPECT_EQ(bs->DisablementSecret, secret_);

  // A new lock replaces the old chain.
  ASSERT_FALSE(srv_->Enable(Genesis(9)));
  EXPECT_NE(srv_->Head().value_or(""), *head);
  auto heads = store_->QKAHeadAUMs();
  ASSERT_TRUE(heads.ok());
  // Rows left over from the old chain would show up here as a second head.
  EXPECT_EQ(heads->size(), 1u);
}

TEST_F(QKAServerTest, InitBeginAndSignatureChecks) {
  NodeRecord a, b;
  a.ID = corvcfg::NodeID(1);
  a.NodeKey = key::NewNode().Public();
  b.ID = corvcfg::NodeID(2);
  b.NodeKey = key::NewNode().Public();
  const std::vector<uint8_t> g = Genesis(3);
  EXPECT_FALSE(srv_->PendingGenesis().ok());
  // Bytes that don't decode as a genesis are refused before anything becomes pending.
  EXPECT_TRUE(srv_->InitBegin(std::vector<uint8_t>{1, 2}, {a, b}).ok() == false);
  auto begin = srv_->InitBegin(g, {a, b});
  ASSERT_TRUE(begin.ok()) << begin.error().Message();
  ASSERT_TRUE(begin->NeedSignatures);
  ASSERT_EQ(begin->NeedSignatures->size(), 2u);
  EXPECT_EQ((*begin->NeedSignatures)[1].NodePublic, b.NodeKey);
  EXPECT_EQ(srv_->PendingGenesis().value_or(std::vector<uint8_t>{}), g);

  std::map<corvcfg::NodeID, std::vector<uint8_t>> sigs{{a.ID, Sign(a.NodeKey, nl_)}};
  // Node b has no entry and the check still passes, as only the signatures given are checked.
  EXPECT_TRUE(srv_->CheckGenesisSignatures(g, sigs, {a, b}).ok());
  sigs[b.ID] = Sign(a.NodeKey, nl_);  // over another node's key
  EXPECT_FALSE(srv_->CheckGenesisSignatures(g, sigs, {a, b}).ok());
  sigs.erase(b.ID);
  // Node 7 is not in the list, so even a signature by the trusted key is refused.
  sigs[corvcfg::NodeID(7)] = Sign(a.NodeKey, nl_);
  EXPECT_FALSE(srv_->CheckGenesisSignatures(g, sigs, {a, b}).ok());

  ASSERT_FALSE(srv_->Enable(g));
  EXPECT_FALSE(srv_->InitBegin(g, {a}).ok());  // already on
  a.KeySignature = Sign(a.NodeKey, nl_);
  // Signed by a key other than nl_, so of the two stored signatures only a's matches the key asked
  // about.
  b.KeySignature = Sign(b.NodeKey, key::NewNLPrivate());
  auto affected = srv_->AffectedSigs(nl_.KeyID(), {a, b});
  ASSERT_TRUE(affected.ok());
  ASSERT_EQ(affected->size(), 1u);
  EXPECT_EQ((*affected)[0], a.KeySignature);
}

}  // namespace
}  // namespace halvern::devcontrol
