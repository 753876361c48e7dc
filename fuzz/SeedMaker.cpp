// Writes the seed corpora of the fuzz targets into the folder given as the
// argument (fuzz/corpus): inputs made by the system's own writers, so each
// target starts from well-formed files, lists and blocks.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DataFileFuzz.h"
#include "EmulatorBlocks.h"
#include "InstrumentModel.h"
#include "JcampWriter.h"
#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>

using namespace nalto;

namespace fs = std::filesystem;

namespace {

// Creates the target's folder on demand, so the corpus root need not exist beforehand. Binary mode
// keeps newline bytes as given, and a seed of the same name is replaced.
void WriteSeed(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

// Builds the parameter bytes that a target takes off the front of its input before the payload.
std::string Header(std::initializer_list<std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Copies the words in the host's byte order, four bytes each: 6000 words give 24000 bytes.
std::string Words(const std::vector<std::int32_t>& w) {
  return std::string(reinterpret_cast<const char*>(w.data()), w.size() * sizeof(std::int32_t));
}

// Fills one object of each kind with a sine wave and saves it in all three formats. The kinds 0 to
// 8 match the cases of AllocDataObject, whose default case takes 8.
void DataFileSeeds(const fs::path& root) {
  const char* formats[] = {"datafile_binary", "datafile_text", "datafile_grams"};
  for (std::uint8_t kind = 0; kind < 9; ++kind) {
    const std::int32_t count = 24;
    GenericData* object = nalto::fuzz::AllocDataObject(kind, count);
    void* p = nullptr;
    object->LockForWrite(&p);
    for (std::int32_t i = 0; i < count; ++i) {
      const double v = 1000.0 * std::sin(0.3 * i);
      if (object->GetElementSize() == 8)
        static_cast<double*>(p)[i] = v;
      else if (kind <= 3)
        static_cast<std::int32_t*>(p)[i] = static_cast<std::int32_t>(v);
      else
        static_cast<float*>(p)[i] = static_cast<float>(v);
    }
    // Sets the element count and the valid state together, before Save reads the object.
    object->UnlockWithSize(DATASTATE_VALID, count);
    for (std::int32_t format = 1; format <= 3; ++format) {
      std::ostringstream file;
      if (object->Save(file, format) != 0) continue;
      // RunDataFileFuzz reads this header back as the same kind and capacity 64 + 0 * 256 = 64, so
      // the 24 saved elements fit.
      WriteSeed(root / formats[format - 1], std::string(object->GetName()) + ".seed",
                Header({kind, 64, 0}) + file.str());
    }
    object->Release();
  }
}

// Packs a list with integer, float, double and string entries, then stores that one image behind
// two different size prefixes.
void ValListSeeds(const fs::path& root) {
  MetaVals* m = new MetaVals();
  m->SetInt(MKEY_GEN_RES, 4);
  m->SetInt(MKEY_HW_INSTR_TYPE, 8);
  m->SetFloat(MKEY_SBEAM_LASWAVENUM, 7650.0f);
  m->SetDouble(MKEY_IGRAM_DC_OFFSET, -12.5);
  m->SetString(0x0106, "sample 1");
  void* image = nullptr;
  m->LockForRead(&image);
  // The image must be copied while the read lock is held; the string then outlives both the unlock
  // and the release.
  const std::string packed(static_cast<const char*>(image), m->GetSize());
  m->UnlockAfterRead(m->GetDataState());
  m->Release();
  // Low byte first, 0x10 0x27 is 0x2710 = 10000; the second seed gives just 20 for the same list.
  WriteSeed(root / "vallist", "settings.seed", Header({0x10, 0x27}) + packed);
  WriteSeed(root / "vallist", "tight.seed", Header({20, 0}) + packed);
}

void RawBlockSeeds(const fs::path& root) {
  const auto block = EmulatorBlocks::Block(0);
  const std::vector<std::int32_t> full(block.begin(), block.end());
  // flags: instrument type 1, thermal detector, IR word first.
  WriteSeed(root / "rawblock", "emulator.seed", Header({0x02 | 0x08, 0x00, 0x10, 0x00}) + Words(full));
  InstrumentModel::Config small = InstrumentModel::DefaultConfig(1, 2);
  // Cuts the model to 6000 words, which keeps this seed at 24004 bytes with its header.
  small.wordCount = 6000;
  small.samplesPerFringe = 4.0;
  InstrumentModel model(small);
  WriteSeed(root / "rawblock", "small.seed",
            Header({0x01 | 0x02 | 0x08, 0x03, 0x10, 0x00}) + Words(model.Words()));
}

// Writes 200 points swinging between about 0.1 and 0.9, with x falling from 4000 to 400. No
// parameter bytes go in front, because the JCAMP target reads its whole input as the file.
void JcampSeeds(const fs::path& root) {
  SpectrumData s;
  s.kind = SpectrumData::Kind::Absorbance;
  s.title = "polystyrene";
  s.firstX = 4000;
  s.lastX = 400;
  s.resolution = 4;
  for (int i = 0; i < 200; ++i) s.y.push_back(0.5 + 0.4 * std::sin(0.1 * i));
  JcampWriter::Info info;
  // A fixed date and time keep the clock out of the seed's bytes.
  info.date = "2026/01/01";
  info.time = "12:00:00";
  std::ostringstream out;
  JcampWriter::Write(out, s, info);
  WriteSeed(root / "jcamp", "absorbance.jdx", out.str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  DataFileSeeds(root);
  ValListSeeds(root);
  RawBlockSeeds(root);
  JcampSeeds(root);
  return 0;
}
