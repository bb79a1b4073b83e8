// File: net/bakedroots/bakedroots.h
//
// Roots built into the program, trusted after the system's and the caller's
// own: the first two of the certificate authority's four roots (ISRG Root X1
// and X2, from roots.pem); the bundle does not carry Root YE and Root YR.
#pragma once

#include <memory>

#include "net/tlsconn/certificate.h"

namespace halvern::bakedroots {

// The built-in pool, parsed on first use and shared afterwards.
std::shared_ptr<const tlsconn::CertPool> Get();

// Tests: serves pool from Get until the next call; nullptr restores the
// built-in pool.
void ResetForTest(std::shared_ptr<const tlsconn::CertPool> pool);

}  // namespace halvern::bakedroots
