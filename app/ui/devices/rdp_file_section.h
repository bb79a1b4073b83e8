// File: app/ui/devices/rdp_file_section.h
//
// `RdpFileSection`: the peer detail page's card for the peer's .rdp file.
// Without a file it offers the export (a fresh forward and the file); with
// one it reveals the file or explains how to import it into the RDP
// client. It looks for the file every 2 s on the UI clock, so a file the
// launcher writes meanwhile shows up. Also the reveal that the page's
// "Connect with RDP" row offers.
#pragma once

#include <QFrame>
#include <filesystem>
#include <optional>

#include "app/ui/devices/devices_deps.h"

class QVBoxLayout;

namespace velmora::devices {

// Reveals the file in the file manager; a failure says so on context.
util::Pending<util::Unit> revealRdpFile(QWidget* context, const DevicesContext& c, const std::filesystem::path& file);

class RdpFileSection final : public QFrame {
  Q_OBJECT

 public:
  static constexpr std::chrono::seconds kCheckInterval{2};

  RdpFileSection(const DevicesContext& c, bridge::PeerInfo peer, remote_desktop::RemoteDesktopKind kind,
                 QWidget* parent = nullptr);
  ~RdpFileSection() override;

  bool fileExists() const { return fileExists_; }
  bool exporting() const { return exporting_; }
  // Ignored while an export runs.
  util::Pending<util::Unit> exportRdpFile();
  // Without an RDP client that imports files: which one to install.
  void showImportGuide();

 private:
  void Refresh();
  void Rebuild();
  void ArmCheck();

  DevicesContext c_;
  const bridge::PeerInfo peer_;
  const remote_desktop::RemoteDesktopKind kind_;
  std::optional<std::filesystem::path> file_;
  bool fileExists_ = false;
  bool exporting_ = false;
  util::UiClock::TimerId checkTimer_ = 0;
  QVBoxLayout* column_;
  QWidget* content_ = nullptr;
};

}  // namespace velmora::devices
