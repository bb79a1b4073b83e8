// Our record encodings against python3-cbor2: seeded random updates (with
// keys and checkpoint states), node-key signature chains and metadata maps
// must be what cbor2 writes canonically and read back as the records.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "base/basetest/temp_dir.h"
#include "qka/aum.h"
#include "qka/sig.h"
#include "build_paths.h"

namespace halvern::qka {
namespace {

// Draws random records from one seeded engine, so the same seed and the same order of calls give
// the same records. Adding or removing a draw anywhere changes everything that follows it.
class RecordGen {
 public:
  explicit RecordGen(uint64_t seed) : rng_(seed) {}

  // Two draws in three come from the edge list, whose values sit where the CBOR integer encoding
  // changes length: 23 still fits in the first byte, 24 needs one more, 256 needs two, 65536 four
  // and 0x100000000 eight.
  uint64_t Number() {
    static constexpr uint64_t kEdges[] = {0,          1,           23,         24,         255,
                                          256,        65535,       65536,      0xffffffff, 0x100000000,
                                          UINT64_MAX};
    return rng_() % 3 ? kEdges[rng_() % std::size(kEdges)] : rng_();
  }
  std::vector<uint8_t> Bytes(size_t n) {
    std::vector<uint8_t> b(n);
    for (uint8_t& c : b) c = static_cast<uint8_t>(rng_());
    return b;
  }
  // The last two pieces are characters of two and three UTF-8 bytes, so byte and character counts
  // differ. CBOR text lengths count bytes. Zero pieces are possible and give an empty string.
  std::string Text() {
    static constexpr const char* kPieces[] = {"a", "Z", "0", "-", " ", "\xc3\xa9", "\xe6\xb0\xb4"};
    std::string s;
    for (size_t n = rng_() % 30; n > 0; --n) s += kPieces[rng_() % std::size(kPieces)];
    return s;
  }
  std::map<std::string, std::string> Meta() {
    std::map<std::string, std::string> m;
    // Equal keys overwrite each other, so the map may end up smaller than the number drawn, but
    // never empty.
    for (size_t n = 1 + rng_() % 6; n > 0; --n) m[Text()] = Text();
    return m;
  }
  qka::Key Key() {
    // The second length can be 0, which covers a key with no public bytes.
    qka::Key k{static_cast<KeyKind>(rng_() % 3), Number(), Bytes(rng_() % 2 ? 32 : rng_() % 40), {}};
    if (rng_() % 2) k.Meta = Meta();
    return k;
  }
  qka::State State() {
    qka::State s;
    if (rng_() % 3 == 0) s.LastAUMHash = AUMHash(Array32());
    for (size_t n = rng_() % 4; n > 0; --n) s.DisablementValues.push_back(Bytes(32));
    for (size_t n = rng_() % 4; n > 0; --n) s.Keys.push_back(Key());
    if (rng_() % 2) s.StateID1 = Number();
    if (rng_() % 2) s.StateID2 = Number();
    return s;
  }
  // Fields are filled without regard to the message kind, so many results would not be valid
  // updates. That is fine here, since the records are only encoded and decoded.
  AUM Update() {
    AUM a;
    a.MessageKind = static_cast<AUMKind>(rng_() % 7);
    if (rng_() % 4) a.PrevAUMHash = PrevAUMHash(Bytes(32));
    if (rng_() % 2) a.Key = Key();
    if (rng_() % 2) a.KeyID = Bytes(1 + rng_() % 32);
    if (rng_() % 3 == 0) a.State = State();
    if (rng_() % 2) a.Votes = Number();
    if (rng_() % 2) a.Meta = Meta();
    for (size_t n = rng_() % 3; n > 0; --n) a.Signatures.push_back({Bytes(32), Bytes(64)});
    return a;
  }
  NodeKeySignature Signature(int depth = 0) {
    NodeKeySignature s;
    s.SigKind = static_cast<SigKind>(rng_() % 4);
    if (rng_() % 2) s.Pubkey = Bytes(34);
    if (rng_() % 2) s.KeyID = Bytes(32);
    if (rng_() % 4) s.Signature = Bytes(64);
    if (rng_() % 3) s.WrappingPubkey = Bytes(32);
    // The depth limit ends the recursion: depths run from 0 to 15, so a chain has at most 16
    // signatures.
    if (depth < 15 && rng_() % 4 != 0) s.Nested = std::make_shared<NodeKeySignature>(Signature(depth + 1));
    return s;
  }
  uint64_t Pick(uint64_t n) { return rng_() % n; }

 private:
  std::array<uint8_t, 32> Array32() {
    std::array<uint8_t, 32> a;
    for (uint8_t& c : a) c = static_cast<uint8_t>(rng_());
    return a;
  }
  std::mt19937_64 rng_;
};

// Python expressions of the records, written from the field tables alone.
std::string Py(std::span<const uint8_t> b) { return "bytes.fromhex('" + HexEncode(b) + "')"; }
// Passing text as hex keeps quotes and non-ASCII characters out of the generated Python source.
std::string PyText(const std::string& s) { return "bytes.fromhex('" + HexEncode(s) + "').decode()"; }
std::string PyNullableBytes(std::span<const uint8_t> b) { return b.empty() ? "None" : Py(b); }
// Entries are written in std::map order, which need not be the canonical one: "00" sorts before
// "a" here, while canonical CBOR puts the shorter key first. The sorting is left to cbor2.
std::string Py(const std::map<std::string, std::string>& m) {
  std::string out = "{";
  for (const auto& [k, v] : m) out += PyText(k) + ": " + PyText(v) + ", ";
  return out + "}";
}
std::string Py(const Key& k) {
  std::string out = Sprintf("{1: %d, 2: %d, 3: %s", static_cast<int>(k.Kind), k.Votes, PyNullableBytes(k.Public));
  if (!k.Meta.empty()) out += ", 12: " + Py(k.Meta);
  return out + "}";
}
// Fields 1 to 3 are always written, as None when empty, while a state ID of zero is left out
// altogether.
std::string Py(const State& s) {
  std::string out = "{1: " + (s.LastAUMHash ? Py(s.LastAUMHash->bytes()) : std::string("None")) + ", 2: ";
  if (s.DisablementValues.empty()) {
    out += "None";
  } else {
    out += "[";
    for (const auto& v : s.DisablementValues) out += Py(v) + ", ";
    out += "]";
  }
  out += ", 3: ";
  if (s.Keys.empty()) {
    out += "None";
  } else {
    out += "[";
    for (const auto& k : s.Keys) out += Py(k) + ", ";
    out += "]";
  }
  if (s.StateID1) out += Sprintf(", 4: %d", s.StateID1);
  if (s.StateID2) out += Sprintf(", 5: %d", s.StateID2);
  return out + "}";
}
std::string Py(const AUM& a) {
  std::string out = Sprintf("{1: %d, 2: %s", static_cast<int>(a.MessageKind),
                            a.PrevAUMHash.present() ? Py(a.PrevAUMHash.bytes()) : "None");
  if (a.Key) out += ", 3: " + Py(*a.Key);
  if (a.KeyID && !a.KeyID->empty()) out += ", 4: " + Py(*a.KeyID);
  if (a.State) out += ", 5: " + Py(*a.State);
  // This tests presence and not value, so a vote count of 0 is written, unlike the zero state IDs
  // above.
  if (a.Votes) out += Sprintf(", 6: %d", *a.Votes);
  if (a.Meta && !a.Meta->empty()) out += ", 7: " + Py(*a.Meta);
  if (!a.Signatures.empty()) {
    out += ", 23: [";
    for (const auto& s : a.Signatures) out += "{1: " + Py(s.KeyID) + ", 2: " + Py(s.Signature) + "}, ";
    out += "]";
  }
  return out + "}";
}
// Empty fields are left out here instead of being written as None, and a nested signature becomes
// a nested map under field 5.
std::string Py(const NodeKeySignature& s) {
  std::string out = Sprintf("{1: %d", static_cast<int>(s.SigKind));
  if (!s.Pubkey.empty()) out += ", 2: " + Py(s.Pubkey);
  if (!s.KeyID.empty()) out += ", 3: " + Py(s.KeyID);
  if (!s.Signature.empty()) out += ", 4: " + Py(s.Signature);
  if (s.Nested) out += ", 5: " + Py(*s.Nested);
  if (!s.WrappingPubkey.empty()) out += ", 6: " + Py(s.WrappingPubkey);
  return out + "}";
}

TEST(CBOR2Test, RandomRecordsAreCanonical) {
  RecordGen gen(2000);
  const basetest::TempDir tmp("cbor2");
  const std::string path = (tmp / "records.txt").string();
  std::ofstream out(path);
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> enc;
    std::string py;
    // About two records in three are updates, the rest signature chains.
    if (gen.Pick(3) != 0) {
      const AUM a = gen.Update();
      enc = a.Serialize();
      py = Py(a);
      AUM back;
      ASSERT_FALSE(back.Unserialize(enc)) << i;
      // An empty but present key ID or metadata map is not written.
      AUM want = a;
      if (want.KeyID && want.KeyID->empty()) want.KeyID.reset();
      if (want.Meta && want.Meta->empty()) want.Meta.reset();
      EXPECT_EQ(back, want) << i;
    } else {
      const NodeKeySignature s = gen.Signature();
      enc = s.Serialize();
      py = Py(s);
      NodeKeySignature back;
      ASSERT_FALSE(back.Unserialize(enc)) << i;
      // Comparing the encodings covers the whole nested chain, since Serialize writes each level.
      EXPECT_EQ(back.Serialize(), enc) << i;
    }
    // One record per line: our bytes in hex, a tab, then the Python expression. All text inside
    // the expression is hex, so it cannot contain a tab or line break of its own.
    out << HexEncode(enc) << '\t' << py << '\n';
  }
  // Flushes the file, which the script opens by path and must find complete.
  out.close();
  FILE* p = popen(("/usr/bin/python3 " + std::string(CBOR2_CHECK_SCRIPT) + " " + path).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string report;
  char buf[4096];
  // Reads to the end of the output before pclose, so the script cannot block on a full pipe.
  for (size_t n; (n = std::fread(buf, 1, sizeof(buf), p)) > 0;) report.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << report.substr(0, 4000);
  // The count is part of the check: a script that stopped early or skipped lines would fail here
  // even with exit status 0.
  EXPECT_EQ(report, "checked 2000 records\n") << report.substr(0, 4000);
}

}  // namespace
}  // namespace halvern::qka
