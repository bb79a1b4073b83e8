// The generator over one small faulty table per kind of fault: it exits
// non-zero, names the file, key and locale, and writes nothing.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include "build_paths.h"

namespace velmora::l10n {
namespace {

// The outcome of one generator run, copied out so that it outlives the run's output directory.
// RunGenerator starts the generator on the given tables with a fresh directory and fills all three
// fields. The tests pass it tables from Fixture or from a temporary directory of their own, then
// compare: faulty tables must give exit code 1 and a message that locates the fault, the valid
// table code 0 and its files.
struct GenRun {
  int exitCode = -1;
  QString errors;
  QStringList written;
};

// A run over a fixture takes a few ms on a quiet machine, one over all the real
// tables about 1 s under AddressSanitizer; the bound only guards against a hang.
constexpr int kRunBoundMs = 3000;

GenRun RunGenerator(const QStringList& tables) {
  QTemporaryDir out;
  // Declared after `out` and so destroyed before it: a generator still running is killed before
  // its directory is removed.
  QProcess gen;
  QElapsedTimer timer;
  timer.start();
  gen.start(VELMORA_L10N_GEN, QStringList{"--out", out.path()} + tables);
  const bool finished = gen.waitForFinished(kRunBoundMs);
  std::printf("l10n_gen ran %lld ms (bound %d ms)\n", static_cast<long long>(timer.elapsed()), kRunBoundMs);
  // EXPECT, since ASSERT compiles only in functions that return void; the caller's own checks
  // still follow.
  EXPECT_TRUE(finished) << "l10n_gen did not finish within " << kRunBoundMs << " ms";
  // A crash becomes -1, which matches neither expected code. The files are listed before `out`
  // deletes them, and only those directly in the directory count.
  return GenRun{gen.exitStatus() == QProcess::NormalExit ? gen.exitCode() : -1,
                QString::fromUtf8(gen.readAllStandardError()), QDir(out.path()).entryList(QDir::Files)};
}

// The same path is passed to the generator and expected in its messages, so it must be printed
// exactly as given.
QString Fixture(const char* name) { return QString(VELMORA_L10N_TESTDATA) + "/" + name + ".json"; }

TEST(L10nGenTest, EachFaultFailsNamingFileKeyAndLocale) {
  const struct {
    const char* fixture;
    const char* key;
    // "-" where the fault concerns the key as a whole, as in duplicate_key.
    const char* locale;
    const char* fault;
  } kCases[] = {
      {"missing_en", "fixtureTitle", "en", "has no text"},
      {"missing_zh", "fixtureTitle", "zh", "has no text"},
      {"duplicate_key", "fixtureTitle", "-", "appears twice"},
      {"malformed_placeholder", "fixtureCount", "fr", "malformed placeholder"},
      {"undeclared_placeholder", "fixtureCount", "ja", "{cnt} is not a declared param"},
      {"missing_param", "fixtureSavedTo", "ko", "\"path\" is missing"},
      {"plural_bad_form", "fixtureMinutes", "en", "\"few\" is not one or other"},
      {"plural_no_other", "fixtureMinutes", "es", "lacks \"other\""},
      {"plural_one_in_ja", "fixtureMinutes", "ja", "\"one\" is not used in ja"},
      {"select_no_other", "fixtureState", "zh", "lacks \"other\""},
      {"same_unknown", "fixtureAlias", "pt-BR", "unknown key \"fixtureNowhere\""},
      {"same_parameterised", "fixtureAlias", "de", "\"fixtureCount\", which takes params"},
      {"label_unknown", "fixtureHint", "en", "unknown key \"fixtureNowhere\""},
      {"label_parameterised", "fixtureHint", "es", "\"fixtureCount\", which takes params"},
      {"reference_cycle", "fixtureSecond", "zh-Hant", "cycle"},
      {"reserved_name", "delegate", "-", "cannot use"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fixture);
    const GenRun run = RunGenerator({Fixture(c.fixture)});
    EXPECT_EQ(run.exitCode, 1);
    // For missing_en this is the fixture's path and then ": key fixtureTitle, locale en: ".
    const QString where = Fixture(c.fixture) + ": key " + c.key + ", locale " + c.locale + ": ";
    EXPECT_TRUE(run.errors.contains(where)) << run.errors.toStdString();
    EXPECT_TRUE(run.errors.contains(QString::fromUtf8(c.fault))) << run.errors.toStdString();
    EXPECT_TRUE(run.written.isEmpty()) << run.written.join(' ').toStdString();
  }
}

// Both tables go into one run, so both messages appear only if a fault in one does not end the
// checking of the other.
TEST(L10nGenTest, FaultsOfSeveralTablesAreAllListed) {
  const GenRun run = RunGenerator({Fixture("missing_en"), Fixture("plural_one_in_ja")});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(run.errors.contains("key fixtureTitle, locale en")) << run.errors.toStdString();
  EXPECT_TRUE(run.errors.contains("key fixtureMinutes, locale ja")) << run.errors.toStdString();
}

TEST(L10nGenTest, UnreadableAndMalformedTablesFail) {
  QTemporaryDir dir;
  const QString broken = dir.filePath("broken.json");
  QFile file(broken);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // The only fault is "en" given twice in one object, which many JSON parsers accept by keeping
  // one of the values.
  file.write(
      R"({ "area": "Broken", "entries": [ { "key": "brokenTitle", "text": { "en": "A", "en": "B", "zh": "C" } } ] })");
  // Closing flushes the text, which the generator reads from another process.
  file.close();
  for (const QString& table : {dir.filePath("absent.json"), broken}) {
    const GenRun run = RunGenerator({table});
    EXPECT_EQ(run.exitCode, 1) << table.toStdString();
    EXPECT_TRUE(run.errors.startsWith(table + ": ")) << run.errors.toStdString();
  }
}

// Every kind of entry, and a plural that leaves its count out as "unused"
// allows, generates every file.
TEST(L10nGenTest, ValidTableGeneratesEveryFile) {
  const GenRun run = RunGenerator({Fixture("valid")});
  EXPECT_EQ(run.exitCode, 0) << run.errors.toStdString();
  // An exact count: a change in the number of generated files must change it too.
  EXPECT_EQ(run.written.size(), 11) << run.written.join(' ').toStdString();
  EXPECT_TRUE(run.written.contains("app_localizations_classes.h"));
}

}  // namespace
}  // namespace velmora::l10n
