/*
 * Checks the cryptography of the relay tunnel step by step: X25519 key agreement, HKDF-SHA-256,
 * the session key derived from the shared secret and the pairing code, ChaCha20-Poly1305 records
 * with their nonces, and the fingerprint of the two public keys. Most expectations are fixed
 * vectors, so a change in byte order, salt or input order fails here even if both ends of the
 * tunnel would still agree with each other. Values are kept as hex text and turned into bytes just
 * before use. The agreed secret of the X25519 vectors is also the input of the session key test,
 * and the record tests share one key, nonce and sealed text.
 */
#include "relay/tunnel_crypto.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "support/hex.h"

namespace kesto {
namespace {

using testing::bytes32;
using testing::from_hex;
using testing::to_hex;

// Returns the shared secret as hex, or the error's text in its place. One comparison can thus
// expect either a value or a particular refusal, which the low-order test relies on.
std::string x25519_hex(std::string_view scalar, std::string_view u) {
  auto pair = X25519KeyPair::from_private_key(bytes32(scalar));
  if (!pair) return "no key pair: " + pair.error();
  auto secret = pair->shared_secret(bytes32(u));
  if (!secret) return secret.error();
  // The view holds raw bytes while to_hex is given characters, hence the cast; 32 is the length of
  // an X25519 result.
  return to_hex(std::string_view(reinterpret_cast<const char*>(secret->view().data()), 32));
}

struct X25519Case {
  std::string_view scalar, u, out;
};

// RFC 7748 section 5.2; the second u-coordinate has its top bit set, which X25519 ignores.
constexpr X25519Case RFC7748_VECTORS[] = {
    {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
     "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
     "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
    {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
     "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
     "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
};

TEST(X25519, PublishedVectors) {
  for (const auto& vector : RFC7748_VECTORS) {
    EXPECT_EQ(x25519_hex(vector.scalar, vector.u), vector.out) << vector.scalar;
  }
}

// The iterated test of RFC 7748: both inputs start as the base point's coordinate 9 in
// little-endian order. Each result becomes the next scalar and the old scalar becomes the next
// u-coordinate, so an arithmetic slip on a rare input spreads into the final value.
TEST(X25519, IteratedFromTheBasePoint) {
  std::string k = "0900000000000000000000000000000000000000000000000000000000000000";
  std::string u = k;
  for (int i = 1; i <= 1000; ++i) {
    // Computed before either input changes: u needs the old k, and k needs the result of both.
    std::string next = x25519_hex(k, u);
    u = k;
    k = next;
    if (i == 1) {
      EXPECT_EQ(k, "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(k, "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// Key pairs of the Diffie-Hellman example in RFC 7748. The first private key also serves the
// low-order test, and the secret below is the fixed input for the session key.
constexpr std::string_view ALICE_PRIVATE = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr std::string_view ALICE_PUBLIC = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr std::string_view BOB_PRIVATE = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr std::string_view BOB_PUBLIC = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
constexpr std::string_view ALICE_BOB_SECRET =
    "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

// Checks the public key computed from each private key as well as the secret, and computes the
// secret from both sides, since each peer only has its own private key.
TEST(X25519, KeyAgreementOfTheRfc) {
  auto alice = X25519KeyPair::from_private_key(bytes32(ALICE_PRIVATE));
  auto bob = X25519KeyPair::from_private_key(bytes32(BOB_PRIVATE));
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(to_hex(alice->public_key()), ALICE_PUBLIC);
  EXPECT_EQ(to_hex(bob->public_key()), BOB_PUBLIC);
  EXPECT_EQ(x25519_hex(ALICE_PRIVATE, BOB_PUBLIC), ALICE_BOB_SECRET);
  EXPECT_EQ(x25519_hex(BOB_PRIVATE, ALICE_PUBLIC), ALICE_BOB_SECRET);
}

// A generator that returned the same pair each time would pass the agreement check, so the public
// keys are first required to differ.
TEST(X25519, GeneratedKeysDifferAndAgree) {
  auto one = X25519KeyPair::generate();
  auto two = X25519KeyPair::generate();
  ASSERT_TRUE(one && two);
  EXPECT_NE(one->public_key(), two->public_key());
  auto a = one->shared_secret(two->public_key());
  auto b = two->shared_secret(one->public_key());
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::equal(a->view().begin(), a->view().end(), b->view().begin()));
}

// Points of small order, and their encodings beyond the field's prime: with
// any private key they give the all-zero shared secret.
constexpr std::string_view LOW_ORDER_POINTS[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
};

// An all-zero secret does not depend on the private key, so a session key derived from it would
// keep nothing secret. The exchange must therefore end in an error and not in a key.
TEST(X25519, LowOrderPeerKeysAreRefused) {
  for (auto point : LOW_ORDER_POINTS) {
    EXPECT_EQ(x25519_hex(ALICE_PRIVATE, point),
              "key exchange failed: the phone's public key gives an all-zero shared secret")
        << point;
  }
}

// The four inputs and outputs are hex text. The length of okm also decides how many bytes the test
// asks for.
struct HkdfCase {
  std::string_view why, ikm, salt, info, okm;
};

// RFC 5869 test cases 1 to 3 (SHA-256).
const HkdfCase RFC5869_VECTORS[] = {
    {"basic", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
     "f0f1f2f3f4f5f6f7f8f9",
     "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
    {"longer inputs and outputs",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
     "303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
     "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f"
     "909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
     "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
     "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
     "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
    {"no salt, no info", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
     "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
};

TEST(HkdfSha256, PublishedVectors) {
  for (const auto& vector : RFC5869_VECTORS) {
    const std::string ikm = from_hex(vector.ikm);
    // Two hex digits make one byte, so 84 digits ask for 42 bytes. Each vector asks for more than
    // the 32 bytes of one SHA-256 output, so the expansion has to run over several blocks.
    std::vector<std::uint8_t> okm(vector.okm.size() / 2);
    // The input key goes in as a span, which owns nothing, so its bytes stay in the named string
    // above for the length of the call. The output length is taken from the size of okm.
    auto derived = hkdf_sha256(from_hex(vector.salt),
                               std::span(reinterpret_cast<const std::uint8_t*>(ikm.data()), ikm.size()),
                               from_hex(vector.info), okm);
    ASSERT_TRUE(derived) << vector.why << ": " << derived.error();
    EXPECT_EQ(to_hex(std::string_view(reinterpret_cast<const char*>(okm.data()), okm.size())), vector.okm)
        << vector.why;
  }
}

// The shared secret is fixed here, so the pairing code is the only thing that can change the
// result.
std::string session_key_hex(std::string_view code) {
  SecretKey secret(bytes32(ALICE_BOB_SECRET));
  auto key = derive_session_key(secret, code);
  if (!key) return key.error();
  return to_hex(std::string_view(reinterpret_cast<const char*>(key->view().data()), 32));
}

TEST(SessionKey, PairingCodeBytesAreTheSalt) {
  // Computed independently from the same secret, salt and info "tolvar-v1".
  EXPECT_EQ(session_key_hex("ABC123"), "b3ee84dfeafbc643c2d83b02ab84aa3b1ef0509978fdf26132e3c29ce7659fc9");
  EXPECT_EQ(session_key_hex("abc123"), "f087eb61cdf0e1328f308522667c3dab06695339af10d06335398a880c183663")
      << "codes that differ only in case give different keys";
}

constexpr std::string_view RFC8439_KEY = "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f";
constexpr std::string_view RFC8439_PLAINTEXT =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
    "would be it.";
// The sealed form is the ciphertext, as long as the plaintext, followed by the 16-byte tag, which
// is the last line of this literal.
constexpr std::string_view RFC8439_SEALED =
    "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a"
    "9e"
    "060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de5"
    "76"
    "d26586cec64b6116"
    "1ae10b594f09e26a7e902ecbd0600691";

// The nonce of the published example. It does not follow the layout of record_nonce, so the
// sealing functions are tested with the nonce they are given, independently of how the tunnel
// builds its own.
RecordNonce rfc8439_nonce() {
  return {0x07, 0x00, 0x00, 0x00, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
}

TEST(ChaCha20Poly1305, PublishedVector) {
  const auto key = bytes32(RFC8439_KEY);
  const std::string aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  // Sealing has no random part: the same key, nonce, associated data and plaintext give the same
  // bytes, so the whole output can be compared.
  auto sealed = aead_seal(key, rfc8439_nonce(), aad, RFC8439_PLAINTEXT);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(to_hex(*sealed), RFC8439_SEALED);

  // Starts with other content to show that opening replaces the string instead of appending to it.
  std::string plaintext = "left over";
  ASSERT_TRUE(aead_open(key, rfc8439_nonce(), aad, from_hex(RFC8439_SEALED), plaintext));
  EXPECT_EQ(plaintext, RFC8439_PLAINTEXT);
}

TEST(ChaCha20Poly1305, TamperedRecordsDoNotOpen) {
  const auto key = bytes32(RFC8439_KEY);
  const std::string aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  const std::string sealed = from_hex(RFC8439_SEALED);
  struct Case {
    std::string why, sealed, aad;
  };
  // The cases cover the ciphertext, the tag, the associated data and the length. Fifteen bytes is
  // one less than a tag, where subtracting the tag's length from an unsigned size would wrap
  // around instead of going negative.
  std::vector<Case> cases = {
      {"ciphertext bit flipped", sealed, aad},
      {"tag bit flipped", sealed, aad},
      {"other associated data", sealed, "x"},
      {"tag cut short", sealed.substr(0, sealed.size() - 1), aad},
      {"shorter than a tag", sealed.substr(0, 15), aad},
      {"empty", "", aad},
  };
  // The bits are flipped by index, so the first two cases must keep their places in the list. Each
  // case owns its copy of the record, so the others are not affected.
  cases[0].sealed[3] ^= 0x01;
  cases[1].sealed.back() ^= 0x01;
  for (const auto& c : cases) {
    std::string plaintext = "left over";
    auto opened = aead_open(key, rfc8439_nonce(), c.aad, c.sealed, plaintext);
    ASSERT_FALSE(opened) << c.why;
    EXPECT_EQ(opened.error(), "decrypt failed") << c.why;
    // The string held text before the call, so it is empty only if the failed call cleared it. A
    // caller that overlooks the error then finds neither old nor unverified data.
    EXPECT_TRUE(plaintext.empty()) << c.why << ": nothing unauthenticated is handed out";
  }
}

// An empty record is valid and still authenticated: its sealed form is the tag alone, and opening
// it succeeds with an empty string, which must not be mistaken for a failure.
TEST(ChaCha20Poly1305, EmptyPlaintextIsJustATag) {
  const auto key = bytes32(RFC8439_KEY);
  auto sealed = aead_seal(key, rfc8439_nonce(), {}, {});
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), RECORD_TAG_LENGTH);
  std::string plaintext = "left over";
  ASSERT_TRUE(aead_open(key, rfc8439_nonce(), {}, *sealed, plaintext));
  EXPECT_TRUE(plaintext.empty());
}

struct NonceCase {
  std::uint8_t direction;
  std::uint64_t counter;
  std::string_view hex;
};

// The counter 0x0102030405060708 has a different value in each byte, so a wrong byte order cannot
// pass. The largest counter fills its eight bytes without spilling into the three zeros before
// them.
constexpr NonceCase NONCES[] = {
    {RECEIVER_TO_PHONE, 0, "010000000000000000000000"},
    {PHONE_TO_RECEIVER, 0, "020000000000000000000000"},
    {RECEIVER_TO_PHONE, 1, "010000000000000000000001"},
    {PHONE_TO_RECEIVER, 0x0102030405060708, "020000000102030405060708"},
    {RECEIVER_TO_PHONE, UINT64_MAX, "01000000ffffffffffffffff"},
};

// Twelve bytes: the direction, three zeros, then the counter in eight bytes. ChaCha20-Poly1305
// must not see a nonce twice under one key; the direction byte keeps the two sides apart when
// their counters are equal.
TEST(RecordNonce, DirectionZerosThenBigEndianCounter) {
  EXPECT_EQ(RECEIVER_TO_PHONE, 0x01);
  EXPECT_EQ(PHONE_TO_RECEIVER, 0x02);
  for (const auto& c : NONCES) EXPECT_EQ(to_hex(record_nonce(c.direction, c.counter)), c.hex) << c.counter;
}

// The text shows the first four bytes of the digest, so the trailing ff bytes of the last case do
// not appear. Leading zeros are kept, which gives the text a fixed length.
TEST(ChannelFingerprint, TwoGroupsOfUpperCaseHex) {
  struct Case {
    std::string_view digest, text;
  };
  constexpr Case cases[] = {
      {"0a3f91c0", "0A3F · 91C0"},
      {"000100ff", "0001 · 00FF"},
      {"abcdef12ffffffff", "ABCD · EF12"},
  };
  for (const auto& c : cases) {
    const std::string text = channel_fingerprint(bytes32(c.digest));
    EXPECT_EQ(text, c.text) << c.digest;
    // Two groups of 4 digits, two spaces and the 2-byte middle dot: 4 + 1 + 2 + 1 + 4 = 12 bytes.
    EXPECT_EQ(text.size(), 12u) << "11 characters, the middle dot taking two bytes";
  }
  // Spells the middle dot as its UTF-8 bytes, so this expectation does not depend on how the
  // compiler reads the source file's encoding.
  EXPECT_EQ(channel_fingerprint(bytes32("0a3f91c0")), "0A3F \xC2\xB7 91C0");
}

// The digest depends on the order of the keys: the receiver's goes first on both ends, or the two
// would show different fingerprints for the same channel.
TEST(ChannelFingerprint, ReceiverKeyThenPhoneKey) {
  auto forward = key_pair_digest(bytes32(ALICE_PUBLIC), bytes32(BOB_PUBLIC));
  auto swapped = key_pair_digest(bytes32(BOB_PUBLIC), bytes32(ALICE_PUBLIC));
  ASSERT_TRUE(forward && swapped);
  // SHA-256 of the 64 bytes, computed independently.
  EXPECT_EQ(channel_fingerprint(*forward), "9962 · 5B51");
  EXPECT_EQ(channel_fingerprint(*swapped), "1F90 · 078F");
}

// Secret bytes must not linger in an object that has given them away. A plain copy of the array
// would leave them in the source, so the test reads the source after the move.
TEST(SecretBytes, MovingWipesTheSource) {
  SecretKey key(bytes32(RFC8439_KEY));
  SecretKey moved(std::move(key));
  EXPECT_EQ(to_hex(std::string_view(reinterpret_cast<const char*>(moved.view().data()), 32)), RFC8439_KEY);
  // The moved-from object is still alive and readable: its bytes are zeros now.
  EXPECT_EQ(to_hex(std::string_view(reinterpret_cast<const char*>(key.view().data()),
                                    32)),  // NOLINT(bugprone-use-after-move)
            std::string(64, '0'));
  // clear() wipes on request in the same way; the object remains readable afterwards and shows 32
  // zero bytes.
  moved.clear();
  EXPECT_EQ(to_hex(std::string_view(reinterpret_cast<const char*>(moved.view().data()), 32)),
            std::string(64, '0'));
}

}  // namespace
}  // namespace kesto
