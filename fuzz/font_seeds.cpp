// Writes the font target's first seeds into a folder: the unit tests' small font whole, each
// of its damages that the check must refuse, its composite glyphs moved and scaled to
// either side of what the reader can hold, all from the tests' own builder, and the fonts
// that the fuzzer found the check taking wrongly.
#include <cstdio>
#include <string>

#include "ui/font_faults.h"
#include "ui/test_font.h"

namespace {

bool Write(const std::string& path, const test_font::Bytes& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: font_seeds FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  bool ok = Write(folder + "/test-font.ttf", test_font::BuildFont(test_font::DefaultTables()));
  ok = ok && Write(folder + "/test-font-chain-3.ttf", test_font::FontWithComponentChain(3));
  ok = ok && Write(folder + "/test-font-chain-40.ttf", test_font::FontWithComponentChain(40));
  int k = 0;
  for (const test_font::FontDamage& damage : test_font::FontDamages()) {
    char name[64];
    std::snprintf(name, sizeof name, "/test-font-damage-%02d.ttf", ++k);
    ok = ok && Write(folder + name, test_font::DamagedFont(damage));
  }
  k = 0;
  for (const test_font::ComponentPlacement& placement : test_font::ComponentPlacements()) {
    char name[64];
    std::snprintf(name, sizeof name, "/test-font-placement-%02d.ttf", ++k);
    ok = ok && Write(folder + name, test_font::FontWithPlacement(placement));
  }
  ok = ok && Write(folder + "/test-font-copies-10.ttf", test_font::FontWithCopiesOfCopies(10));
  ok = ok && Write(folder + "/test-font-copies-64.ttf", test_font::FontWithCopiesOfCopies(64));
  for (const test_font::FaultFont& fault : test_font::kFaultFonts) {
    ok = ok && Write(folder + "/" + fault.name + ".ttf",
                     test_font::Bytes(fault.data, fault.data + fault.size));
  }
  if (!ok) std::fprintf(stderr, "font_seeds: cannot write into %s\n", folder.c_str());
  return ok ? 0 : 1;
}
