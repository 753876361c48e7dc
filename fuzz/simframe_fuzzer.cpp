// The simulator's frame parser (the instrument side of the network and
// serial wires): any byte stream, cut into any pieces. Each frame handed on
// is whole (16-byte header and both pieces), no piece exceeds the limit,
// and the frames with the bytes left over make up the stream.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FuzzSupport.h"
#include "NetFrame.h"
#include "SimFrameParser.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nalto::fuzz::FuzzInput in(data, size);
  const std::uint32_t limit = 1 + in.U16();
  const std::size_t cut = 1 + in.Byte();
  nalto::SimFrameParser parser(limit);
  const std::uint8_t* p = in.Rest();
  const std::size_t n = in.RestSize();
  std::size_t framed = 0;
  bool ok = true;
  for (std::size_t at = 0; at < n && ok; at += cut) {
    const std::size_t len = at + cut <= n ? cut : n - at;
    ok = parser.Feed(p + at, len, [&](const nalto::NetFrameHeader& h, const std::uint8_t* f, std::size_t fs) {
      Check(h.firstLength <= limit && h.secondLength <= limit);
      Check(fs == nalto::NetFrameHeader::kSize + std::size_t(h.firstLength) + h.secondLength);
      Check(f == nullptr || nalto::GetBe32(f + 4) == h.firstLength);
      framed += fs;
    });
  }
  Check(framed <= n);
  Check(ok || parser.Broken());
  return 0;
}
