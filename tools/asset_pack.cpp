// Build-time packer of the embedded front end: compresses every file of a folder with brotli
// into one blob and writes the index (keys, offsets, sizes, script hashes) as C++.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string compress(const std::string& raw) {
  size_t out_size = BrotliEncoderMaxCompressedSize(raw.size());
  if (out_size == 0) out_size = raw.size() + 1024;
  std::string out(out_size, '\0');
  // Quality 9 keeps large bundles quick to pack while staying close to the best ratio.
  int quality = raw.size() > (8u << 20) ? 5 : 9;
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const uint8_t*>(raw.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::cerr << "asset_pack: brotli failed\n";
    std::exit(1);
  }
  out.resize(out_size);
  return out;
}

std::string base64(const unsigned char* d, size_t n) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    unsigned v = d[i] << 16 | (i + 1 < n ? d[i + 1] << 8 : 0) | (i + 2 < n ? d[i + 2] : 0);
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += i + 1 < n ? t[(v >> 6) & 63] : '=';
    out += i + 2 < n ? t[v & 63] : '=';
  }
  return out;
}

// Script files run from their address are covered by 'self'; only a frame's script, which the frame
// runs inline, needs its hash in the policy (the build names those files `<name>-frame-<hash>.js`).
// Hashing every chunk made the policy header outgrow what HTTP clients read.
bool runs_inline(const std::string& key) {
  auto name = key.substr(key.rfind('/') + 1);
  return name.ends_with(".js") && name.find("-frame-") != std::string::npos;
}

std::string script_hash(const std::string& raw) {
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(raw.data(), raw.size(), md, &len, EVP_sha256(), nullptr);
  return "'sha256-" + base64(md, 32) + "'";
}

std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else out += static_cast<char>(c);
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: asset_pack DIR BLOB INDEX.cpp\n";
    return 2;
  }
  fs::path dir = argv[1];
  std::vector<std::string> keys;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) {
      std::string key = "/";
      key.append(fs::relative(e.path(), dir).generic_string());
      keys.push_back(std::move(key));
    }
  std::sort(keys.begin(), keys.end());

  fs::create_directories(fs::path(argv[2]).parent_path());
  std::ofstream blob(argv[2], std::ios::binary);
  std::ostringstream index, hashes;
  index << "// Written by asset_pack.\n#include <cstddef>\n#include <cstdint>\n\n"
        << "namespace velquin::app_context::packed {\n"
        << "struct Entry { const char* key; std::uint64_t offset; std::uint64_t size; std::uint64_t raw_size; };\n"
        << "extern const Entry kEntries[];\nextern const std::size_t kEntryCount;\n"
        << "extern const char* const kScriptHashes[];\nextern const std::size_t kScriptHashCount;\n"
        << "const Entry kEntries[] = {\n";
  std::uint64_t offset = 0;
  std::size_t hash_count = 0;
  for (const auto& key : keys) {
    std::string raw = read_all(dir / key.substr(1));
    std::string packed = compress(raw);
    blob.write(packed.data(), static_cast<std::streamsize>(packed.size()));
    index << "  {" << c_string(key) << ", " << offset << "u, " << packed.size() << "u, " << raw.size() << "u},\n";
    offset += packed.size();
    if (runs_inline(key)) {
      hashes << "  " << c_string(script_hash(raw)) << ",\n";
      ++hash_count;
    }
  }
  index << "  {nullptr, 0, 0, 0}\n};\nconst std::size_t kEntryCount = " << keys.size() << ";\n"
        << "const char* const kScriptHashes[] = {\n" << hashes.str() << "  nullptr\n};\n"
        << "const std::size_t kScriptHashCount = " << hash_count << ";\n}\n";
  std::ofstream(argv[3]) << index.str();
  std::cout << "asset_pack: " << keys.size() << " files, " << offset << " bytes packed\n";
  return 0;
}
