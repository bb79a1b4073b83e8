#include "net/packet/geneve.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvern::packet {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(GeneveTest, ExampleBytes) {
  GeneveHeader h{.Version = 1, .Protocol = GeneveProtocolWireGuard, .Control = true};
  h.VNI.Set(7);
  Bytes buf(10, 0xEE);
  ASSERT_FALSE(h.Encode(buf));
  EXPECT_EQ(buf, (Bytes{0x40, 0x80, 0x7A, 0x12, 0x00, 0x00, 0x07, 0x00, 0xEE, 0xEE}));

  GeneveHeader got;
  ASSERT_FALSE(got.Decode(buf));
  EXPECT_EQ(got.Version, 1);
  EXPECT_TRUE(got.Control);
  EXPECT_EQ(got.Protocol, 0x7A12);
  EXPECT_TRUE(got.VNI.IsSet());
  EXPECT_EQ(got.VNI.Get(), 7u);

  // A disco payload with a full 24-bit VNI, no control bit.
  GeneveHeader d{.Version = 0, .Protocol = GeneveProtocolDisco};
  d.VNI.Set(0xABCDEF);
  Bytes b2(8);
  ASSERT_FALSE(d.Encode(b2));
  EXPECT_EQ(b2, (Bytes{0x00, 0x00, 0x7A, 0x11, 0xAB, 0xCD, 0xEF, 0x00}));
  ASSERT_FALSE(got.Decode(b2));
  EXPECT_FALSE(got.Control);
  EXPECT_EQ(got.Version, 0);
  EXPECT_EQ(got.Protocol, 0x7A11);
  EXPECT_EQ(got.VNI.Get(), 0xABCDEFu);
}

TEST(GeneveTest, EncodeErrorsInOrder) {
  GeneveHeader h{.Version = 4};
  Bytes seven(7, 0xEE);
  EXPECT_EQ(h.Encode(seven), ErrShortBuffer());  // before the VNI and version checks
  EXPECT_EQ(ErrShortBuffer().Message(), "short buffer");
  EXPECT_EQ(seven, Bytes(7, 0xEE));

  Bytes buf(8, 0xEE);
  EXPECT_EQ(h.Encode(buf), ErrGeneveVNIUnset());  // before the version check
  EXPECT_EQ(ErrGeneveVNIUnset().Message(), "VNI is unset");
  h.VNI.Set(1);
  const Error err = h.Encode(buf);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "version must be <= 3");
  EXPECT_EQ(buf, Bytes(8, 0xEE));

  GeneveHeader dec;
  EXPECT_EQ(dec.Decode(seven), ErrShortBuffer());
}

TEST(VirtualNetworkIDTest, SetGet) {
  VirtualNetworkID v;
  EXPECT_FALSE(v.IsSet());
  EXPECT_EQ(v.Get(), 0u);
  v.Set(0xFF123456);
  EXPECT_TRUE(v.IsSet());
  EXPECT_EQ(v.Get(), 0x123456u);
  v.Set(0);
  EXPECT_TRUE(v.IsSet());
  EXPECT_EQ(v.Get(), 0u);
  EXPECT_NE(v, VirtualNetworkID());
}

}  // namespace
}  // namespace halvern::packet
