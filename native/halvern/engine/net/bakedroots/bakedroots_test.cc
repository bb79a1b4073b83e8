/*
 * Checks the built-in pool's contents by subject common name, then swaps another pool in and out.
 */
#include "net/bakedroots/bakedroots.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <set>
#include <string>

namespace halvern::bakedroots {
namespace {

TEST(BakedRootsTest, BuiltInPoolHoldsTheShippedRootsAndCanBeReplaced) {
  auto pool = Get();
  EXPECT_EQ(Get(), pool);  // parsed once
  std::set<std::string> names;
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(pool->store());
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i));
    // A store object may be a CRL, for which the X509 getter gives null.
    if (x) names.insert(tlsconn::Certificate::Ref(x).SubjectCommonName());
  }
  EXPECT_EQ(names, (std::set<std::string>{"ISRG Root X1", "ISRG Root X2"}));

  auto other = std::make_shared<const tlsconn::CertPool>();
  ResetForTest(other);
  EXPECT_EQ(Get(), other);
  // The pool is process-wide, so the replacement must not stay for later tests.
  ResetForTest(nullptr);
  EXPECT_NE(Get(), other);
}

}  // namespace
}  // namespace halvern::bakedroots
