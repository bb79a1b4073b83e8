/*
 * Decides from the process's own group ids whether it lacks the helper's group, and shows the
 * notice that copies the joining command. One overload compares ids it is given, the other gathers
 * them from the system first.
 */
#include "app/window/window_tun_group.h"

#include <grp.h>
#include <unistd.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>
#include <algorithm>

#include "app/l10n/app_localizations.h"
#include "app/ui/kit/notice_host.h"

namespace velmora::window {

bool ShouldOfferHelperGroup(bool systemTun, std::optional<gid_t> group, gid_t primary,
                            const std::vector<gid_t>& supplementary) {
  if (!systemTun || !group || *group == primary) return false;
  return std::find(supplementary.begin(), supplementary.end(), *group) == supplementary.end();
}

bool ShouldOfferHelperGroup(bool systemTun) {
  const group* g = getgrnam(kHelperGroup);
  const std::optional<gid_t> id = g ? std::optional<gid_t>(g->gr_gid) : std::nullopt;
  // A size of zero asks just for the count, to size the vector; if the second call fails, only the
  // effective group is compared.
  const int n = getgroups(0, nullptr);
  std::vector<gid_t> groups(n > 0 ? n : 0);
  if (n > 0 && getgroups(n, groups.data()) < 0) groups.clear();
  return ShouldOfferHelperGroup(systemTun, id, getegid(), groups);
}

void OfferHelperGroup(QWidget* context) {
  const l10n::AppLocalizations& t = *l10n::AppLocalizations::of(context);
  QPointer<QWidget> ctx(context);
  kit::showInfoSnackBar(context, t.useSystemTunJoinGroup(), kit::NoticeAction{t.actionCopy(), [ctx] {
                          QGuiApplication::clipboard()->setText(kJoinHelperGroupCommand);
                          // If the widget is gone by the click, the text is still copied and the
                          // confirmation is skipped.
                          if (ctx) kit::showCopiedSnackBar(ctx, kJoinHelperGroupCommand);
                        }});
}

}  // namespace velmora::window
