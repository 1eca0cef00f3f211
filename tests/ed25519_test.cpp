// The updater's signature check: SHA-512 and Ed25519 verification against the RFC 8032 and
// FIPS 180-4 vectors, against OpenSSL signing random messages (in process and through the
// `openssl pkeyutl -sign -rawin` command the signing tool uses), every refusal RFC 8032
// demands, and the public-key file as `openssl pkey -pubout` writes it.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ed25519.h"
#include "support/emu_detect.h"

namespace {

using bytes_t = std::vector<uint8_t>;

bytes_t unhex(const std::string &h) {
    bytes_t out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
    }
    return out;
}

std::string hex(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bytes_t read_bytes(const std::string &path) {
    std::string s = read_text(path);
    return bytes_t(s.begin(), s.end());
}

void write_bytes(const std::string &path, const bytes_t &b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(b.data()), (std::streamsize)b.size());
}

// The message fed in uneven pieces, as the updater feeds an image read back in chunks.
int verify_in_pieces(const bytes_t &sig, const bytes_t &msg, const bytes_t &pub, size_t step) {
    ed25519_verify_t v;
    int rc = ed25519_verify_init(&v, pub.data(), sig.data());
    if (rc != 0) return rc;
    for (size_t pos = 0; pos < msg.size(); step = step * 2 + 1) {
        size_t n = std::min(step, msg.size() - pos);
        ed25519_verify_update(&v, msg.data() + pos, n);
        pos += n;
    }
    return ed25519_verify_final(&v);
}

int verify(const bytes_t &sig, const bytes_t &msg, const bytes_t &pub) {
    return ed25519_verify(sig.data(), msg.data(), msg.size(), pub.data());
}

struct temp_dir_t {
    std::string path;
    temp_dir_t() {
        char tmpl[] = "/tmp/ed25519_test_XXXXXX";
        if (mkdtemp(tmpl) != nullptr) path = tmpl;
    }
    ~temp_dir_t() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

int run(const std::string &cmd) {
    return system(cmd.c_str());
}

// RFC 8032 section 7.1: TEST 1, TEST 2, TEST 3 and TEST SHA(abc).
struct vector_t {
    const char *pub, *msg, *sig;
};
const vector_t RFC8032[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984d"
     "c6594a7c15e9716ed28dc027beceea1ec40a"},
    {"ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fe"
     "ebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431"
     "e0303dca179c138ac17ad9bef1177331a704"},
};

// L, the order of the base point, little-endian.
const bytes_t ORDER_L = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

// S + L: the same scalar mod L, which a verifier that reduces S would accept.
bytes_t add_order(bytes_t sig) {
    unsigned carry = 0;
    for (int i = 0; i < 32; i++) {
        unsigned sum = sig[32 + i] + ORDER_L[i] + carry;
        sig[32 + i] = (uint8_t)sum;
        carry = sum >> 8;
    }
    return sig;
}

}  // namespace

// ---- SHA-512 -------------------------------------------------------------------------------

TEST(Sha512, PublishedVectors) {
    uint8_t out[64];
    sha512("", 0, out);
    EXPECT_EQ(hex(out, 64),
              "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff83"
              "18d2877eec2f63b931bd47417a81a538327af927da3e");
    sha512("abc", 3, out);
    EXPECT_EQ(hex(out, 64),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba"
              "3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

// Every length around the block and padding edges, fed whole and in pieces, against OpenSSL.
TEST(Sha512, AgreesWithOpenSslAcrossBlockEdges) {
    std::mt19937 rng(512);
    bytes_t msg(700);
    for (auto &b : msg) b = (uint8_t)rng();
    for (size_t len = 0; len <= msg.size(); len++) {
        uint8_t ref[64], whole[64], pieces[64];
        unsigned n = 0;
        ASSERT_EQ(1, EVP_Digest(msg.data(), len, ref, &n, EVP_sha512(), nullptr));
        sha512(msg.data(), len, whole);
        sha512_t ctx;
        sha512_init(&ctx);
        for (size_t pos = 0, step = 1 + len % 7; pos < len; pos += step, step = step * 3 + 1) {
            sha512_update(&ctx, msg.data() + pos, std::min(step, len - pos));
        }
        sha512_final(&ctx, pieces);
        ASSERT_EQ(hex(ref, 64), hex(whole, 64)) << len;
        ASSERT_EQ(hex(ref, 64), hex(pieces, 64)) << len;
    }
}

// ---- Ed25519 -------------------------------------------------------------------------------

TEST(Ed25519, Rfc8032Vectors) {
    for (const vector_t &t : RFC8032) {
        SCOPED_TRACE(t.pub);
        bytes_t pub = unhex(t.pub), msg = unhex(t.msg), sig = unhex(t.sig);
        EXPECT_EQ(0, verify(sig, msg, pub));
        EXPECT_EQ(0, verify_in_pieces(sig, msg, pub, 1));
        // A flipped bit anywhere, in the message, R, S or the key, is refused (under the
        // emulator a sample of the bits, to stay quick).
        const size_t stride = running_under_emulation() ? 13 : 1;
        for (size_t bit = 0; bit < (msg.size() + 64 + 32) * 8; bit += stride) {
            bytes_t m = msg, s = sig, p = pub;
            size_t byte = bit / 8;
            if (byte < msg.size()) {
                m[byte] ^= (uint8_t)(1u << (bit % 8));
            } else if (byte < msg.size() + 64) {
                s[byte - msg.size()] ^= (uint8_t)(1u << (bit % 8));
            } else {
                p[byte - msg.size() - 64] ^= (uint8_t)(1u << (bit % 8));
            }
            ASSERT_NE(0, verify(s, m, p)) << "bit " << bit;
        }
    }
}

// RFC 8032 5.1.7: S must be below L, and R and A must be canonical point encodings.
TEST(Ed25519, RefusesWhatRfc8032Refuses) {
    const vector_t &t = RFC8032[1];
    bytes_t pub = unhex(t.pub), msg = unhex(t.msg), sig = unhex(t.sig);
    ASSERT_EQ(0, verify(sig, msg, pub));
    EXPECT_EQ(-2, verify(add_order(sig), msg, pub));  // S + L, same value mod L
    bytes_t s_is_l = sig;
    std::copy(ORDER_L.begin(), ORDER_L.end(), s_is_l.begin() + 32);
    EXPECT_EQ(-2, verify(s_is_l, msg, pub));
    bytes_t s_max = sig;
    std::fill(s_max.begin() + 32, s_max.end(), 0xff);
    EXPECT_EQ(-2, verify(s_max, msg, pub));

    // With A the neutral point (0, 1), [S]B = R + [k]A holds for R = [S]B: S = 0 and R the
    // neutral point verify for any message. The same points written non-canonically (y = p + 1,
    // or x = 0 with its sign bit set) must be refused.
    const bytes_t one = unhex("0100000000000000000000000000000000000000000000000000000000000000");
    const bytes_t one_plus_p =
        unhex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    const bytes_t minus_zero =
        unhex("0100000000000000000000000000000000000000000000000000000000000080");
    bytes_t zero_sig(64, 0);
    std::copy(one.begin(), one.end(), zero_sig.begin());
    EXPECT_EQ(0, verify(zero_sig, msg, one));
    EXPECT_EQ(-3, verify(zero_sig, msg, one_plus_p));
    EXPECT_EQ(-3, verify(zero_sig, msg, minus_zero));
    for (const bytes_t &r : {one_plus_p, minus_zero}) {
        bytes_t s = zero_sig;
        std::copy(r.begin(), r.end(), s.begin());
        EXPECT_EQ(-4, verify(s, msg, one)) << hex(r.data(), 32);
    }
    // y = p itself (0 written non-canonically) and y >= p with the other bytes full.
    EXPECT_NE(
        0, ed25519_point_check(
               unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f").data()));
    EXPECT_NE(
        0, ed25519_point_check(
               unhex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f").data()));
    EXPECT_EQ(0, ed25519_point_check(one.data()));
    EXPECT_EQ(0, ed25519_point_check(pub.data()));
    EXPECT_EQ(-1, ed25519_verify(sig.data(), nullptr, 5, pub.data()));
    EXPECT_EQ(-1, ed25519_verify(nullptr, msg.data(), msg.size(), pub.data()));
}

// Random messages signed by OpenSSL's Ed25519 in process: every one verifies, and the same
// with one random bit flipped (message, signature or key) never does.
TEST(Ed25519, RandomMessagesSignedByOpenSsl) {
    const int count = running_under_emulation() ? 200 : 2000;
    EVP_PKEY_CTX *kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    ASSERT_NE(kctx, nullptr);
    EVP_PKEY *key = nullptr;
    ASSERT_EQ(1, EVP_PKEY_keygen_init(kctx));
    ASSERT_EQ(1, EVP_PKEY_keygen(kctx, &key));
    EVP_PKEY_CTX_free(kctx);
    bytes_t pub(32);
    size_t publen = pub.size();
    ASSERT_EQ(1, EVP_PKEY_get_raw_public_key(key, pub.data(), &publen));
    std::mt19937 rng(25519);
    int verified = 0, refused = 0;
    for (int i = 0; i < count; i++) {
        size_t len = i % 50 == 0 ? rng() % 20000 : rng() % 600;
        bytes_t msg(len);
        for (auto &b : msg) b = (uint8_t)rng();
        bytes_t sig(64);
        size_t siglen = sig.size();
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        ASSERT_EQ(1, EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key));
        ASSERT_EQ(1, EVP_DigestSign(md, sig.data(), &siglen, msg.data(), msg.size()));
        EVP_MD_CTX_free(md);
        ASSERT_EQ(0, verify_in_pieces(sig, msg, pub, 1 + rng() % 200)) << i;
        verified++;
        bytes_t m = msg, s = sig, p = pub;
        size_t bits = (msg.size() + 96) * 8, bit = rng() % bits, byte = bit / 8;
        uint8_t flip = (uint8_t)(1u << (bit % 8));
        if (byte < msg.size()) {
            m[byte] ^= flip;
        } else if (byte < msg.size() + 64) {
            s[byte - msg.size()] ^= flip;
        } else {
            p[byte - msg.size() - 64] ^= flip;
        }
        ASSERT_NE(0, verify(s, m, p)) << i << " bit " << bit;
        refused++;
    }
    EVP_PKEY_free(key);
    printf("verified %d OpenSSL signatures, refused %d with one bit flipped\n", verified, refused);
}

// The command-line signer of the build pipeline, and its key files.
TEST(Ed25519, MessagesSignedByTheOpensslCommand) {
    temp_dir_t dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string key = dir.path + "/key.pem", pubfile = dir.path + "/key.pub";
    ASSERT_EQ(0, run("openssl genpkey -algorithm ed25519 -out " + key + " 2>/dev/null"));
    ASSERT_EQ(0, run("openssl pkey -in " + key + " -pubout -out " + pubfile));
    std::string pem = read_text(pubfile);
    bytes_t pub(32);
    ASSERT_EQ(0, ed25519_parse_public_pem(pem.data(), pem.size(), pub.data())) << pem;
    const int count = running_under_emulation() ? 8 : 40;
    std::mt19937 rng(8032);
    std::vector<bytes_t> msgs;
    for (int i = 0; i < count; i++) {
        bytes_t msg(1 + rng() % 3000);  // the command refuses an empty input
        for (auto &b : msg) b = (uint8_t)rng();
        write_bytes(dir.path + "/m" + std::to_string(i), msg);
        msgs.push_back(msg);
    }
    ASSERT_EQ(0, run("cd " + dir.path + " && for i in $(seq 0 " + std::to_string(count - 1) +
                     "); do openssl pkeyutl -sign -rawin -inkey key.pem -in m$i -out s$i || "
                     "exit 1; done"));
    for (int i = 0; i < count; i++) {
        bytes_t sig = read_bytes(dir.path + "/s" + std::to_string(i));
        ASSERT_EQ(64u, sig.size());
        EXPECT_EQ(0, verify(sig, msgs[i], pub)) << i;
        sig[rng() % 64] ^= (uint8_t)(1u << (rng() % 8));
        EXPECT_NE(0, verify(sig, msgs[i], pub)) << i;
    }
}

// ---- public-key file -----------------------------------------------------------------------

TEST(Ed25519PublicKey, PemAsOpensslWritesItAndNothingElse) {
    temp_dir_t dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string ed = dir.path + "/ed.pem", x = dir.path + "/x.pem";
    ASSERT_EQ(
        0, run("openssl genpkey -algorithm ed25519 2>/dev/null | openssl pkey -pubout -out " + ed));
    ASSERT_EQ(
        0, run("openssl genpkey -algorithm x25519 2>/dev/null | openssl pkey -pubout -out " + x));
    const std::string good = read_text(ed);
    bytes_t pub(32), der = unhex("302a300506032b6570032100");
    ASSERT_EQ(0, ed25519_parse_public_pem(good.data(), good.size(), pub.data())) << good;
    // Other line ends are the same key.
    std::string crlf;
    for (char c : good) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    bytes_t pub2(32);
    EXPECT_EQ(0, ed25519_parse_public_pem(crlf.data(), crlf.size(), pub2.data()));
    EXPECT_EQ(pub, pub2);

    struct bad_t {
        std::string text;
        int rc;
    };
    const std::string x25519 = read_text(x);
    const bad_t bad[] = {
        {"", -2},
        {good.substr(0, 40), -3},                // truncated in the body
        {good.substr(0, good.size() - 10), -3},  // truncated in the END line
        {x25519, -5},                            // another algorithm's key
        {good + "junk\n", -3},                   // text after the key
        {"-----BEGIN PRIVATE KEY-----\n" + good.substr(27), -2},
        {"-----BEGIN PUBLIC "
         "KEY-----\nMCowBQYDK2VwAyEA*BxuZT5mRR44v+AJkPu1c8mKGa04+66VMmvhBLDg080=\n"
         "-----END PUBLIC KEY-----\n",
         -4},
        {"-----BEGIN PUBLIC "
         "KEY-----\nMCowBQYDK2VwAyEAlBxuZT5mRR44v+AJkPu1c8mKGa04+66VMmvhBLDg080==\n"
         "-----END PUBLIC KEY-----\n",
         -4},
        // A valid SPKI whose key is y = p + 1: no canonical point.
        {"-----BEGIN PUBLIC "
         "KEY-----\nMCowBQYDK2VwAyEA7v///////////////////////////////////////38=\n"
         "-----END PUBLIC KEY-----\n",
         -6},
    };
    // Keys of small order: the neutral point, all zero bytes (order 4), y = -1 (order 2), the
    // other point of order 4 and two of order 8. Under any of them one forgery verifies all.
    const char *const small[] = {
        "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
        "7P///////////////////////////////////////38=",
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIA=",
        "xxdqcD1N2E+6PAt2DRBnDyogU/osOczGTsf9d5KsA3o=",
        "JuiVj8KyJ7BFw/SJ8u+Y8NXfrAXTxjM5sTgCiG1T/IU=",
    };
    for (const char *key : small) {
        std::string text = std::string("-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA") + key +
                           "\n-----END PUBLIC KEY-----\n";
        bytes_t out(32, 0xAA);
        EXPECT_EQ(-7, ed25519_parse_public_pem(text.data(), text.size(), out.data())) << key;
        EXPECT_EQ(bytes_t(32, 0xAA), out);
    }
    EXPECT_EQ(0, ed25519_small_order(pub.data()));
    for (const bad_t &b : bad) {
        bytes_t out(32, 0xAA);
        EXPECT_EQ(b.rc, ed25519_parse_public_pem(b.text.data(), b.text.size(), out.data()))
            << b.text;
        EXPECT_EQ(bytes_t(32, 0xAA), out);  // nothing written on refusal
    }
    EXPECT_EQ(-1, ed25519_parse_public_pem(nullptr, 0, pub.data()));
}
