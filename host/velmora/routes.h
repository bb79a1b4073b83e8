// File: host/velmora/routes.h
//
// The privileged helper's network work for a native TUN device, over
// rtnetlink: the device up, this node's mesh addresses on it, and routes for
// the mesh's ranges through it.
#pragma once

#include <string>

// An empty text on success, else what failed.
std::string ConfigureTunNetwork(const std::string& dev, const std::string& ipv4, const std::string& ipv6);
