#include "generator.hpp"

#include <brotli/encode.h>
#include <png.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "shell/acl.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "shell/csp.hpp"
#include "shell/json.hpp"
#include "shell/url.hpp"

namespace kestrelon_gen {
namespace fs = std::filesystem;
using shell::fail;
using shell::Json;
using shell::Result;

namespace {

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail("cannot read " + path.string());
  return text.str();
}

Result<void> write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  const fs::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return fail("cannot write " + temp.string());
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) return fail("cannot write " + path.string() + ": " + ec.message());
  return {};
}

Result<Json> read_json(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error());
  Json value = Json::parse(*text, nullptr, false);
  if (value.is_discarded()) return fail(path.string() + " is not valid JSON");
  return value;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A C++ string literal of any bytes.
std::string literal(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      out += '\\';
      out += static_cast<char>('0' + ((c >> 6) & 7));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
    }
  }
  return out + "\"";
}

// A long byte string as a sequence of literal pieces (one line each), which the compiler concatenates.
std::string long_literal(std::string_view bytes) {
  if (bytes.empty()) return "\"\"";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 96) {
    if (i) out += "\n    ";
    out += literal(bytes.substr(i, 96));
  }
  return out;
}

Result<std::string> brotli_compress(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 1024, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    return fail("brotli compression failed");
  out.resize(size);
  // The server decompresses with the shell's own decoder; prove the round trip here, at build time.
  auto back = shell::brotli_decompress(out, bytes.size());
  if (!back || back->size() != bytes.size() || (!bytes.empty() && std::memcmp(back->data(), bytes.data(), bytes.size()) != 0))
    return fail("brotli round trip failed");
  return out;
}

bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    const auto end = std::min(host.find('.', start), host.size());
    const auto label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (end == host.size()) break;
    start = end + 1;
  }
  return host.find('.') != std::string_view::npos;
}

bool is_bundle_identifier(std::string_view id) {
  if (id.empty() || id.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const auto end = std::min(id.find('.', start), id.size());
    const auto part = id.substr(start, end - start);
    if (part.empty() || !((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= 'A' && part[0] <= 'Z'))) return false;
    for (char c : part)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (end == id.size()) return true;
    start = end + 1;
  }
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t size = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &size, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(size);
  return out;
}

// The update key is the base64 of a minisign public-key file: a comment line, then the key line, which is the
// base64 of "Ed", an 8-byte key id and a 32-byte Ed25519 key.
std::optional<std::string> check_minisign_pubkey(std::string_view encoded) {
  if (encoded.size() != 152) return "must be 152 characters of base64";
  auto file = base64_decode(encoded);
  if (!file) return "is not standard base64";
  const auto newline = file->find('\n');
  if (newline == std::string::npos || !file->starts_with("untrusted comment: ")) return "is not a minisign public-key file";
  std::string key_line = file->substr(newline + 1);
  if (key_line.ends_with('\n')) key_line.pop_back();
  if (key_line.find('\n') != std::string::npos) return "has more than two lines";
  auto key = base64_decode(key_line);
  if (!key || key->size() != 42 || !key->starts_with("Ed")) return "does not hold an Ed25519 minisign key";
  return std::nullopt;
}

const std::set<std::string> kHostSettings = {
    "KESTRELON_UPDATE_HOST",           "KESTRELON_CSP_MAPKIT_DOMAIN",       "KESTRELON_CSP_MAPKIT_SCRIPT_HOST",
    "KESTRELON_CSP_WEB_HOST",          "KESTRELON_CSP_API_HOST",            "KESTRELON_CSP_API_WS_HOST",
    "KESTRELON_CSP_SIGNIN_HOST",       "KESTRELON_CSP_AVATAR_STORAGE_HOST", "KESTRELON_CSP_FEEDBACK_STORAGE_HOST",
    "KESTRELON_CSP_FONT_HOST",         "KESTRELON_CSP_ERROR_INGEST_DOMAIN"};
const std::set<std::string> kIdentifierSettings = {"KESTRELON_PRODUCTION_IDENTIFIER",
                                                   "KESTRELON_DEVELOPMENT_IDENTIFIER", "KESTRELON_BUNDLE_IDENTIFIER"};

Result<void> check_setting(const std::string& name, const std::string& value) {
  auto bad = [&](std::string why) { return fail("build setting " + name + "=\"" + value + "\" " + why); };
  if (kHostSettings.contains(name)) {
    if (!is_host_name(value)) return bad("is not a lower-case host name");
  } else if (kIdentifierSettings.contains(name)) {
    if (!is_bundle_identifier(value)) return bad("is not a reverse-domain bundle identifier");
    if (name == "KESTRELON_PRODUCTION_IDENTIFIER" && value.size() != 17) return bad("must be 17 characters long");
  } else if (name == "KESTRELON_UPDATE_PUBKEY") {
    if (auto why = check_minisign_pubkey(value)) return bad(*why);
  } else if (name == "KESTRELON_COPYRIGHT") {
    if (value.empty() || !is_utf8(value) ||
        std::any_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
      return bad("must be one non-empty line of UTF-8");
  } else if (name == "KESTRELON_DEV_SERVER_HOST") {
    if (value != "localhost" && value != "127.0.0.1" && value != "[::1]") return bad("must be a loopback host");
  } else {
    return fail("unknown build setting " + name);
  }
  return {};
}

// Replaces each "${NAME}" in every string of the configuration.
Result<void> substitute(Json& value, const std::map<std::string, std::string>& settings) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find("${", from)) != std::string::npos;) {
      const auto close = text.find('}', at);
      if (close == std::string::npos) return fail("unclosed ${ in configuration value: " + text);
      const std::string name = text.substr(at + 2, close - at - 2);
      auto it = settings.find(name);
      if (it == settings.end()) return fail("configuration names an unknown build setting: " + name);
      out.append(text, from, at - from);
      out += it->second;
      from = close + 1;
    }
    out.append(text, from);
    value = out;
  } else if (value.is_structured()) {
    for (auto& item : value)
      if (auto r = substitute(item, settings); !r) return r;
  }
  return {};
}

// --- HTML -------------------------------------------------------------------------------------------------

std::size_t find_ci(std::string_view haystack, std::string_view needle, std::size_t from) {
  if (needle.size() > haystack.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= haystack.size(); ++i) {
    bool hit = true;
    for (std::size_t k = 0; k < needle.size() && hit; ++k)
      hit = lower(std::string_view(&haystack[i + k], 1))[0] == needle[k];
    if (hit) return i;
  }
  return std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// --- Images -----------------------------------------------------------------------------------------------

Result<std::vector<std::uint8_t>> decode_png_rgba(const std::string& bytes, std::uint32_t& width,
                                                  std::uint32_t& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return fail(std::string("icon is not a PNG image: ") + image.message);
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    const std::string message = image.message;
    png_image_free(&image);
    return fail("icon cannot be decoded: " + message);
  }
  width = image.width;
  height = image.height;
  return pixels;
}

// --- Catalogue --------------------------------------------------------------------------------------------

struct Catalogue {
  std::vector<ExportFile> files;
  std::vector<std::string> blobs;           // distinct compressed streams
  std::vector<std::size_t> blob_of_file;    // index into blobs
  std::vector<std::string> global_hashes;   // sorted, distinct
  std::map<std::string, std::vector<std::string>> page_hashes;  // page key → inline script hashes
};

Result<Catalogue> build_catalogue(const fs::path& export_dir) {
  auto files = scan_export(export_dir);
  if (!files) return std::unexpected(files.error());
  Catalogue cat;
  cat.files = std::move(*files);
  const ExportFile* entry = nullptr;
  for (const auto& f : cat.files)
    if (f.key == "/index.html") entry = &f;
  if (!entry) return fail("the export has no entry page /index.html: " + export_dir.string());
  const std::string head = lower(std::string_view(entry->bytes).substr(0, 4096));
  if (entry->bytes.empty() || (head.find("<!doctype html") == std::string::npos && head.find("<html") == std::string::npos))
    return fail("the entry page /index.html is not an HTML page");

  std::map<std::string, std::size_t> blob_index;
  std::set<std::string> global;
  for (const auto& f : cat.files) {
    const std::string lower_key = lower(f.key);
    if (lower_key.ends_with(".html")) {
      if (!is_utf8(f.bytes)) return fail("page " + f.key + " is not UTF-8");
      auto& hashes = cat.page_hashes[f.key];
      for (const auto& script : inline_scripts(f.bytes)) hashes.push_back(sha256_source(script));
    }
    if (f.key.ends_with(".js") || f.key.ends_with(".mjs")) global.insert(sha256_source(f.bytes));
    auto compressed = brotli_compress(f.bytes);
    if (!compressed) return fail(f.key + ": " + compressed.error().message());
    auto [it, inserted] = blob_index.try_emplace(*compressed, cat.blobs.size());
    if (inserted) cat.blobs.push_back(std::move(*compressed));
    cat.blob_of_file.push_back(it->second);
  }
  cat.global_hashes.assign(global.begin(), global.end());
  return cat;
}

std::string hash_kind_list(const std::vector<std::string>& hashes) {
  std::string out;
  for (const auto& h : hashes) out += "    {shell::CspHashKind::Script, " + literal(h) + "},\n";
  return out;
}

std::string displacement_list(const std::vector<std::uint32_t>& d) {
  std::string out;
  for (std::size_t i = 0; i < d.size(); ++i) out += (i % 16 == 0 ? "\n    " : " ") + std::to_string(d[i]) + "u,";
  return out;
}

Result<std::string> emit_assets(const Catalogue& cat, const Options& options) {
  std::vector<std::string> file_keys;
  for (const auto& f : cat.files) file_keys.push_back(f.key);
  auto file_layout = shell::build_perfect_hash(file_keys);
  if (!file_layout) return std::unexpected(file_layout.error());
  std::vector<std::string> page_keys;
  for (const auto& [key, hashes] : cat.page_hashes) page_keys.push_back(key);
  auto page_layout = shell::build_perfect_hash(page_keys);
  if (!page_layout) return std::unexpected(page_layout.error());

  std::string out =
      "// Generated by kestrelon_context_gen from the static export. Do not edit.\n"
      "#include <cstdint>\n#include <span>\n#include <string_view>\n\n#include \"shell/assets.hpp\"\n\n"
      "namespace {\nusing namespace std::string_view_literals;\n\n";
  for (std::size_t b = 0; b < cat.blobs.size(); ++b)
    out += "constexpr std::string_view kBlob" + std::to_string(b) + " =\n    " + long_literal(cat.blobs[b]) +
           "sv;\n\n";

  std::vector<std::size_t> file_at_slot(cat.files.size());
  for (std::size_t i = 0; i < cat.files.size(); ++i) file_at_slot[file_layout->slot_of_key[i]] = i;
  out += "constexpr shell::AssetEntry kFiles[] = {\n";
  for (std::size_t slot = 0; slot < file_at_slot.size(); ++slot) {
    const auto i = file_at_slot[slot];
    out += "    {" + literal(cat.files[i].key) + "sv, kBlob" + std::to_string(cat.blob_of_file[i]) + ", " +
           std::to_string(cat.files[i].bytes.size()) + "u},\n";
  }
  out += "};\n\nconstexpr std::uint32_t kFileDisplacements[] = {" + displacement_list(file_layout->displacements) +
         "\n};\n\n";

  if (!cat.global_hashes.empty())
    out += "constexpr shell::CspHash kGlobalHashes[] = {\n" + hash_kind_list(cat.global_hashes) + "};\n\n";

  std::vector<std::size_t> page_at_slot(page_keys.size());
  for (std::size_t i = 0; i < page_keys.size(); ++i) page_at_slot[page_layout->slot_of_key[i]] = i;
  for (std::size_t i = 0; i < page_keys.size(); ++i) {
    const auto& hashes = cat.page_hashes.at(page_keys[i]);
    if (!hashes.empty())
      out += "constexpr shell::CspHash kPageHashes" + std::to_string(i) + "[] = {\n" + hash_kind_list(hashes) +
             "};\n";
  }
  if (!page_keys.empty()) {
    out += "\nconstexpr shell::PageScriptHashes kPages[] = {\n";
    for (std::size_t slot = 0; slot < page_at_slot.size(); ++slot) {
      const auto i = page_at_slot[slot];
      const bool any = !cat.page_hashes.at(page_keys[i]).empty();
      out += "    {" + literal(page_keys[i]) + "sv, " +
             (any ? "kPageHashes" + std::to_string(i) : std::string("std::span<const shell::CspHash>{}")) + "},\n";
    }
    out += "};\n\nconstexpr std::uint32_t kPageDisplacements[] = {" +
           displacement_list(page_layout->displacements) + "\n};\n";
  }
  out += "\n}  // namespace\n\nnamespace " + options.cpp_namespace + " {\n\nshell::AssetCatalogue " +
         options.assets_function + "() {\n  shell::AssetTables tables;\n";
  out += "  tables.file_index = shell::PerfectHashIndex{" + std::to_string(file_layout->seed) +
         "u, kFileDisplacements, std::size(kFiles)};\n  tables.files = kFiles;\n";
  if (!cat.global_hashes.empty()) out += "  tables.global_hashes = kGlobalHashes;\n";
  if (!page_keys.empty())
    out += "  tables.page_index = shell::PerfectHashIndex{" + std::to_string(page_layout->seed) +
           "u, kPageDisplacements, std::size(kPages)};\n  tables.pages = kPages;\n";
  out += "  return shell::AssetCatalogue(tables);\n}\n\n}  // namespace " + options.cpp_namespace + "\n";
  return out;
}

// --- Context ----------------------------------------------------------------------------------------------

struct Manifest {
  std::string name;
  Json data;
};

std::string plugin_of_manifest(const std::string& manifest) {
  return manifest.starts_with("core:") ? manifest.substr(5) : manifest;
}

std::string permission_id_of_command(std::string command) {
  std::replace(command.begin(), command.end(), '_', '-');
  return command;
}

struct ResolvedGrants {
  std::map<std::string, int> granted;  // key → number of grants
  std::map<std::string, int> refused;
};

Result<void> resolve_permission(const std::map<std::string, Manifest>& manifests, const std::string& reference,
                                ResolvedGrants& out, int depth) {
  if (depth > 16) return fail("permission sets nest too deeply at " + reference);
  const auto colon = reference.rfind(':');
  if (colon == std::string::npos) return fail("permission reference without plug-in: " + reference);
  const std::string manifest_name = reference.substr(0, colon);
  const std::string id = reference.substr(colon + 1);
  auto it = manifests.find(manifest_name);
  if (it == manifests.end()) return fail("permission names an unknown plug-in: " + reference);
  const Json& data = it->second.data;
  auto expand_set = [&](const Json& permissions) -> Result<void> {
    for (const auto& p : permissions) {
      const std::string name = p.get<std::string>();
      const std::string full = name.find(':') == std::string::npos ? manifest_name + ":" + name : name;
      if (auto r = resolve_permission(manifests, full, out, depth + 1); !r) return r;
    }
    return {};
  };
  if (id == "default") {
    if (!data.contains("default") || data["default"].is_null()) return fail("plug-in has no default permission: " + reference);
    return expand_set(data["default"]["permissions"]);
  }
  for (const auto& set : data["sets"])
    if (set["identifier"] == id) return expand_set(set["permissions"]);
  const std::string plugin = plugin_of_manifest(manifest_name);
  for (const auto& command : data["commands"]) {
    const std::string name = command.get<std::string>();
    if (id == "allow-" + permission_id_of_command(name)) {
      ++out.granted["plugin:" + plugin + "|" + name];
      return {};
    }
    if (id == "deny-" + permission_id_of_command(name)) {
      ++out.refused["plugin:" + plugin + "|" + name];
      return {};
    }
  }
  for (const auto& permission : data["permissions"]) {
    if (permission["identifier"] != id) continue;
    for (const auto& c : permission["commands"]["allow"]) ++out.granted["plugin:" + plugin + "|" + c.get<std::string>()];
    for (const auto& c : permission["commands"]["deny"]) ++out.refused["plugin:" + plugin + "|" + c.get<std::string>()];
    return {};
  }
  return fail("unknown permission: " + reference);
}

std::string string_list(const std::vector<std::string>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + literal(items[i]);
  return out + "}";
}

std::vector<std::string> strings_of(const Json& array) {
  std::vector<std::string> out;
  if (array.is_array())
    for (const auto& v : array) out.push_back(v.get<std::string>());
  return out;
}

std::string json_list(const Json& array) {
  std::string out = "{";
  bool first = true;
  if (array.is_array())
    for (const auto& v : array) {
      out += (first ? "" : ", ") + std::string("shell::Json::parse(") + literal(v.dump()) + ")";
      first = false;
    }
  return out + "}";
}

Result<std::string> emit_manifests(const std::map<std::string, Manifest>& manifests) {
  std::string out;
  for (const auto& [name, manifest] : manifests) {
    const Json& d = manifest.data;
    out += "  {\n    shell::PluginManifest m;\n";
    if (d.contains("default") && !d["default"].is_null())
      out += "    m.default_permission = shell::PermissionSet{\"default\", " +
             literal(d["default"]["description"].get<std::string>()) + ", " +
             string_list(strings_of(d["default"]["permissions"])) + "};\n";
    for (const auto& command : d["commands"]) {
      const std::string c = command.get<std::string>();
      const std::string id = permission_id_of_command(c);
      out += "    m.permissions.emplace(" + literal("allow-" + id) + ", shell::Permission{" + literal("allow-" + id) +
             ", " + literal("Enables the " + c + " command without any pre-configured scope.") + ", {" +
             literal(c) + "}, {}, {}, {}});\n";
      out += "    m.permissions.emplace(" + literal("deny-" + id) + ", shell::Permission{" + literal("deny-" + id) +
             ", " + literal("Denies the " + c + " command without any pre-configured scope.") + ", {}, {" +
             literal(c) + "}, {}, {}});\n";
    }
    for (const auto& p : d["permissions"]) {
      const std::string id = p["identifier"].get<std::string>();
      out += "    m.permissions.emplace(" + literal(id) + ", shell::Permission{" + literal(id) + ", " +
             literal(p.value("description", "")) + ", " + string_list(strings_of(p["commands"]["allow"])) + ", " +
             string_list(strings_of(p["commands"]["deny"])) + ", " + json_list(p["scope"]["allow"]) + ", " +
             json_list(p["scope"]["deny"]) + "});\n";
    }
    for (const auto& s : d["sets"]) {
      const std::string id = s["identifier"].get<std::string>();
      out += "    m.permission_sets.emplace(" + literal(id) + ", shell::PermissionSet{" + literal(id) + ", " +
             literal(s.value("description", "")) + ", " + string_list(strings_of(s["permissions"])) + "});\n";
    }
    if (d.contains("global_scope_schema") && !d["global_scope_schema"].is_null())
      out += "    m.global_scope_schema = shell::Json::parse(" + literal(d["global_scope_schema"].dump()) + ");\n";
    out += "    context.plugin_manifests.emplace(" + literal(name) + ", std::move(m));\n  }\n";
  }
  return out;
}

Result<std::map<std::string, Manifest>> read_manifests(const fs::path& dir) {
  std::map<std::string, Manifest> manifests;
  std::vector<fs::path> paths;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == ".json") paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    auto data = read_json(path);
    if (!data) return std::unexpected(data.error());
    if (!data->contains("name") || !(*data)["name"].is_string() || !(*data)["commands"].is_array() ||
        !(*data)["sets"].is_array() || !(*data)["permissions"].is_array())
      return fail(path.string() + " is not a plug-in manifest");
    const std::string name = (*data)["name"].get<std::string>();
    if (!manifests.emplace(name, Manifest{name, std::move(*data)}).second)
      return fail("two manifests for plug-in " + name);
  }
  return manifests;
}

Result<std::string> emit_context(const Options& options, const Json& config,
                                 const std::map<std::string, std::string>& settings,
                                 const std::map<std::string, Manifest>& manifests, const Json& capability,
                                 const std::vector<std::uint8_t>& icon_rgba) {
  std::string out =
      "// Generated by kestrelon_context_gen from desktop/context. Do not edit.\n"
      "#include <utility>\n\n#include \"kestrelon/context.hpp\"\n#include \"shell/error.hpp\"\n\n"
      "namespace {\n\n"
      "template <class T>\nT must(shell::Result<T> result) {\n"
      "  if (!result) shell::fatal(result.error().message());\n  return std::move(*result);\n}\n\n"
      "shell::CommandGrant local_grant(std::initializer_list<std::string_view> windows,\n"
      "                                std::initializer_list<std::string_view> webviews) {\n"
      "  shell::CommandGrant grant;\n  grant.origin = shell::OriginKind::Local;\n"
      "  for (auto w : windows) grant.window_labels.push_back(must(shell::GlobPattern::compile(w)));\n"
      "  for (auto w : webviews) grant.webview_labels.push_back(must(shell::GlobPattern::compile(w)));\n"
      "  return grant;\n}\n\n";
  out += "constexpr char kIconRgba[] =\n    " +
         long_literal(std::string_view(reinterpret_cast<const char*>(icon_rgba.data()), icon_rgba.size())) + ";\n\n";
  out += "}  // namespace\n\nnamespace " + options.cpp_namespace + " {\n\nnamespace build {\n";
  out += "const std::string_view PRODUCTION_IDENTIFIER = " + literal(settings.at("KESTRELON_PRODUCTION_IDENTIFIER")) + ";\n";
  out += "const std::string_view DEVELOPMENT_IDENTIFIER = " + literal(settings.at("KESTRELON_DEVELOPMENT_IDENTIFIER")) + ";\n";
  out += "}  // namespace build\n\n";
  out += "shell::AppContext run_inner(shell::AssetCatalogue assets) {\n  shell::AppContext context;\n"
         "  auto& config = context.config;\n";

  // 1. Identity.
  out += "  config.product_name = " + literal(config["productName"].get<std::string>()) + ";\n";
  if (config["version"].is_string()) out += "  config.version = " + literal(config["version"].get<std::string>()) + ";\n";
  out += "  config.identifier = " + literal(config["identifier"].get<std::string>()) + ";\n";

  // 2. Policy, directives in alphabetical order.
  const Json& security = config["app"]["security"];
  std::vector<std::string> names;
  for (auto it = security["csp"].begin(); it != security["csp"].end(); ++it) names.push_back(it.key());
  std::sort(names.begin(), names.end());
  out += "  config.security.csp = shell::ContentSecurityPolicy({\n";
  std::vector<shell::CspDirective> directives;
  for (const auto& name : names) {
    const auto sources = strings_of(security["csp"][name]);
    for (const auto& s : sources)
      if (s.empty() || s.find_first_of(";,\n\r") != std::string::npos)
        return fail("invalid source in directive " + name + ": \"" + s + "\"");
    out += "      shell::CspDirective{" + literal(name) + ", " + string_list(sources) + "},\n";
    directives.push_back(shell::CspDirective{name, sources});
  }
  out += "  });\n";
  // The header text must read back as the same directives.
  const shell::ContentSecurityPolicy policy(directives);
  auto reparsed = shell::ContentSecurityPolicy::parse(policy.to_header());
  if (!reparsed || reparsed->directives().size() != directives.size())
    return fail("the content-security policy does not survive its own header text");
  if (!security["devCsp"].is_null()) return fail("a development policy is not supported");
  out += "  config.security.csp_modification_exempt = " + string_list(strings_of(security["cspModificationExempt"])) + ";\n";
  out += "  config.security.freeze_prototype = " + std::string(security["freezePrototype"].get<bool>() ? "true" : "false") + ";\n";
  if (security["assetProtocol"]["enable"].get<bool>()) return fail("the protocol for local files must stay off");
  out += "  config.security.asset_protocol_enabled = false;\n";
  out += "  config.security.asset_protocol_scope = " + string_list(strings_of(security["assetProtocol"]["scope"])) + ";\n";
  out += "  config.security.capabilities = " + string_list(strings_of(security["capabilities"])) + ";\n";
  out += "  config.app.tray_icon = " + std::string(config["app"]["trayIcon"].is_null() ? "false" : "true") + ";\n";
  out += "  config.app.macos_private_api = " + std::string(config["app"]["macOSPrivateApi"].get<bool>() ? "true" : "false") + ";\n";
  out += "  config.app.with_global_script_api = " + std::string(config["app"]["withGlobalScriptApi"].get<bool>() ? "true" : "false") + ";\n";
  for (const auto& w : config["app"]["windows"])
    out += "  config.app.windows.push_back(shell::WindowConfig{" + literal(w["label"].get<std::string>()) + ", " +
           literal(w["url"].get<std::string>()) + "});\n";

  // 3. Development server, web application directory, icons, bundle.
  const std::string dev_url = config["build"]["devUrl"].get<std::string>();
  if (!shell::parse_url(dev_url)) return fail("the development server address is not a URL: " + dev_url);
  out += "  config.build.dev_url = must(shell::parse_url(" + literal(dev_url) + "));\n";
  out += "  config.build.frontend_dist = " + literal(config["build"]["frontendDist"].get<std::string>()) + ";\n";
  for (const char* key : {"beforeDevCommand", "beforeBuildCommand", "beforeBundleCommand"})
    if (!config["build"][key].is_null()) return fail(std::string("build commands are not supported: ") + key);
  out += "  config.bundle.icons = " + string_list(strings_of(config["bundle"]["icon"])) + ";\n";
  out += "  config.bundle.copyright = " + literal(config["bundle"]["copyright"].get<std::string>()) + ";\n";

  // 4. Plug-in configuration.
  for (auto it = config["plugins"].begin(); it != config["plugins"].end(); ++it)
    out += "  config.plugins.emplace(" + literal(it.key()) + ", shell::Json::parse(" + literal(it.value().dump()) + "));\n";

  // 5. Catalogue.
  out += "  context.assets = std::move(assets);\n";

  // 6. Package metadata.
  const Json& package = config["package"];
  if (!shell::SemVer::parse(package["version"].get<std::string>()))
    return fail("the package version is not a semantic version");
  out += "  context.package_info.name = " + literal(package["name"].get<std::string>()) + ";\n";
  out += "  context.package_info.version = must(shell::SemVer::parse(" + literal(package["version"].get<std::string>()) + "));\n";
  out += "  context.package_info.authors = " + literal(package["authors"].get<std::string>()) + ";\n";
  out += "  context.package_info.description = " + literal(package["description"].get<std::string>()) + ";\n";
  out += "  context.package_info.package_name = " + literal(package["packageName"].get<std::string>()) + ";\n";

  // 7. Permission tables.
  auto manifest_code = emit_manifests(manifests);
  if (!manifest_code) return manifest_code;
  out += *manifest_code;
  ResolvedGrants resolved;
  for (const auto& p : capability["permissions"])
    if (auto r = resolve_permission(manifests, p.get<std::string>(), resolved, 0); !r) return std::unexpected(r.error());
  if (!capability.value("local", false)) return fail("only grants for the application's own pages are supported");
  const auto windows = strings_of(capability["windows"]);
  const auto webviews = strings_of(capability.value("webviews", Json::array()));
  for (const auto& w : windows)
    if (!shell::GlobPattern::compile(w)) return fail("invalid window pattern: " + w);
  std::string grant_args = "{";
  for (std::size_t i = 0; i < windows.size(); ++i) grant_args += (i ? ", " : "") + literal(windows[i]);
  grant_args += "}, {";
  for (std::size_t i = 0; i < webviews.size(); ++i) grant_args += (i ? ", " : "") + literal(webviews[i]);
  grant_args += "}";
  auto emit_table = [&](const char* table, const std::map<std::string, int>& keys) {
    for (const auto& [key, count] : keys) {
      out += "  context.grants." + std::string(table) + ".emplace(" + literal(key) + ", std::vector<shell::CommandGrant>{";
      for (int i = 0; i < count; ++i) out += (i ? ", " : "") + std::string("local_grant(") + grant_args + ")";
      out += "});\n";
    }
  };
  emit_table("granted_commands", resolved.granted);
  emit_table("refused_commands", resolved.refused);
  if (capability.contains("scopes")) {
    for (auto it = capability["scopes"].begin(); it != capability["scopes"].end(); ++it)
      out += "  context.grants.global_scopes.emplace(" + literal(it.key()) + ", shell::ScopeGrant{" +
             json_list(it.value()["allow"]) + ", " + json_list(it.value().value("deny", Json::array())) + "});\n";
  }

  // 8. Window icon.
  out += "  context.default_window_icon.width = 32;\n  context.default_window_icon.height = 32;\n";
  out += "  context.default_window_icon.rgba.assign(kIconRgba, kIconRgba + " + std::to_string(icon_rgba.size()) + ");\n";
  out += "  context.ipc_link = shell::IpcLink::Direct;\n";
  out += "  return context;\n}\n\n}  // namespace " + options.cpp_namespace + "\n";
  return out;
}

}  // namespace

bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = b0 < 0x80 ? 1 : (b0 & 0xe0) == 0xc0 ? 2 : (b0 & 0xf0) == 0xe0 ? 3 : (b0 & 0xf8) == 0xf0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3f);
    }
    static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

std::string sha256_source(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> scripts;
  std::size_t pos = 0;
  while (pos < html.size()) {
    const auto comment = html.find("<!--", pos);
    const auto tag = find_ci(html, "<script", pos);
    if (tag == std::string_view::npos) break;
    if (comment != std::string_view::npos && comment < tag) {
      const auto end = html.find("-->", comment + 4);
      if (end == std::string_view::npos) break;
      pos = end + 3;
      continue;
    }
    std::size_t p = tag + 7;
    if (p < html.size() && !is_space(html[p]) && html[p] != '>' && html[p] != '/') {
      pos = p;  // e.g. "<scripts>": not a script element
      continue;
    }
    // Attributes up to the closing ">", quotes respected.
    bool has_src = false;
    while (p < html.size() && html[p] != '>') {
      if (is_space(html[p]) || html[p] == '/') {
        ++p;
        continue;
      }
      const std::size_t name_start = p;
      while (p < html.size() && !is_space(html[p]) && html[p] != '=' && html[p] != '>' && html[p] != '/') ++p;
      const std::string name = lower(html.substr(name_start, p - name_start));
      if (name == "src") has_src = true;
      while (p < html.size() && is_space(html[p])) ++p;
      if (p < html.size() && html[p] == '=') {
        ++p;
        while (p < html.size() && is_space(html[p])) ++p;
        if (p < html.size() && (html[p] == '"' || html[p] == '\'')) {
          const char quote = html[p];
          const auto close = html.find(quote, p + 1);
          p = close == std::string_view::npos ? html.size() : close + 1;
        } else {
          while (p < html.size() && !is_space(html[p]) && html[p] != '>') ++p;
        }
      }
    }
    if (p >= html.size()) break;
    const std::size_t body = p + 1;
    const auto end = find_ci(html, "</script", body);
    const std::size_t body_end = end == std::string_view::npos ? html.size() : end;
    if (!has_src) scripts.emplace_back(html.substr(body, body_end - body));
    pos = body_end;
  }
  return scripts;
}

Result<std::vector<ExportFile>> scan_export(const fs::path& root) {
  std::error_code ec;
  const auto root_status = fs::symlink_status(root, ec);
  if (ec || !fs::is_directory(root_status)) return fail("the export directory does not exist: " + root.string());
  std::vector<ExportFile> files;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto status = it->symlink_status();
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (fs::is_symlink(status)) return fail("the export holds a symbolic link, which is not taken: /" + rel);
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) return fail("the export holds a file that is not a regular file: /" + rel);
    auto bytes = read_file(it->path());
    if (!bytes) return std::unexpected(bytes.error());
    files.push_back(ExportFile{"/" + rel, std::move(*bytes)});
  }
  if (ec) return fail("cannot read the export directory: " + ec.message());
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return files;
}

Result<std::map<std::string, std::string>> read_settings(const fs::path& file) {
  auto text = read_file(file);
  if (!text) return std::unexpected(text.error());
  std::map<std::string, std::string> settings;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) return fail("malformed settings line: " + line);
    if (!settings.emplace(line.substr(0, eq), line.substr(eq + 1)).second)
      return fail("build setting " + line.substr(0, eq) + " is given twice");
  }
  for (const auto& [name, value] : settings)
    if (auto r = check_setting(name, value); !r) return std::unexpected(r.error());
  for (const auto& required : kIdentifierSettings)
    if (!settings.contains(required)) return fail("missing build setting " + required);
  for (const auto& required : kHostSettings)
    if (!settings.contains(required)) return fail("missing build setting " + required);
  for (const char* required : {"KESTRELON_UPDATE_PUBKEY", "KESTRELON_COPYRIGHT", "KESTRELON_DEV_SERVER_HOST"})
    if (!settings.contains(required)) return fail(std::string("missing build setting ") + required);
  if (settings["KESTRELON_PRODUCTION_IDENTIFIER"] == settings["KESTRELON_DEVELOPMENT_IDENTIFIER"])
    return fail("the build settings KESTRELON_PRODUCTION_IDENTIFIER and KESTRELON_DEVELOPMENT_IDENTIFIER must differ");
  return settings;
}

Result<void> generate(const Options& options) {
  if (sodium_init() < 0) return fail("libsodium cannot start");
  auto catalogue = build_catalogue(options.export_dir);
  if (!catalogue) return std::unexpected(catalogue.error());
  auto assets_code = emit_assets(*catalogue, options);
  if (!assets_code) return std::unexpected(assets_code.error());

  if (options.out_context) {
    if (!options.settings_file || !options.config_file || !options.capabilities_dir || !options.manifests_dir ||
        !options.icons_dir)
      return fail("the context needs --settings, --config, --capabilities, --manifests and --icons");
    auto settings = read_settings(*options.settings_file);
    if (!settings) return std::unexpected(settings.error());
    auto config = read_json(*options.config_file);
    if (!config) return std::unexpected(config.error());
    if (auto r = substitute(*config, *settings); !r) return std::unexpected(r.error());
    auto manifests = read_manifests(*options.manifests_dir);
    if (!manifests) return std::unexpected(manifests.error());
    auto capability = read_json(*options.capabilities_dir / "main.json");
    if (!capability) return std::unexpected(capability.error());

    // The bundle icons that exist must be readable; the 32x32 one becomes the default window icon.
    auto icon = read_file(*options.icons_dir / "32x32.png");
    if (!icon) return fail("the product icon 32x32.png is missing");
    std::uint32_t width = 0, height = 0;
    auto rgba = decode_png_rgba(*icon, width, height);
    if (!rgba) return std::unexpected(rgba.error());
    if (width != 32 || height != 32 || rgba->size() != 4096) return fail("the product icon 32x32.png is not 32 by 32 pixels");

    try {
      auto context_code = emit_context(options, *config, *settings, *manifests, *capability, *rgba);
      if (!context_code) return std::unexpected(context_code.error());
      if (auto r = write_file(*options.out_context, *context_code); !r) return r;
    } catch (const Json::exception& e) {
      return fail(std::string("the configuration does not have the expected form: ") + e.what());
    }
  }
  return write_file(options.out_assets, *assets_code);
}

}  // namespace kestrelon_gen
