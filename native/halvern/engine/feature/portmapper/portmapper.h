// File: feature/portmapper/portmapper.h
//
// The "portmapper" feature: the magic socket gets its port-mapping client
// through portmappertype::HookNewPortMapper, which this fills.
#pragma once

namespace halvern::portmapper {

// Registers the feature and sets the hook; nothing when the feature is
// disabled. Start-up only; later calls do nothing.
void InitFeature();

}  // namespace halvern::portmapper
