// A gallery of sample texts per locale, saved as PNG for the reviewer of a
// table: the texts as a window shows them, with Qt's own buttons in the same
// locale. Nothing is compared; the test fails only when a picture cannot be
// written.
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QDir>
#include <QFormLayout>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>
#include <QWidget>

#include "app/l10n/l10n_test_util.h"
#include "app/l10n/localization_scope.h"
#include "build_paths.h"

namespace velmora::l10n {
namespace {

constexpr int kSampleKeys = 48;

// Keys spread evenly over the generated list, so every table shows some.
std::vector<const KeyAccessor*> SampleKeys() {
  const auto& all = KeyAccessors();
  const size_t step = std::max<size_t>(1, all.size() / kSampleKeys);
  std::vector<const KeyAccessor*> keys;
  for (size_t i = 0; i < all.size(); i += step) keys.push_back(&all[i]);
  return keys;
}

std::unique_ptr<QWidget> GalleryPage(const AppLocalizations& l) {
  auto page = std::make_unique<QWidget>();
  page->setFixedWidth(900);
  auto* layout = new QVBoxLayout(page.get());
  auto* form = new QFormLayout();
  for (const KeyAccessor* accessor : SampleKeys()) {
    auto* text = new QLabel(accessor->call(l, SampleArgs(*accessor, 2)));
    text->setWordWrap(true);
    form->addRow(QString(accessor->key), text);
  }
  layout->addLayout(form);
  layout->addWidget(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Close));
  return page;
}

TEST(GalleryTest, SavesOnePicturePerLocale) {
  const QDir dir(VELMORA_L10N_GALLERY_DIR);
  ASSERT_TRUE(dir.mkpath("."));
  for (const QString& tag : AllTableLocales()) {
    auto l = AppLocalizations::delegate().load(*ParseLocaleTag(tag));  // also installs Qt's labels
    ASSERT_TRUE(l.ok()) << tag.toStdString();
    std::unique_ptr<QWidget> page = GalleryPage(**l);
    LocalizationScope::Install(page.get(), *l);
    page->resize(page->width(), page->heightForWidth(page->width()));  // room for wrapped texts
    const QString path = dir.filePath(tag + ".png");
    EXPECT_TRUE(page->grab().save(path)) << path.toStdString();
  }
  AppLocalizations::delegate().load(*ParseLocaleTag("en")).value();
  std::printf("gallery written to %s\n", qPrintable(dir.absolutePath()));
}

}  // namespace
}  // namespace velmora::l10n
