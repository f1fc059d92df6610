/*
 * Tests the asset catalogue, its perfect hash, Brotli decoding, request decoding, type detection,
 * the page policy and the asset server. TestCatalogue compresses the given files, lays them out
 * with page hash tables through build_perfect_hash, and hands out AssetCatalogue objects built
 * from those tables. The policy tests pass one of two entropy functions: one counts upward so that
 * every nonce differs, and the other always fails. The server tests check each body and header
 * against page_policy_header, using the nonces read back from that header.
 */
#include "shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>

#include "assets_internal.hpp"

namespace {

// Quality 5 and a 22-bit window in generic mode. The slack over the bound leaves room, and the
// string is cut to the size the encoder reports.
std::string compress(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// An in-memory catalogue laid out the way the generator lays out the compiled-in one.
class TestCatalogue {
 public:
  // Files are keyed in map order, and each entry is put at the slot the layout gives its key, so
  // lookups through the catalogue's index land on it.
  TestCatalogue(std::map<std::string, std::string> files, std::vector<std::string> global,
                std::map<std::string, std::vector<std::string>> pages) {
    std::vector<std::string> keys;
    for (auto& [path, bytes] : files) keys.push_back(path);
    auto layout = shell::build_perfect_hash(keys);
    EXPECT_TRUE(layout);
    file_layout_ = *layout;
    entries_.resize(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // store keeps strings in a deque, whose elements do not move when more are added, so
      // references taken earlier stay valid.
      const auto& stored = store(keys[i]);
      const auto& blob = store(compress(files[keys[i]]));
      entries_[layout->slot_of_key[i]] = shell::AssetEntry{stored, blob, files[keys[i]].size()};
    }
    for (auto& h : global) global_.push_back(shell::CspHash{shell::CspHashKind::Script, store(h)});
    std::vector<std::string> page_keys;
    for (auto& [path, hashes] : pages) page_keys.push_back(path);
    auto page_layout = shell::build_perfect_hash(page_keys);
    EXPECT_TRUE(page_layout);
    page_layout_ = *page_layout;
    page_hashes_.resize(page_keys.size());
    pages_.resize(page_keys.size());
    for (std::size_t i = 0; i < page_keys.size(); ++i) {
      // Each list lives in page_hashes_, a deque, so it stays in place while later pages are
      // added.
      for (auto& h : pages[page_keys[i]]) page_hashes_[i].push_back(shell::CspHash{shell::CspHashKind::Script, store(h)});
      pages_[page_layout->slot_of_key[i]] = shell::PageScriptHashes{store(page_keys[i]), page_hashes_[i]};
    }
  }

  // Replaces a stored stream, as a damaged executable would hold it.
  void corrupt(std::string_view path) {
    // Every entry with that path gets a stream that cannot inflate to its stored size, so get
    // returns nothing for it.
    for (auto& e : entries_)
      if (e.path == path) e.compressed = store("\x1b\xff\xff garbage");
  }

  shell::AssetCatalogue catalogue() const {
    shell::AssetTables t;
    // The slot count is the table length, which matches the n the layout was built for.
    t.file_index = {file_layout_.seed, file_layout_.displacements, entries_.size()};
    t.files = entries_;
    t.global_hashes = global_;
    t.page_index = {page_layout_.seed, page_layout_.displacements, pages_.size()};
    t.pages = pages_;
    return shell::AssetCatalogue(t);
  }

 private:
  const std::string& store(std::string s) { return strings_.emplace_back(std::move(s)); }

  std::deque<std::string> strings_;
  shell::PerfectHashLayout file_layout_, page_layout_;
  std::vector<shell::AssetEntry> entries_;
  std::vector<shell::CspHash> global_;
  std::deque<std::vector<shell::CspHash>> page_hashes_;
  std::vector<shell::PageScriptHashes> pages_;
};

TEST(PerfectHash, EveryKeyGetsItsOwnSlotAndLookupsAgree) {
  // Sizes run from one key to hundreds, and the numbers in the keys all differ, so no key is a
  // duplicate.
  for (std::size_t n : {1u, 2u, 7u, 52u, 300u}) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back("/_next/static/chunks/" + std::to_string(i * 7919) + ".js");
    auto layout = shell::build_perfect_hash(keys);
    ASSERT_TRUE(layout) << n;
    const shell::PerfectHashIndex index{layout->seed, layout->displacements, n};
    std::set<std::size_t> slots;
    for (std::size_t i = 0; i < n; ++i) {
      // slot_of, run on the key, must reproduce the slot the builder chose.
      EXPECT_EQ(index.slot_of(keys[i]), layout->slot_of_key[i]);
      slots.insert(layout->slot_of_key[i]);
      EXPECT_LT(layout->slot_of_key[i], n);
    }
    // n distinct slots, all below n, means every slot is used exactly once.
    EXPECT_EQ(slots.size(), n);
  }
  // A repeated key fails, and an empty list succeeds.
  EXPECT_FALSE(shell::build_perfect_hash({"/a", "/b", "/a"}));
  EXPECT_TRUE(shell::build_perfect_hash({}));
}

TEST(AssetCatalogue, FindsStoredPathsOnlyAndDecompressesThem) {
  TestCatalogue t({{"/index.html", "<html>entry</html>"}, {"/a.js", "x()"}, {"/dir/b.css", "b{}"}}, {}, {});
  const auto cat = t.catalogue();
  EXPECT_EQ(cat.get("/a.js"), (std::vector<std::uint8_t>{'x', '(', ')'}));
  // Case, a missing or extra character, a missing leading slash, a trailing slash, the empty path
  // and bare folders all miss; only the exact stored path is found.
  for (const char* miss : {"/A.js", "/a.j", "a.js", "/a.js/", "/a.jsx", "", "/", "/dir", "/dir/", "/index.htm"})
    EXPECT_EQ(cat.find(miss), nullptr) << miss;
  EXPECT_EQ(cat.entries().size(), 3u);
  // A default catalogue has no files, so find returns null before any hashing.
  EXPECT_EQ(shell::AssetCatalogue().find("/index.html"), nullptr);
}

TEST(BrotliDecompress, RejectsCorruptStreamsAndWrongSizes) {
  const std::string text = "hello hello hello";
  const auto stream = compress(text);
  EXPECT_TRUE(shell::brotli_decompress(stream, text.size()));
  // One byte short: the decoder still has output when the buffer is full.
  EXPECT_FALSE(shell::brotli_decompress(stream, text.size() - 1));
  // One byte long: the buffer is not filled.
  EXPECT_FALSE(shell::brotli_decompress(stream, text.size() + 1));
  // A cut-off stream stops short of success.
  EXPECT_FALSE(shell::brotli_decompress(stream.substr(0, stream.size() - 2), text.size()));
  // Bytes after the stream's end leave input unread, so decoding fails.
  EXPECT_FALSE(shell::brotli_decompress(stream + "trailing", text.size()));
  EXPECT_FALSE(shell::brotli_decompress("not brotli at all", 5));
}

TEST(DecodeRequestPath, FollowsTheServingRules) {
  // // loses one slash at each end and becomes empty. %2F decodes to a slash that stays. Escaped
  // dot segments are decoded but not resolved, bad escapes stay as text, invalid bytes become
  // replacement sequences, and a NUL is kept.
  const std::pair<const char*, std::string> cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"//", ""},
      {"/index.html", "index.html"},
      {"/_not-found/", "_not-found"},
      {"/a%20b.txt", "a b.txt"},
      {"/%C3%BCn%C3%AFcode", "\xc3\xbcn\xc3\xaf" "code"},
      {"/%2e%2e/%2E%2E/etc/passwd", "../../etc/passwd"},
      {"/bad%zz%4", "bad%zz%4"},
      {"/%ff%fe", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"/nul%00byte", std::string("nul\0byte", 8)},
      {"/%2F", "/"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(shell::decode_request_path(input), expected) << input;
}

TEST(AssetMimeType, ExtensionThenContentThenFallbacks) {
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0};
  const std::vector<std::uint8_t> wasm = {0, 'a', 's', 'm', 1, 0, 0, 0};
  const std::vector<std::uint8_t> text = {'h', 'i'};
  // Text extensions win over PNG bytes, as a.html and a.txt show. a.bin with PNG bytes is typed by
  // content, and img with PNG bytes is sniffed too. Unknown extensions and paths with no dot fall
  // back to HTML.
  const std::tuple<const char*, const std::vector<std::uint8_t>*, const char*> cases[] = {
      {"a.css", &text, "text/css"},       {"a.LESS", &text, "text/css"},         {"a.sass", &text, "text/css"},
      {"a.styl", &text, "text/css"},      {"a.csv", &text, "text/csv"},          {"a.html", &png, "text/html"},
      {"a.js", &text, "text/javascript"}, {"a.MJS", &text, "text/javascript"},   {"a.json", &text, "application/json"},
      {"a.jsonld", &text, "application/ld+json"}, {"a.svg", &text, "image/svg+xml"}, {"a.txt", &png, "text/plain"},
      {"a.png", &png, "image/png"},       {"img", &png, "image/png"},            {"a.wasm", &wasm, "application/wasm"},
      {"a.bin", &text, "application/octet-stream"}, {"a.bin", &png, "image/png"},
      {"a.ico", &text, "image/vnd.microsoft.icon"}, {"a.mp4", &text, "video/mp4"}, {"a.rtf", &text, "application/rtf"},
      {"a.ts", &text, "text/html"},       {"settings", &text, "text/html"},      {"dir.v2/file", &text, "text/html"},
  };
  for (const auto& [path, bytes, type] : cases) EXPECT_EQ(shell::asset_mime_type(path, *bytes), type) << path;
}

// The static counter carries over between calls, so consecutive nonces get different bytes.
bool counting_entropy(std::span<std::uint8_t> out) {
  static std::uint8_t next = 1;
  for (auto& b : out) b = next++;
  return true;
}
bool failing_entropy(std::span<std::uint8_t>) { return false; }

TEST(PagePolicy, NoncesReplacePlaceholdersAndJoinScriptSrcBeforeHashes) {
  const shell::ContentSecurityPolicy csp({{"script-src", {"'self'", "'wasm-unsafe-eval'"}},
                                         {"style-src", {"'self'", "'unsafe-inline'"}}});
  // style-src is exempt, so its sources come back unchanged.
  const std::vector<std::string> exempt = {"style-src"};
  const shell::CspHash hashes[] = {{shell::CspHashKind::Script, "'sha256-A'"}, {shell::CspHashKind::Script, "'sha256-B'"}};
  std::string page = std::string("<script nonce=\"") + std::string(shell::CSP_NONCE_PLACEHOLDER) + "\"></script><p " +
                     std::string(shell::CSP_NONCE_PLACEHOLDER) + ">";
  const auto header = shell::detail::apply_page_policy(page, {&csp, exempt}, hashes, counting_entropy);
  auto parsed = shell::ContentSecurityPolicy::parse(header);
  ASSERT_TRUE(parsed);
  const auto& script = parsed->find("script-src")->sources;
  // Two original sources, two nonces and two hashes, in that order.
  ASSERT_EQ(script.size(), 6u);
  EXPECT_EQ(script[0], "'self'");
  EXPECT_EQ(script[1], "'wasm-unsafe-eval'");
  EXPECT_TRUE(script[2].starts_with("'nonce-") && script[3].starts_with("'nonce-"));
  EXPECT_NE(script[2], script[3]);
  EXPECT_EQ(script[4], "'sha256-A'");
  EXPECT_EQ(script[5], "'sha256-B'");
  // Each placeholder holds the number that its nonce source carries, in order.
  const auto n1 = script[2].substr(7, script[2].size() - 8), n2 = script[3].substr(7, script[3].size() - 8);
  EXPECT_EQ(page, "<script nonce=\"" + n1 + "\"></script><p " + n2 + ">");
  EXPECT_EQ(parsed->find("style-src")->sources, (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
}

TEST(PagePolicy, SelfIsAddedOnceAndExemptScriptSrcIsLeftAlone) {
  // The policy has no script-src, so one is created holding 'self' and the hash.
  const shell::ContentSecurityPolicy csp(std::vector<shell::CspDirective>{{"default-src", {"'self'"}}});
  const shell::CspHash hashes[] = {{shell::CspHashKind::Script, "'sha256-A'"}};
  std::string page = "x";
  auto parsed = shell::ContentSecurityPolicy::parse(
      shell::detail::apply_page_policy(page, {&csp, {}}, hashes, counting_entropy));
  EXPECT_EQ(parsed->find("script-src")->sources, (std::vector<std::string>{"'self'", "'sha256-A'"}));

  const std::vector<std::string> exempt = {"script-src"};
  std::string page2 = std::string(shell::CSP_NONCE_PLACEHOLDER);
  // With script-src exempt, the failing source is never asked for bytes, the page keeps its
  // placeholder, and no script-src appears.
  parsed = shell::ContentSecurityPolicy::parse(
      shell::detail::apply_page_policy(page2, {&csp, exempt}, hashes, failing_entropy));
  EXPECT_EQ(parsed->find("script-src"), nullptr);
  EXPECT_EQ(page2, shell::CSP_NONCE_PLACEHOLDER);
}

TEST(PagePolicyDeathTest, EntropyFailureIsFatal) {
  const shell::ContentSecurityPolicy csp(std::vector<shell::CspDirective>{{"script-src", {"'self'"}}});
  std::string page = std::string(shell::CSP_NONCE_PLACEHOLDER);
  // The placeholder needs a nonce and the source fails, so the process dies with this message.
  EXPECT_DEATH(shell::detail::apply_page_policy(page, {&csp, {}}, {}, failing_entropy), "failed to get random bytes");
}

// A server keeps each page's policy work; every request still gets fresh nonces in the page and the header.
TEST(AssetServer, KeptPageWorkGivesFreshNoncesAndTheSameAnswerAsWorkingItOut) {
  const std::string placeholder(shell::CSP_NONCE_PLACEHOLDER);
  // /bad.html holds a byte that is not UTF-8 as well as a placeholder, and /plain.html has
  // neither.
  TestCatalogue t({{"/index.html", "<script nonce=\"" + placeholder + "\"></script><p>" + placeholder + "</p>"},
                   {"/bad.html", "caf\xe9 " + placeholder},
                   {"/plain.html", "<p>no scripts</p>"}},
                  {"'sha256-G'"}, {{"/index.html", {"'sha256-P'"}}});
  const shell::ContentSecurityPolicy csp({{"script-src", {"'self'"}}, {"style-src", {"'self'"}}});
  const std::vector<std::string> exempt = {"style-src"};
  // One server serves every round, so each round after the first uses its kept page work.
  const shell::AssetServer server(t.catalogue(), {&csp, exempt});
  struct Case {
    const char* request;
    std::string page_with_nonces;  // "{}" where each nonce stands
    std::vector<std::string> hashes;
  };
  const Case cases[] = {
      {"/", "<script nonce=\"{}\"></script><p>{}</p>", {"'sha256-G'", "'sha256-P'"}},
      {"/bad.html", "caf\xef\xbf\xbd {}", {"'sha256-G'"}},
      {"/plain.html", "<p>no scripts</p>", {"'sha256-G'"}},
  };
  for (const auto& c : cases) {
    std::set<std::string> seen;
    // Three rounds per page, with nonces compared across all of them.
    for (int round = 0; round < 3; ++round) {
      auto served = server.serve(c.request);
      ASSERT_TRUE(served) << c.request;
      const auto parsed = shell::ContentSecurityPolicy::parse(*served->content_security_policy);
      const auto& sources = parsed->find("script-src")->sources;
      std::vector<std::string> nonces;
      for (const auto& source : sources)
        if (source.starts_with("'nonce-")) nonces.push_back(source.substr(7, source.size() - 8));
      std::string expected = c.page_with_nonces;
      for (const auto& nonce : nonces) expected.replace(expected.find("{}"), 2, nonce);
      EXPECT_EQ(std::string(served->body.begin(), served->body.end()), expected) << c.request;
      // A {} left over would mean the header carried fewer nonces than the page had placeholders.
      EXPECT_EQ(expected.find("{}"), std::string::npos) << c.request;
      // The served header must equal one worked out from scratch with the same nonces.
      EXPECT_EQ(*served->content_security_policy,
                shell::detail::page_policy_header({&csp, exempt}, nonces,
                                                  t.catalogue().script_hashes(served->path)))
          << c.request;
      for (const auto& nonce : nonces) EXPECT_TRUE(seen.insert(nonce).second) << "nonce used twice: " << nonce;
      // 'self' plus the nonces plus the global and page hashes; nothing else is added.
      EXPECT_EQ(sources.size(), 1 + nonces.size() + c.hashes.size()) << c.request;
    }
  }

  // With script-src exempt the placeholders stay and nothing is added.
  const std::vector<std::string> script_exempt = {"script-src"};
  const shell::AssetServer exempt_server(t.catalogue(), {&csp, script_exempt});
  auto served = exempt_server.serve("/");
  ASSERT_TRUE(served);
  EXPECT_EQ(std::string(served->body.begin(), served->body.end()),
            "<script nonce=\"" + placeholder + "\"></script><p>" + placeholder + "</p>");
  // style-src is not exempt here, but it has no style hashes, so it comes back unchanged as well.
  EXPECT_EQ(*served->content_security_policy, "script-src 'self'; style-src 'self'");
}

TEST(ServeAsset, FallbacksDecompressionFailureAndMissingEntryPage) {
  TestCatalogue t({{"/index.html", "<html>entry</html>"},
                   {"/about.html", "<html>about</html>"},
                   {"/docs/index.html", "<html>docs</html>"},
                   {"/broken.js", "x()"},
                   {"/app.js", "y()"}},
                  {"'sha256-G'"}, {{"/index.html", {"'sha256-P'"}}});
  // The corrupted /broken.js fails to inflate, so its request falls back.
  t.corrupt("/broken.js");
  const auto cat = t.catalogue();
  const shell::ContentSecurityPolicy csp(std::vector<shell::CspDirective>{{"script-src", {"'self'"}}});
  const shell::PagePolicy policy{&csp, {}};
  // The columns are the request, the served path, the type, and whether a policy header is set.
  // Traversal requests match no key and get /index.html, while /broken.js keeps its requested
  // type.
  const std::tuple<const char*, const char*, const char*, bool> cases[] = {
      {"/", "/index.html", "text/html", true},
      {"/about", "/about.html", "text/html", true},
      {"/docs/", "/docs/index.html", "text/html", true},
      {"/app.js", "/app.js", "text/javascript", false},
      {"/broken.js", "/index.html", "text/javascript", true},
      {"/../../etc/passwd", "/index.html", "text/html", true},
      {"/%2e%2e/%2e%2e/etc/passwd", "/index.html", "text/html", true},
      {"/settings", "/index.html", "text/html", true},
  };
  for (const auto& [request, path, type, has_policy] : cases) {
    auto r = shell::serve_asset(cat, policy, request);
    ASSERT_TRUE(r) << request;
    EXPECT_EQ(r->path, path) << request;
    EXPECT_EQ(r->mime_type, type) << request;
    EXPECT_EQ(r->content_security_policy.has_value(), has_policy) << request;
  }
  auto page = shell::serve_asset(cat, policy, "/");
  // 'self' first, then the global hash, then the page's own.
  EXPECT_EQ(shell::ContentSecurityPolicy::parse(*page->content_security_policy)->find("script-src")->sources,
            (std::vector<std::string>{"'self'", "'sha256-G'", "'sha256-P'"}));

  TestCatalogue no_entry({{"/a.js", "1"}}, {}, {});
  // There is no /index.html to fall back to, so the request fails and reports its decoded path.
  auto missing = shell::serve_asset(no_entry.catalogue(), policy, "/b.js");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "asset not found: /b.js");
}

}  // namespace
