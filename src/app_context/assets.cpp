/*
 * Serves front-end files that are compiled into the executable as one blob of brotli data, with a
 * sorted table giving each file's key and its place in the blob. A lookup finds the table entry,
 * then hands out either the stored brotli bytes as they are or a decompressed copy kept in a
 * cache. Everything but that cache is constant, so its mutex is the only lock needed.
 */
#include <brotli/decode.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "app_context/app_context.h"
#include "app_framework/app_framework.h"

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

// Binary search, so the table must be sorted by the bytes of its keys. For a key that is absent,
// lower_bound stops at the next greater entry, which the equality test rejects.
const packed::Entry* find_entry(std::string_view key) {
  const packed::Entry* begin = packed::kEntries;
  const packed::Entry* end = begin + packed::kEntryCount;
  auto it = std::lower_bound(begin, end, key, [](const packed::Entry& e, std::string_view k) { return std::string_view(e.key) < k; });
  if (it == end || std::string_view(it->key) != key) return nullptr;
  return it;
}

std::optional<std::string> decompress(const packed::Entry& e) {
  std::string out(e.raw_size, '\0');
  // In: the room in the buffer; out: the bytes written. A result shorter than raw_size counts as
  // damage too.
  std::size_t out_size = out.size();
  auto r = BrotliDecoderDecompress(e.size, velquin_assets_blob + e.offset, &out_size,
                                   reinterpret_cast<std::uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || out_size != e.raw_size) {
    log_error("embedded asset {} is damaged", e.key);
    return std::nullopt;
  }
  return out;
}

// Each file is decompressed once, on first use, and kept: the main script is large and asked
// for at every page load.
class EmbeddedAssets final : public app_framework::AssetSource {
 public:
  std::optional<std::string> get(std::string_view key) const override {
    auto bytes = view(key);
    if (!bytes) return std::nullopt;
    return std::string(*bytes);
  }

  std::optional<std::string_view> view(std::string_view key) const override {
    const packed::Entry* e = find_entry(key);
    if (!e) return std::nullopt;
    // Held through decompression, so two threads asking for the same new file don't both unpack
    // it. A failed file is not cached and is tried again at the next call.
    std::lock_guard lk(mu_);
    auto it = decompressed_.find(key);
    if (it == decompressed_.end()) {
      auto bytes = decompress(*e);
      if (!bytes) return std::nullopt;
      it = decompressed_.emplace(std::string(key), std::move(*bytes)).first;
    }
    return std::string_view(it->second);  // map nodes never move
  }

  std::optional<std::string_view> stored_brotli(std::string_view key) const override {
    const packed::Entry* e = find_entry(key);
    if (!e) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(velquin_assets_blob + e->offset), e->size);
  }

  std::vector<std::string> keys() const override {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < packed::kEntryCount; ++i) out.emplace_back(packed::kEntries[i].key);
    return out;
  }

  std::vector<std::string> script_hashes() const override {
    return {packed::kScriptHashes, packed::kScriptHashes + packed::kScriptHashCount};
  }

 private:
  mutable std::mutex mu_;
  mutable std::map<std::string, std::string, std::less<>> decompressed_;
};

}  // namespace

std::shared_ptr<const app_framework::AssetSource> embedded_assets() {
  static const auto assets = std::make_shared<const EmbeddedAssets>();
  return assets;
}

}  // namespace velquin::app_context
