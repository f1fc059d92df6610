// The generated context and catalogues, checked against expectations derived independently from the sources.
#include <png.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <set>
#include <sstream>

#include "kestrelon/context.hpp"
#include "shell/acl.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"

namespace kestrelon_fixture {
// Declared here so the tests can reach the catalogue built for the fixture export; every
// FixtureCatalogue test compares it against the files read straight from KESTRELON_FIXTURE_DIR.
shell::AssetCatalogue fixture_assets();
}

// Every allocation of this test program is counted, so a test can show that a lookup makes none.
namespace {
// Relaxed ordering is enough because only the difference between two loads on the same thread is
// used, not any ordering with other memory.
std::atomic<long> g_allocations{0};
}
// Replaces the global operator new, so every scalar allocation in the program is counted; the
// default array forms call this operator new and are counted too. A request for zero bytes asks
// malloc for one, so each call still returns a distinct non-null pointer, and failure throws
// std::bad_alloc as the standard requires of this operator.
[[gnu::noinline]] void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the counted operator new comes from malloc, so both the plain and the sized delete
// hand it back with free; the size argument is not needed.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {
namespace fs = std::filesystem;

// Reads the whole file as raw bytes; a file that fails to open yields an empty string rather than
// throwing.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the missing parent directories first, so a test can write a nested path such as
// export/index.html in one call.
void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Builds a CSP hash source: the standard base64 of the SHA-256 digest, with padding, wrapped as
// 'sha256-…'. A 32-byte digest gives 44 base64 characters, so each source is 8 + 44 + 1 = 53
// characters, the length checked in ScriptHashesAreTheDigestsOfTheScripts.
std::string sha256_source(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// Every file of an export directory, keyed as the catalogue keys them.
std::map<std::string, std::string> files_of(const fs::path& root) {
  std::map<std::string, std::string> files;
  // Only regular files are kept. The key is "/" plus the path relative to the root with forward
  // slashes, so root/copy/data.txt becomes "/copy/data.txt".
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files[std::string("/").append(fs::relative(e.path(), root).generic_string())] = read(e.path());
  return files;
}

// Keeps the hashes in the catalogue's order, so the comparisons below check order as well as
// content.
std::vector<std::string> texts(std::span<const shell::CspHash> hashes) {
  std::vector<std::string> out;
  for (const auto& h : hashes) out.emplace_back(h.text);
  return out;
}

const fs::path kFixture = KESTRELON_FIXTURE_DIR;

// The inline scripts of the fixture pages, copied by hand from the pages.
const std::vector<std::string> kIndexInlineScripts = {"window.first = 1;", "window.second = \"\xc3\xbc\";", "{\"a\": 1}",
                                                      "\nwindow.third = 3;\n"};
// Serves for both /404.html and /_not-found.html, which the tests expect to have the same content.
const std::vector<std::string> kNotFoundInlineScripts = {"window.notFound = true;"};

// Each test gets its own catalogue and its own map of the fixture's files, keyed as files_of keys
// them.
class FixtureCatalogue : public ::testing::Test {
 protected:
  // sodium_init returns 0 on first success, 1 if libsodium is already initialised and -1 on
  // failure, so >= 0 accepts both successful cases before any hashing.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
  shell::AssetCatalogue cat = kestrelon_fixture::fixture_assets();
  std::map<std::string, std::string> files = files_of(kFixture);
};

// Each near miss (upper-cased, one byte longer or shorter, leading slash dropped, trailing slash
// added, slash doubled, NUL appended) must miss, unless it happens to name another real file,
// which the check at 536 skips.
TEST_F(FixtureCatalogue, EveryFileDecompressesToItsBytesAndNearMissesAreAbsent) {
  EXPECT_EQ(cat.entries().size(), files.size());
  for (const auto& [path, bytes] : files) {
    SCOPED_TRACE(path);
    EXPECT_EQ(cat.get(path), bytes_of(bytes));
    std::string upper = path;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
    for (const std::string& miss : {upper, path + "x", path.substr(0, path.size() - 1), path.substr(1), path + "/",
                                    "/" + path, path + std::string(1, '\0')}) {
      if (!files.contains(miss)) {
        EXPECT_EQ(cat.find(miss), nullptr) << miss;
      }
    }
  }
}

// Compares the addresses of the stored compressed bytes, so sharing means one buffer, not merely
// equal content; the last check shows that different files do not all point at one buffer.
TEST_F(FixtureCatalogue, IdenticalFilesShareOneStoredCopy) {
  const auto same = [&](const char* a, const char* b) {
    return cat.find(a)->compressed.data() == cat.find(b)->compressed.data();
  };
  EXPECT_TRUE(same("/404.html", "/_not-found.html"));
  EXPECT_TRUE(same("/data.txt", "/copy/data.txt"));
  EXPECT_TRUE(same("/module.wasm", "/copy/module.wasm"));
  EXPECT_FALSE(same("/data.txt", "/app.js"));
}

// The expected global hashes come from a std::set, so the catalogue must list them sorted and
// without duplicates; each page's inline hashes must follow the page's script order instead.
TEST_F(FixtureCatalogue, ScriptHashesAreTheDigestsOfTheScripts) {
  std::set<std::string> global;
  for (const auto& [path, bytes] : files)
    if (path.ends_with(".js") || path.ends_with(".mjs")) global.insert(sha256_source(bytes));
  EXPECT_EQ(texts(cat.global_script_hashes()), std::vector<std::string>(global.begin(), global.end()));

  std::vector<std::string> index;
  for (const auto& s : kIndexInlineScripts) index.push_back(sha256_source(s));
  std::vector<std::string> not_found;
  for (const auto& s : kNotFoundInlineScripts) not_found.push_back(sha256_source(s));
  EXPECT_EQ(texts(cat.page_script_hashes("/index.html")), index);
  EXPECT_EQ(texts(cat.page_script_hashes("/404.html")), not_found);
  EXPECT_EQ(texts(cat.page_script_hashes("/_not-found.html")), not_found);
  // A page without inline scripts, and any non-page file, has no page hashes.
  EXPECT_TRUE(cat.page_script_hashes("/about.html").empty());
  EXPECT_TRUE(cat.page_script_hashes("/app.js").empty());

  // For a page, script_hashes holds the global hashes followed by the page's own at the end; for a
  // non-page such as /style.css, it holds only the global ones.
  auto all = texts(cat.script_hashes("/index.html"));
  EXPECT_EQ(all.size(), global.size() + index.size());
  EXPECT_TRUE(std::equal(index.begin(), index.end(), all.end() - index.size()));
  EXPECT_EQ(cat.script_hashes("/style.css").size(), global.size());
  for (const auto& h : all) EXPECT_EQ(h.size(), 53u) << h;
}

// The probes are built before the count is taken, so their own allocations are not counted. Each
// real path should be found and each "~" variant should miss, giving exactly 100 * files.size()
// hits.
TEST_F(FixtureCatalogue, LookupAllocatesNothing) {
  std::vector<std::string> probes;
  for (const auto& [path, bytes] : files) probes.push_back(path), probes.push_back(path + "~");
  const long before = g_allocations.load();
  std::size_t found = 0;
  for (int round = 0; round < 100; ++round)
    for (const auto& p : probes) found += cat.find(p) != nullptr;
  EXPECT_EQ(g_allocations.load(), before);
  EXPECT_EQ(found, 100 * files.size());
}

// One request and what serving it must give. page_hashes is the number of inline-script hashes
// expected on top of the global ones in script-src.
struct Request {
  const char* request;
  const char* path;
  const char* mime;
  int page_hashes;  // -1: no policy header
};

// The table shows how requests resolve. An empty request or "/" serves /index.html, percent
// escapes are decoded, and "/about" or "/nested" find the .html or index.html file. Traversal,
// malformed escapes, invalid bytes, NUL and wrong case all fall back to /index.html with its
// policy, while keeping the MIME type of the extension that was asked for, as "/App.js" shows.
// Files whose extension is not known, and files with no extension, are served as text/html without
// a policy.
TEST_F(FixtureCatalogue, RequestTable) {
  const shell::ContentSecurityPolicy csp(std::vector<shell::CspDirective>{
      {"default-src", {"'self'"}}, {"script-src", {"'self'", "'wasm-unsafe-eval'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}}});
  const std::vector<std::string> exempt = {"style-src"};
  const shell::PagePolicy policy{&csp, exempt};
  // The global hashes are counted here so each page row needs to state only its own inline count.
  const int global = static_cast<int>(cat.global_script_hashes().size());
  const Request table[] = {
      {"/", "/index.html", "text/html", 4},
      {"", "/index.html", "text/html", 4},
      {"/index.html", "/index.html", "text/html", 4},
      {"/%69ndex.html", "/index.html", "text/html", 4},
      {"/settings", "/index.html", "text/html", 4},
      {"/404.html", "/404.html", "text/html", 1},
      {"/_not-found", "/_not-found.html", "text/html", 1},
      {"/_not-found/", "/_not-found.html", "text/html", 1},
      {"/about", "/about.html", "text/html", 0},
      {"/nested/", "/nested/index.html", "text/html", 0},
      {"/nested", "/nested/index.html", "text/html", 0},
      {"/app.js", "/app.js", "text/javascript", -1},
      {"/%61pp.js", "/app.js", "text/javascript", -1},
      {"/lib/mod.mjs", "/lib/mod.mjs", "text/javascript", -1},
      {"/style.css", "/style.css", "text/css", -1},
      {"/data.txt", "/data.txt", "text/plain", -1},
      {"/copy/data.txt", "/copy/data.txt", "text/plain", -1},
      {"/data.json", "/data.json", "application/json", -1},
      {"/module.wasm", "/module.wasm", "application/wasm", -1},
      {"/copy/module.wasm", "/copy/module.wasm", "application/wasm", -1},
      {"/image.png", "/image.png", "image/png", -1},
      {"/image.png/", "/image.png", "image/png", -1},
      {"/worker.ts", "/worker.ts", "text/html", -1},
      {"/noext", "/noext", "text/html", -1},
      {"/%C3%BCn%C3%AFcode%20name.txt", "/\xc3\xbcn\xc3\xaf" "code name.txt", "text/plain", -1},
      {"/../index.html", "/index.html", "text/html", 4},
      {"/..%2f..%2fetc%2fpasswd", "/index.html", "text/html", 4},
      {"/%2e%2e/%2e%2e/etc/passwd", "/index.html", "text/html", 4},
      {"/static/../app.js", "/index.html", "text/javascript", 4},
      {"/bad%zz%", "/index.html", "text/html", 4},
      {"/%ff%fe.js", "/index.html", "text/javascript", 4},
      {"/nul%00.js", "/index.html", "text/javascript", 4},
      {"/App.js", "/index.html", "text/javascript", 4},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.request);
    auto r = shell::serve_asset(cat, policy, row.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->path, row.path);
    EXPECT_EQ(r->mime_type, row.mime);
    // A response for a non-page file has no policy header, and its body is the file's bytes,
    // unchanged.
    if (row.page_hashes < 0) {
      EXPECT_FALSE(r->content_security_policy);
      EXPECT_EQ(r->body, bytes_of(files.at(row.path)));
      continue;
    }
    ASSERT_TRUE(r->content_security_policy);
    auto parsed = shell::ContentSecurityPolicy::parse(*r->content_security_policy);
    ASSERT_TRUE(parsed);
    // script-src keeps the configured sources first, in order, with the hashes and nonces added
    // after them. style-src is in the exempt list, so it must come back exactly as configured.
    const auto& script = parsed->find("script-src")->sources;
    const auto count = [&](std::string_view prefix) {
      return std::count_if(script.begin(), script.end(), [&](const auto& s) { return s.starts_with(prefix); });
    };
    EXPECT_EQ(count("'sha256-"), global + row.page_hashes);
    EXPECT_EQ(script[0], "'self'");
    EXPECT_EQ(script[1], "'wasm-unsafe-eval'");
    EXPECT_EQ(parsed->find("style-src")->sources, (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
    // Every placeholder of the page became the number of one nonce source.
    const std::string body(r->body.begin(), r->body.end());
    const std::string source = files.at(row.path);
    // Counts the placeholders in the source file, to compare with the nonce sources the response
    // added.
    std::size_t placeholders = 0;
    for (auto at = source.find(shell::CSP_NONCE_PLACEHOLDER); at != std::string::npos;
         at = source.find(shell::CSP_NONCE_PLACEHOLDER, at + 1))
      ++placeholders;
    EXPECT_EQ(count("'nonce-"), static_cast<long>(placeholders));
    // No placeholder may survive in the served body.
    EXPECT_EQ(body.find(shell::CSP_NONCE_PLACEHOLDER), std::string::npos);
    for (const auto& s : script) {
      if (s.starts_with("'nonce-")) {
        // Strips the 7-character "'nonce-" prefix and the closing quote, then looks for the value
        // in double quotes in the body. For "'nonce-abc'" (11 characters), append(s, 7, 3) gives
        // "abc", so the body must contain "\"abc\"".
        const std::string quoted = std::string("\"").append(s, 7, s.size() - 8).append("\"");
        EXPECT_NE(body.find(quoted), std::string::npos);
      }
    }
  }
}

// Two responses for the same page must differ in both the header and the body, so the nonces are
// drawn afresh for each response.
TEST_F(FixtureCatalogue, EachResponseGetsFreshNonces) {
  const shell::ContentSecurityPolicy csp(std::vector<shell::CspDirective>{{"script-src", {"'self'"}}});
  const shell::PagePolicy policy{&csp, {}};
  auto a = shell::serve_asset(cat, policy, "/");
  auto b = shell::serve_asset(cat, policy, "/");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->content_security_policy, b->content_security_policy);
  EXPECT_NE(a->body, b->body);
}

// --- The generator on bad input ---------------------------------------------------------------------------

class Generator : public ::testing::Test {
 protected:
  // The process id and the test name keep the directories of concurrent runs and of different
  // tests apart; SetUp clears anything an earlier run left behind.
  fs::path dir = fs::temp_directory_path() / ("kestrelon_gen_" + std::to_string(::getpid()) + "_" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override { fs::remove_all(dir); fs::create_directories(dir / "export"); }
  void TearDown() override { fs::remove_all(dir); }

  // Runs the generator; returns its exit status and leaves its standard error in `errors`.
  int run(const std::string& extra = "", const fs::path& out = "assets.cpp") {
    // Every path is single-quoted for the shell, and standard error goes to a file so the tests
    // can search it. A generator ended by a signal returns -1, which no exit status can be.
    const std::string command = std::string("'") + KESTRELON_CONTEXT_GEN + "' --export '" + (dir / "export").string() +
                                "' --namespace ns --assets-function assets --out-assets '" + (dir / out).string() +
                                "' " + extra + " 2> '" + (dir / "stderr.txt").string() + "'";
    const int status = std::system(command.c_str());
    errors = read(dir / "stderr.txt");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string errors;
};

// The same export is generated into two outputs, and the bytes must match; the emptiness check
// stops two empty files from passing.
TEST_F(Generator, SameInputGivesTheSameOutput) {
  fs::copy(kFixture, dir / "export", fs::copy_options::recursive);
  ASSERT_EQ(run("", "one.cpp"), 0) << errors;
  ASSERT_EQ(run("", "two.cpp"), 0) << errors;
  EXPECT_EQ(read(dir / "one.cpp"), read(dir / "two.cpp"));
  EXPECT_FALSE(read(dir / "one.cpp").empty());
}

// A link to a file outside the export and a link to a directory that holds the export must each
// fail, and the error must name a symbolic link.
TEST_F(Generator, RejectsSymbolicLinks) {
  write(dir / "export/index.html", "<!doctype html><p>x</p>");
  write(dir / "secret.txt", "outside the export");
  fs::create_symlink(dir / "secret.txt", dir / "export/link.txt");
  EXPECT_NE(run(), 0);
  EXPECT_NE(errors.find("symbolic link"), std::string::npos) << errors;

  fs::remove(dir / "export/link.txt");
  fs::create_directory_symlink(dir, dir / "export/linked-dir");
  EXPECT_NE(run(), 0);
  EXPECT_NE(errors.find("symbolic link"), std::string::npos) << errors;
}

// The UTF-8 rule applies only to .html pages; a binary file holding NUL and invalid bytes is
// accepted.
TEST_F(Generator, RejectsPagesThatAreNotUtf8) {
  write(dir / "export/index.html", "<!doctype html><p>x</p>");
  write(dir / "export/other.html", "<!doctype html><p>\xff\xfe</p>");
  EXPECT_NE(run(), 0);
  EXPECT_NE(errors.find("page /other.html is not UTF-8"), std::string::npos) << errors;
  // Non-page files may hold any bytes.
  fs::remove(dir / "export/other.html");
  write(dir / "export/blob.bin", "\xff\xfe\x00");
  EXPECT_EQ(run(), 0) << errors;
}

// A missing, empty or non-HTML entry page, or one ending inside a UTF-8 sequence (a lone \xc3),
// fails the build. An upper-case doctype is accepted.
TEST_F(Generator, MissingOrCorruptEntryPageFailsTheBuild) {
  write(dir / "export/about.html", "<!doctype html><p>x</p>");
  EXPECT_NE(run(), 0);
  EXPECT_NE(errors.find("no entry page /index.html"), std::string::npos) << errors;
  write(dir / "export/index.html", "");
  EXPECT_NE(run(), 0);
  write(dir / "export/index.html", "\x89PNG\r\n\x1a\n not a page");
  EXPECT_NE(run(), 0);
  write(dir / "export/index.html", "<!doctype html><p>\xc3</p>");
  EXPECT_NE(run(), 0);
  write(dir / "export/index.html", "<!DOCTYPE html><p>fine</p>");
  EXPECT_EQ(run(), 0) << errors;
}

TEST_F(Generator, BadBuildSettingsFailTheBuild) {
  write(dir / "export/index.html", "<!doctype html><p>x</p>");
  const fs::path source = KESTRELON_CONTEXT_SOURCE_DIR;
  const std::string context_args = "--config '" + (source / "config.json").string() + "' --capabilities '" +
                                   (source / "capabilities").string() + "' --manifests '" +
                                   (source / "manifests").string() + "' --icons '" + KESTRELON_ICON_DIR +
                                   "' --out-context '" + (dir / "context.cpp").string() + "' --settings '" +
                                   (dir / "settings.txt").string() + "'";
  // The full set of settings the generator accepts; each case below changes only one of them.
  const std::map<std::string, std::string> good = {
      {"KESTRELON_PRODUCTION_IDENTIFIER", "com.kestrelon.app"},
      {"KESTRELON_DEVELOPMENT_IDENTIFIER", "com.kestrelon.dev"},
      {"KESTRELON_BUNDLE_IDENTIFIER", "com.kestrelon.app"},
      {"KESTRELON_UPDATE_HOST", "feed.kestrelon.invalid"},
      {"KESTRELON_UPDATE_PUBKEY",
       "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjAwN0NCMEFDRTIzOUQxOQpSV1FablNQT0Nzc0hzQTZickVlQ0Nr"
       "clM0Z0c4dEN1TmFWMGZJa240V1dwZ0grVXFuS0hDUDUyNQo="},
      {"KESTRELON_COPYRIGHT", "(c) test"},
      {"KESTRELON_DEV_SERVER_HOST", "localhost"},
      {"KESTRELON_CSP_MAPKIT_DOMAIN", "maps.test.invalid"},
      {"KESTRELON_CSP_MAPKIT_SCRIPT_HOST", "cdn.maps.test.invalid"},
      {"KESTRELON_CSP_WEB_HOST", "app.test.invalid"},
      {"KESTRELON_CSP_API_HOST", "api.test.invalid"},
      {"KESTRELON_CSP_API_WS_HOST", "ws.test.invalid"},
      {"KESTRELON_CSP_SIGNIN_HOST", "auth.test.invalid"},
      {"KESTRELON_CSP_AVATAR_STORAGE_HOST", "avatars.test.invalid"},
      {"KESTRELON_CSP_FEEDBACK_STORAGE_HOST", "feedback.test.invalid"},
      {"KESTRELON_CSP_FONT_HOST", "fonts.test.invalid"},
      {"KESTRELON_CSP_ERROR_INGEST_DOMAIN", "ingest.test.invalid"},
  };
  // Writes every setting as a KEY=value line, swapping in the value for `name`. An empty name
  // matches no key, so with("", "") writes the good set unchanged.
  const auto with = [&](const std::string& name, const std::string& value) {
    std::string text;
    for (auto [k, v] : good) text += k + "=" + (k == name ? value : v) + "\n";
    write(dir / "settings.txt", text);
    return run(context_args);
  };
  ASSERT_EQ(with("", ""), 0) << errors;
  // The update host appears in the generated context as an https URL ending in /latest.json.
  EXPECT_NE(read(dir / "context.cpp").find("https://feed.kestrelon.invalid/latest.json"), std::string::npos);
  const std::pair<std::string, std::string> bad[] = {
      {"KESTRELON_UPDATE_HOST", "feed.kestrelon.invalid/evil"},
      {"KESTRELON_UPDATE_HOST", "Feed.Kestrelon.invalid"},
      {"KESTRELON_UPDATE_HOST", "*.kestrelon.invalid"},
      {"KESTRELON_UPDATE_HOST", "feed.kestrelon.invalid; script-src *"},
      {"KESTRELON_CSP_API_HOST", ""},
      {"KESTRELON_CSP_FONT_HOST", "fonts..invalid"},
      {"KESTRELON_PRODUCTION_IDENTIFIER", "com.kestrelon.ap"},
      {"KESTRELON_PRODUCTION_IDENTIFIER", "com kestrelon app"},
      {"KESTRELON_BUNDLE_IDENTIFIER", "kestrelon"},
      {"KESTRELON_DEVELOPMENT_IDENTIFIER", "com.kestrelon.app"},
      {"KESTRELON_UPDATE_PUBKEY", "not a key"},
      {"KESTRELON_UPDATE_PUBKEY", std::string(152, 'A')},
      {"KESTRELON_DEV_SERVER_HOST", "dev.example.invalid"},
      {"KESTRELON_COPYRIGHT", ""},
  };
  // A value cannot smuggle in a second line that sets another setting.
  EXPECT_NE(with("KESTRELON_COPYRIGHT", "x\nKESTRELON_UPDATE_HOST=evil.test"), 0);
  EXPECT_NE(errors.find("build setting"), std::string::npos) << errors;
  // Each bad value must make the generator fail with an error that names a build setting.
  for (const auto& [name, value] : bad) {
    EXPECT_NE(with(name, value), 0) << name << "=" << value;
    EXPECT_NE(errors.find("build setting"), std::string::npos) << errors;
  }
}

}  // namespace
