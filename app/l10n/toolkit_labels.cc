#include "app/l10n/toolkit_labels.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QRegularExpression>
#include <QTranslator>
#include <map>
#include <memory>

#include "base/mutex.h"

namespace velmora::l10n {
namespace {

struct Source {
  const char* context;
  const char* text;
};

Source SourceOf(ToolkitLabel label) {
  switch (label) {
    case ToolkitLabel::kCancel:
      return {"QPlatformTheme", "Cancel"};
    case ToolkitLabel::kClose:
      return {"QPlatformTheme", "Close"};
    case ToolkitLabel::kOK:
      return {"QPlatformTheme", "OK"};
    case ToolkitLabel::kDelete:
      return {"QFileDialog", "Delete"};
    case ToolkitLabel::kCopy:
      return {"QShortcut", "Copy"};
    case ToolkitLabel::kRefresh:
      return {"QShortcut", "Refresh"};
  }
  return {"", ""};
}

// qtbase names its files by Qt's locale names; pt is read as Brazilian.
QString FileSuffix(const QString& localeName) {
  if (localeName == u"zh") return QStringLiteral("zh_CN");
  if (localeName == u"zh_Hant") return QStringLiteral("zh_TW");
  if (localeName == u"pt") return QStringLiteral("pt_BR");
  return localeName;
}

class TranslatorCache {
 public:
  static TranslatorCache& Get() {
    static TranslatorCache* cache = new TranslatorCache();  // outlives every window
    return *cache;
  }

  QString Translate(const QString& localeName, const Source& source) {
    halvern::MutexLock lock(mu_);
    const QTranslator* translator = LoadedLocked(localeName);
    return translator ? translator->translate(source.context, source.text) : QString();
  }

  void Install(const QString& localeName) {
    halvern::MutexLock lock(mu_);
    QTranslator* translator = LoadedLocked(localeName);
    if (installed_ == translator) return;
    if (installed_) QCoreApplication::removeTranslator(installed_);
    installed_ = translator && QCoreApplication::installTranslator(translator) ? translator : nullptr;
  }

  void SetDir(const QString& dir) {
    halvern::MutexLock lock(mu_);
    if (installed_) QCoreApplication::removeTranslator(installed_);
    installed_ = nullptr;
    translators_.clear();
    dir_ = dir;
  }

 private:
  TranslatorCache() : dir_(QLibraryInfo::path(QLibraryInfo::TranslationsPath)) {}

  // The locale's translator, loaded on first use; nullptr when its file is missing.
  QTranslator* LoadedLocked(const QString& localeName) HV_REQUIRES(mu_) {
    auto it = translators_.find(localeName);
    if (it == translators_.end()) {
      auto translator = std::make_unique<QTranslator>();
      if (!translator->load(QStringLiteral("qtbase_") + FileSuffix(localeName), dir_)) translator.reset();
      it = translators_.emplace(localeName, std::move(translator)).first;
    }
    return it->second.get();
  }

  halvern::Mutex mu_;
  QString dir_ HV_GUARDED_BY(mu_);
  std::map<QString, std::unique_ptr<QTranslator>> translators_ HV_GUARDED_BY(mu_);
  QTranslator* installed_ HV_GUARDED_BY(mu_) = nullptr;
};

}  // namespace

QString StripMnemonic(const QString& label) {
  static const QRegularExpression kTrailing(QStringLiteral("\\s*[(（]&[^)）]+[)）]"));
  QString s = label;
  s.remove(kTrailing);
  QString out;
  for (qsizetype i = 0; i < s.size(); ++i) {
    if (s[i] != u'&') {
      out += s[i];
    } else if (i + 1 < s.size() && s[i + 1] == u'&') {
      out += u'&';
      ++i;
    }
  }
  return out;
}

QString ToolkitLabelText(const QString& localeName, ToolkitLabel label, const QString& fallback) {
  const QString text = TranslatorCache::Get().Translate(localeName, SourceOf(label));
  return text.isEmpty() ? fallback : StripMnemonic(text);
}

void InstallToolkitTranslator(const QString& localeName) { TranslatorCache::Get().Install(localeName); }

void SetToolkitTranslationsDir(const QString& dir) { TranslatorCache::Get().SetDir(dir); }

}  // namespace velmora::l10n
