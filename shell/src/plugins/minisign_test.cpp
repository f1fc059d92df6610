/*
 * Tests minisign verification with two keys from the test support. Valid prehashed and legacy
 * signatures must pass and give their trusted comment. Each kind of tampering must fail with its
 * own error text. The helpers re-encode a signature line with one decoded byte changed, so each
 * check in verify can be reached on its own.
 */
#include "plugins/minisign.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "plugins/update_test_support.hpp"

namespace shell::minisign {
namespace {

using testing::MinisignKey;

std::string base64(std::string_view bytes) {
  std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // sodium_base64_encoded_len counts a terminating NUL, which the resize drops.
  text.resize(text.size() - 1);
  return text;
}

std::vector<std::string> lines_of(const std::string& file) {
  std::vector<std::string> lines;
  std::stringstream in(file);
  // getline drops the line ends and join adds one after every line, so a rebuilt file ends with
  // exactly one line end.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string join(const std::vector<std::string>& lines) {
  std::string file;
  for (const auto& line : lines) file += line + "\n";
  return file;
}

// The signature line with one byte at `offset` of its decoded form changed.
std::string with_signature_byte_flipped(const std::string& file, std::size_t offset) {
  auto lines = lines_of(file);
  auto decoded = decode_base64(lines[1]).value();
  // Flipping the low bit of byte 0 or 1 changes the algorithm tag, of bytes 2 to 9 the key id, and
  // of bytes 10 to 73 the Ed25519 signature.
  decoded[offset] = static_cast<char>(decoded[offset] ^ 0x01);
  lines[1] = base64(decoded);
  return join(lines);
}

class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Both keys are made once for the suite and shared by every test in it; TearDownTestSuite
    // frees them.
    key_ = new MinisignKey();
    other_ = new MinisignKey();
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }
  static PublicKey public_key() { return parse_public_key(key_->public_file()).value(); }
  static inline MinisignKey* key_ = nullptr;
  static inline MinisignKey* other_ = nullptr;
};

TEST_F(Minisign, AcceptsPrehashedAndLegacySignaturesAndGivesTheTrustedComment) {
  const std::string data = "the update's bytes\n";
  for (bool legacy : {false, true}) {
    auto trusted = verify(public_key(), key_->sign(data, "version:2.0.33 file:kestrelon.tar", legacy), data);
    ASSERT_TRUE(trusted) << trusted.error();
    EXPECT_EQ(*trusted, "version:2.0.33 file:kestrelon.tar");
    EXPECT_EQ(trusted_field(*trusted, "version").value(), "2.0.33");
  }
  // The prehashed form is what the tool writes by default.
  EXPECT_TRUE(decode_base64(lines_of(key_->sign(data, "v"))[1]).value().starts_with("ED"));
}

TEST_F(Minisign, RefusesEveryTamper) {
  const std::string data = "the update's bytes\n";
  const std::string good = key_->sign(data, "version:2.0.33");
  std::string flipped_data = data;
  // Byte 3 is a space; xor 0x20 turns it into NUL, a one-byte change that keeps the length.
  flipped_data[3] ^= 0x20;
  auto tampered_comment = lines_of(good);
  tampered_comment[2] = "trusted comment: version:9.9.9";
  auto untrusted_edited = lines_of(good);
  untrusted_edited[0] = "untrusted comment: anything at all";

  struct Case {
    const char* what;
    std::string signature;
    std::string data;
    const char* error;
  };
  // Flipping byte 1 turns 'D' into 'E' and 'd' into 'e', so neither known tag is left. Byte 2 is
  // the first key-id byte, and byte 20 lies inside the Ed25519 signature.
  const std::vector<Case> cases = {
      {"a flipped byte in the data", good, flipped_data, "does not match the file"},
      {"a shorter file", good, data.substr(1), "does not match the file"},
      {"a wrong key id", with_signature_byte_flipped(good, 2), data, "another key"},
      {"a flipped signature byte", with_signature_byte_flipped(good, 20), data, "does not match the file"},
      {"an unknown algorithm", with_signature_byte_flipped(good, 1), data, "algorithm"},
      {"another key's signature", other_->sign(data, "version:2.0.33"), data, "another key"},
      {"a tampered trusted comment", join(tampered_comment), data, "trusted comment"},
      {"no trusted comment", join({lines_of(good)[0], lines_of(good)[1]}), data, "minisign format"},
      {"not a signature", "hello", data, "minisign format"},
      {"an empty signature", "", data, "minisign format"},
  };
  // Each case must fail, and its error must contain the expected fragment, so the refusal has to
  // come from the intended check.
  for (const auto& c : cases) {
    auto result = verify(public_key(), c.signature, c.data);
    ASSERT_FALSE(result) << c.what;
    EXPECT_NE(result.error().find(c.error), std::string::npos) << c.what << ": " << result.error();
  }
  // The untrusted comment is not signed: editing it changes nothing.
  EXPECT_TRUE(verify(public_key(), join(untrusted_edited), data));
}

TEST_F(Minisign, SignatureOfAnotherKeyWithTheSameKeyIdIsRefused) {
  // A forger who copies our key id into a signature of their own key still fails the Ed25519 check.
  const std::string data = "payload";
  auto forged = lines_of(other_->sign(data, "version:2.0.33"));
  auto decoded = decode_base64(forged[1]).value();
  const auto ours = public_key();
  // The key id starts at decoded offset 2, just after the tag.
  std::copy(ours.key_id.begin(), ours.key_id.end(), decoded.begin() + 2);
  forged[1] = base64(decoded);
  auto result = verify(ours, join(forged), data);
  ASSERT_FALSE(result);
  // The copied id passes the key-id check, so the refusal comes from the Ed25519 check instead.
  EXPECT_NE(result.error().find("does not match the file"), std::string::npos) << result.error();
}

TEST(MinisignFields, FindsOneNamedFieldAmongBlanksAndTabs) {
  // Fields may be separated by tabs. A name inside a longer name and a repeated name both fail.
  EXPECT_EQ(trusted_field("timestamp:1\tfile:a.tar\tversion:2.0.33", "version").value(), "2.0.33");
  EXPECT_EQ(trusted_field("version:1.0.0", "version").value(), "1.0.0");
  EXPECT_FALSE(trusted_field("timestamp:1 file:a", "version"));
  EXPECT_FALSE(trusted_field("myversion:1.0.0", "version"));
  EXPECT_FALSE(trusted_field("version:1.0.0 version:2.0.0", "version"));
}

}  // namespace
}  // namespace shell::minisign
