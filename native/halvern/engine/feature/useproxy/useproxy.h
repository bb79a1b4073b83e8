// File: feature/useproxy/useproxy.h
//
// The "useproxy" feature: fills the proxy hook slots of the feature registry
// with the environment-driven proxy choice of net/qvhttpproxy.
#pragma once

namespace halvern::useproxy {

// Registers the feature and fills its hooks; does nothing when the feature
// is disabled. Call once, during start-up.
void Init();

}  // namespace halvern::useproxy
