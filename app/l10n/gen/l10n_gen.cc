// l10n_gen: generates the localisation classes from the text tables.
//
//   l10n_gen --out <dir> <table.json>...
//
// Exits non-zero, listing every fault with its file, key and locale, when a
// table is faulty; writes nothing then. A file whose content is unchanged is
// left alone, so an edit of one table rebuilds only what it changes.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/l10n/gen/emit.h"
#include "app/l10n/gen/table.h"

namespace {

namespace fs = std::filesystem;

bool SameContent(const fs::path& path, const std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream old;
  old << in.rdbuf();
  return old.str() == content;
}

// Writes beside the target and renames, so a failed write leaves no partial file.
bool WriteFile(const fs::path& path, const std::string& content) {
  if (SameContent(path, content)) return true;
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora::l10n::gen;
  if (argc < 3 || std::string(argv[1]) != "--out") {
    std::fprintf(stderr, "usage: l10n_gen --out <dir> <table.json>...\n");
    return 2;
  }
  const fs::path outDir = argv[2];
  std::vector<Entry> entries;
  Diagnostics diag;
  for (int i = 3; i < argc; ++i) ReadTable(argv[i], entries, diag);
  CheckTables(entries, diag);
  if (!diag.empty()) {
    for (const std::string& line : diag.lines()) std::fprintf(stderr, "%s\n", line.c_str());
    return 1;
  }
  std::error_code ec;
  fs::create_directories(outDir, ec);
  for (const auto& [name, content] : EmitSources(entries)) {
    if (!WriteFile(outDir / name, content)) {
      std::fprintf(stderr, "l10n_gen: cannot write %s\n", (outDir / name).c_str());
      return 1;
    }
  }
  return 0;
}
