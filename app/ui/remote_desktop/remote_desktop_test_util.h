// File: app/ui/remote_desktop/remote_desktop_test_util.h
//
// For tests: a SystemLauncher that records every address and argument
// vector and answers from a script (unscripted programs fail to start);
// programs it starts detached succeed unless `starts` is false.
#pragma once

#include <map>
#include <vector>

#include "app/ui/remote_desktop/system_launcher.h"

namespace velmora::remote_desktop {

class FakeLauncher final : public SystemLauncher {
 public:
  bool openUrl(const QString& url) override {
    urls.push_back(url);
    return urlOpens;
  }
  util::Pending<ProgramOutcome> run(const QString& program, const QStringList& arguments,
                                    std::chrono::milliseconds) override {
    runs.push_back(QStringList{program} + arguments);
    const QString line = runs.back().join(' ');
    for (const auto& [prefix, outcome] : answers) {
      if (line.startsWith(prefix)) return util::Pending<ProgramOutcome>::Ready(outcome);
    }
    return util::Pending<ProgramOutcome>::Ready(halvern::Error::New("could not start " + program.toStdString()));
  }

  bool start(const QString& program, const QStringList& arguments) override {
    started.push_back(QStringList{program} + arguments);
    return starts;
  }

  bool urlOpens = false;
  bool starts = true;
  // The first entry whose key begins the command line answers it.
  std::vector<std::pair<QString, ProgramOutcome>> answers;
  std::vector<QString> urls;
  std::vector<QStringList> runs;
  std::vector<QStringList> started;
};

}  // namespace velmora::remote_desktop
