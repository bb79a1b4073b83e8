// File: app/ui/update/update_dialogs.h
//
// The two dialogs of an update. `NewVersionDialog` offers the controller's
// release (closing with true for "Update now"); `ProgressDialog` runs the
// download and staging, shows their progress, turns into its failed form
// ("Later", or "Update now" to retry from 0) and closes itself once
// staged. Neither closes on Escape or a click beside it.
// `PackageManagerDialog` answers a manual check of a copy that the system's
// package manager updates: it says so, with one "OK".
#pragma once

#include <QDialog>
#include <QString>

#include "app/services/update/update_controller.h"
#include "app/state/app_prefs.h"
#include "app/util/pending.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QHBoxLayout;

namespace velmora::update {

class NewVersionDialog final : public QDialog {
  Q_OBJECT

 public:
  // Opens it modal to parent's window, without blocking.
  static util::Pending<bool> Ask(QWidget* parent, UpdateController& controller, state::AppPrefs& prefs, bool manual);

  QPushButton* skipButton() const { return skip_; }
  QPushButton* laterButton() const { return later_; }
  QPushButton* installButton() const { return install_; }

 protected:
  void reject() override {}  // Escape does not close it

 private:
  NewVersionDialog(QWidget* parent, UpdateController& controller, state::AppPrefs& prefs, bool manual);

  QPushButton* skip_ = nullptr;
  QPushButton* later_ = nullptr;
  QPushButton* install_ = nullptr;
};

class ProgressDialog final : public QDialog {
  Q_OBJECT

 public:
  // Opens it and starts downloadAndStage; completes when it closes.
  static util::Pending<util::Unit> Run(QWidget* parent, UpdateController& controller);
  ~ProgressDialog() override;

  QLabel* titleLabel() const { return title_; }
  QLabel* bodyLabel() const { return body_; }
  QProgressBar* bar() const { return bar_; }
  QPushButton* laterButton() const { return later_; }
  QPushButton* retryButton() const { return retry_; }

 protected:
  void reject() override {}

 private:
  ProgressDialog(QWidget* parent, UpdateController& controller);
  void Start();
  void Rebuild();

  UpdateController& controller_;
  util::ChangeNotifier::ListenerId listener_ = 0;
  QLabel* title_;
  QLabel* body_;
  QProgressBar* bar_;
  QLabel* hint_;
  QPushButton* later_;
  QPushButton* retry_;
};

class PackageManagerDialog final : public QDialog {
  Q_OBJECT

 public:
  // Opens it modal to parent's window; completes when it closes.
  static util::Pending<util::Unit> Show(QWidget* parent);

  QLabel* bodyLabel() const { return body_; }
  QPushButton* okButton() const { return ok_; }

 private:
  explicit PackageManagerDialog(QWidget* parent);

  QLabel* body_;
  QPushButton* ok_;
};

}  // namespace velmora::update
