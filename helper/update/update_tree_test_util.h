// File: helper/update/update_tree_test_util.h
//
// For tests: an install tree in a temporary folder, owned like the real
// one by the user the test runs as: <root>/releases/1.0.2 with a stub app
// (a copy of sleep) as bin/velmora, current -> releases/1.0.2, the release
// key, root's state and log folders, and the user's staged archive.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "helper/update/archive_test_util.h"
#include "helper/update/update_files.h"

namespace velmora::helper::update {

class UpdateTree {
 public:
  UpdateTree() : base_(std::filesystem::temp_directory_path() / ("update-tree-" + std::to_string(getpid()))) {
    namespace fs = std::filesystem;
    fs::remove_all(base_);
    fs::create_directories(root() + "/releases/1.0.2/bin");
    fs::create_directories(base_ / "etc");
    fs::create_directories(base_ / "staging");
    fs::copy_file("/bin/sleep", root() + "/releases/1.0.2/bin/velmora");
    Write(root() + "/releases/1.0.2/bin/velmora-helper", "helper 1.0.2");
    Write(root() + "/releases/1.0.2/velmora-release.json", R"({"id":"velmora","version":"1.0.2"})");
    fs::create_symlink("releases/1.0.2", root() + "/current");
    Write(key_path(), key.PubBase64());
    for (const std::string& d : {base_.string(), root(), root() + "/releases"}) chmod(d.c_str(), 0755);
    chmod(key_path().c_str(), 0644);
    dirs.state_dir = (base_ / "state").string();
    dirs.log_dir = (base_ / "log").string();
    fs::create_directories(dirs.state_dir);
  }
  ~UpdateTree() {
    StopApp();
    std::filesystem::remove_all(base_);
  }

  std::string root() const { return (base_ / "root").string(); }
  std::string key_path() const { return (base_ / "etc/release-key.pub").string(); }
  std::string staged() const { return (base_ / "staging/velmora-1.0.3-linux.tar.zst").string(); }
  std::string Current() const { return std::filesystem::read_symlink(root() + "/current").string(); }

  // Stages archive with signature (none: signed with key).
  void Stage(const std::string& archive, const std::string* signature = nullptr) {
    Write(staged(), archive);
    Write(staged() + ".sig", signature ? *signature : key.Sign(archive));
  }
  // The stub app, running from the installed release.
  pid_t StartApp() {
    app_ = fork();
    if (app_ == 0) {
      const std::string exe = root() + "/releases/1.0.2/bin/velmora";
      execl(exe.c_str(), "velmora", "1000", nullptr);
      _exit(127);
    }
    // Until it runs the stub, /proc/<pid>/exe is this program.
    for (int i = 0; i < 2000 && std::filesystem::read_symlink("/proc/" + std::to_string(app_) + "/exe").filename() != "velmora"; i++) {
      usleep(1000);
    }
    return app_;
  }
  void StopApp() {
    if (app_ <= 0) return;
    kill(app_, SIGKILL);
    waitpid(app_, nullptr, 0);
    app_ = 0;
  }
  std::string Result() const { return Read(dirs.state_dir + "/update-result.json"); }
  bool Leftovers() const {
    for (const auto& e : std::filesystem::directory_iterator(root() + "/releases")) {
      if (e.path().filename().string().starts_with(".partial-")) return true;
    }
    std::error_code ec;
    return !std::filesystem::is_empty(dirs.state_dir + "/updates", ec) && !ec;
  }

  static void Write(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TestKey key;
  UpdateDirs dirs;

 private:
  std::filesystem::path base_;
  pid_t app_ = 0;
};

}  // namespace velmora::helper::update
