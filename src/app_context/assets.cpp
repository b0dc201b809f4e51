#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

#include "app_context/app_context.h"

extern "C" const unsigned char velquin_assets_blob[];

namespace velquin::app_context {

namespace packed {
struct Entry {
  const char* key;
  std::uint64_t offset;
  std::uint64_t size;
  std::uint64_t raw_size;
};
extern const Entry kEntries[];
extern const std::size_t kEntryCount;
extern const char* const kScriptHashes[];
extern const std::size_t kScriptHashCount;
}  // namespace packed

namespace {

// Decompresses on every request: the set keeps no decompressed copy.
class EmbeddedAssets final : public platform::AssetSource {
 public:
  std::optional<std::string> get(std::string_view key) const override {
    const packed::Entry* begin = packed::kEntries;
    const packed::Entry* end = begin + packed::kEntryCount;
    auto it = std::lower_bound(begin, end, key, [](const packed::Entry& e, std::string_view k) { return std::string_view(e.key) < k; });
    if (it == end || std::string_view(it->key) != key) return std::nullopt;
    std::string out(it->raw_size, '\0');
    std::size_t out_size = out.size();
    auto r = BrotliDecoderDecompress(it->size, velquin_assets_blob + it->offset, &out_size,
                                     reinterpret_cast<std::uint8_t*>(out.data()));
    if (r != BROTLI_DECODER_RESULT_SUCCESS || out_size != it->raw_size) {
      log_error("embedded asset {} is damaged", key);
      return std::nullopt;
    }
    return out;
  }

  std::vector<std::string> keys() const override {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < packed::kEntryCount; ++i) out.emplace_back(packed::kEntries[i].key);
    return out;
  }

  std::vector<std::string> script_hashes() const override {
    return {packed::kScriptHashes, packed::kScriptHashes + packed::kScriptHashCount};
  }
};

}  // namespace

std::shared_ptr<const platform::AssetSource> embedded_assets() {
  static const auto assets = std::make_shared<const EmbeddedAssets>();
  return assets;
}

}  // namespace velquin::app_context
