// File: app/window/window_tun_group.h
//
// The first start's step towards the privileged helper: Velmora never adds
// anyone to the group velmora itself (that is the administrator's call), so
// while system-TUN mode is on, the group exists (the package or the helper's
// install made it) and this process is not in it, the home page offers the
// one line that does it, with "Copy". Membership is this process's own
// groups: the helper's socket admits a session only after a new login.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

class QWidget;

namespace velmora::window {

inline constexpr const char* kHelperGroup = "velmora";
inline constexpr const char* kJoinHelperGroupCommand = "sudo usermod -aG velmora $USER";

// Whether to offer it: the group's id (none: no such group) against the
// process's groups.
bool ShouldOfferHelperGroup(bool systemTun, std::optional<gid_t> group, gid_t primary,
                            const std::vector<gid_t>& supplementary);
// This process's answer.
bool ShouldOfferHelperGroup(bool systemTun);

// The notice on context's window.
void OfferHelperGroup(QWidget* context);

}  // namespace velmora::window
