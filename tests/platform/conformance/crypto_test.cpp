// SHA-256 and HMAC-SHA256: the same digests from every backend (BCrypt on
// Windows, OpenSSL behind the sim), checked against the published vectors.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "support/platform_fixture.h"
#include "tavrin/platform/crypto.h"
#include "tavrin/platform/platform.h"

namespace tavrin {
namespace {

namespace pf = platform;

class CryptoConformance : public testing::PlatformTest {};

std::string hex_of(const pf::Result<pf::Sha256Digest>& r) {
  EXPECT_EQ(r.error, pf::err::success);
  return pf::to_hex(r.value);
}

TEST_F(CryptoConformance, Sha256MatchesTheStandardVectors) {
  struct Case {
    std::string data;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  // The last one: an embedded NUL byte is hashed, not taken as the end.
  for (const auto& c : cases) EXPECT_EQ(hex_of(pf::crypto().sha256(c.data)), c.digest) << c.data;
}

TEST_F(CryptoConformance, Sha1MatchesTheStandardVectors) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
  };
  for (const auto& [data, digest] : cases) {
    const auto r = pf::crypto().sha1(data);
    ASSERT_EQ(r.error, pf::err::success) << data;
    EXPECT_EQ(pf::to_hex(r.value), digest) << data;
  }
}

TEST_F(CryptoConformance, AHashFedInPiecesEqualsTheWholeAndFinishesOnce) {
  auto h = pf::crypto().create_hash(false, {});
  ASSERT_EQ(h.error, pf::err::success);
  ASSERT_TRUE(h.value);
  const std::string block(1000, 'a');
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(h.value->hash_data(block.data(), block.size()), pf::err::success);
  ASSERT_EQ(h.value->hash_data(nullptr, 0), pf::err::success);
  pf::Sha256Digest d{};
  ASSERT_EQ(h.value->finish_hash(d), pf::err::success);
  EXPECT_EQ(pf::to_hex(d), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(h.value->finish_hash(d), pf::err::invalid_handle);
  EXPECT_EQ(h.value->hash_data("a", 1), pf::err::invalid_handle);
}

TEST_F(CryptoConformance, HmacSha256MatchesRfc4231) {
  struct Case {
    std::string key, data;
    const char* mac;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      // A key longer than the block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_of(pf::crypto().hmac_sha256(c.key, c.data)), c.mac) << c.data;
  // The key matters: a plain hash of the same data is something else.
  EXPECT_NE(hex_of(pf::crypto().hmac_sha256("Jefe", "x")), hex_of(pf::crypto().sha256("x")));
}

TEST_F(CryptoConformance, HmacWithAnEmptyKeyIsStillAMac) {
  EXPECT_EQ(hex_of(pf::crypto().hmac_sha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// The Ed25519 vectors of RFC 8032 section 7.1, each also spoiled in one
// signature bit, one message byte, and cut to a wrong key or signature length.
TEST_F(CryptoConformance, Ed25519VerifiesTheStandardVectorsAndNothingElse) {
  struct Vector {
    const char* key;
    const char* message;
    const char* signature;
  };
  const Vector vectors[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  auto& c = pf::crypto();
  for (const auto& v : vectors) {
    const std::string key = unhex(v.key), message = unhex(v.message), sig = unhex(v.signature);
    SCOPED_TRACE(v.key);
    EXPECT_TRUE(c.ed25519_verify(key, message, sig));
    std::string flipped_sig = sig;
    flipped_sig[10] = static_cast<char>(flipped_sig[10] ^ 0x01);
    EXPECT_FALSE(c.ed25519_verify(key, message, flipped_sig));
    std::string other_message = message.empty() ? std::string(1, '\0') : message;
    other_message[0] = static_cast<char>(other_message[0] ^ 0x01);
    EXPECT_FALSE(c.ed25519_verify(key, other_message, sig));
    EXPECT_FALSE(c.ed25519_verify(key.substr(0, 31), message, sig));
    EXPECT_FALSE(c.ed25519_verify(key + '\0', message, sig));
    EXPECT_FALSE(c.ed25519_verify(key, message, sig.substr(0, 63)));
    EXPECT_FALSE(c.ed25519_verify(key, message, sig + '\0'));
  }
  // Another vector's key does not verify this one's signature.
  EXPECT_FALSE(c.ed25519_verify(unhex(vectors[1].key), "", unhex(vectors[0].signature)));
}

// DPAPI in machine scope: what one call protects the other gives back with
// its description, and a blob altered anywhere gives nothing back.
TEST_F(CryptoConformance, ProtectedDataComesBackWithItsDescriptionAndNotWhenAltered) {
  auto& c = pf::crypto();
  const std::string key(32, '\x5a');
  const std::string binary = std::string("a\0b\xff", 4) + std::string(300, '\x01');
  const std::pair<std::string, std::string> cases[] = {
      {key, "Tavrin routing client key"},
      {binary, "TR-0a1b2c3d-00112233445566778899"},
      {"[Interface]\n", "caf\xc3\xa9 \xe2\x82\xac"},  // a description beyond ASCII
      {"x", ""},
  };
  for (const auto& [data, description] : cases) {
    SCOPED_TRACE(description);
    const auto blob = c.protect_data(data, description);
    ASSERT_EQ(blob.error, pf::err::success);
    if (data.size() >= 8) {
      EXPECT_EQ(blob.value.find(data), std::string::npos) << "the data stands in the clear";
    }
    const auto back = c.unprotect_data(blob.value);
    ASSERT_EQ(back.error, pf::err::success);
    EXPECT_EQ(back.value.data, data);
    EXPECT_EQ(back.value.description, description);
    // Altered in its last byte (its integrity check) or cut short: never
    // data. (Wine's crypt32 overlooks some header fields, so the sim's own
    // test alters every byte.)
    std::string altered = blob.value;
    altered.back() = static_cast<char>(altered.back() ^ 0x01);
    EXPECT_NE(c.unprotect_data(altered).error, pf::err::success);
    EXPECT_NE(c.unprotect_data(std::string_view(blob.value).substr(0, blob.value.size() - 1)).error,
              pf::err::success);
  }
  // The same data twice makes two blobs, both of them good.
  const auto a = c.protect_data(key, "d"), b = c.protect_data(key, "d");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a.value, b.value);
  EXPECT_EQ(c.unprotect_data(b.value).value.data, key);
  EXPECT_NE(c.unprotect_data("").error, pf::err::success);
  EXPECT_NE(c.unprotect_data(std::string(64, '\0')).error, pf::err::success);
}

// X25519 (RFC 7748 section 6.1): each private key gives its public key, the
// private keys as they are printed there (not yet clamped).
TEST_F(CryptoConformance, X25519DerivesTheStandardPairsAndMakesNewOnes) {
  auto& c = pf::crypto();
  const std::pair<const char*, const char*> pairs[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  const auto first = c.x25519_public_key(unhex(pairs[0].first));
  if (testing::under_wine() && !first.ok())
    GTEST_SKIP() << "Wine's bcrypt has no curve25519 (" << first.error << ")";
  for (const auto& [priv, pub] : pairs) {
    const auto r = c.x25519_public_key(unhex(priv));
    ASSERT_EQ(r.error, pf::err::success) << priv;
    EXPECT_EQ(pf::to_hex(r.value), pub);
  }
  EXPECT_EQ(c.x25519_public_key(std::string(31, '\1')).error, pf::err::invalid_parameter);
  EXPECT_EQ(c.x25519_public_key(std::string(33, '\1')).error, pf::err::invalid_parameter);

  const auto a = c.x25519_generate(), b = c.x25519_generate();
  ASSERT_EQ(a.error, pf::err::success);
  ASSERT_EQ(b.error, pf::err::success);
  EXPECT_NE(a.value.private_key, b.value.private_key);
  for (const auto* pair : {&a.value, &b.value}) {
    ASSERT_EQ(pair->private_key.size(), pf::kX25519KeySize);
    ASSERT_EQ(pair->public_key.size(), pf::kX25519KeySize);
    // Clamped, and its public key the one derived from it.
    EXPECT_EQ(static_cast<unsigned char>(pair->private_key.front()) & 0x07, 0);
    EXPECT_EQ(static_cast<unsigned char>(pair->private_key.back()) & 0xc0, 0x40);
    EXPECT_EQ(c.x25519_public_key(pair->private_key).value, pair->public_key);
  }
}

}  // namespace
}  // namespace tavrin
