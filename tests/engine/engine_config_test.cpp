// config.json loading and merging, NAT64 encoding, endpoint selection and key
// decoding against real files and real GnuTLS keys.
#include <gnutls/abstract.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "common/service.h"
#include "engine/config/config.h"
#include "engine/config/endpoint.h"
#include "engine/config/engine_log.h"
#include "engine/config/keys.h"

namespace ostrel::engine {
namespace {

namespace fs = std::filesystem;

// Each test starts and ends with the global appConfig, configLoaded and engineNAT64Prefix reset,
// because LoadConfig merges into these globals and a value left by one test would change what the
// next one sees; files go to a temporary directory named by the process id, removed in TearDown.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appConfig = Config{};
    configLoaded = false;
    // Several tests overwrite the prefix, and EmptyNat64PrefixLeavesTheEngineValue checks that it
    // stays at this service constant, so it must be set again before every test.
    engineNAT64Prefix = service::kFremontNAT64Prefix;
    dir_ = fs::temp_directory_path() / ("ostrel-config-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    appConfig = Config{};
    configLoaded = false;
    engineNAT64Prefix = service::kFremontNAT64Prefix;
  }
  // The ofstream is a temporary, so it is flushed and closed at the end of the statement, before
  // the returned path is handed to LoadConfig.
  std::string write(const std::string& name, const std::string& text) {
    auto path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }
  fs::path dir_;
};

TEST_F(ConfigTest, LaterLoadsMergeIntoEarlierValues) {
  // The unknown member with its nested array is ignored rather than failing the load.
  ASSERT_TRUE(LoadConfig(write("a.json", R"({"endpoint_v4":"192.0.2.1","endpoint_h2_v4":"192.0.2.2",
      "nat64_prefix":"64:ff9b::","unknown":{"x":[1,2]}})")));
  EXPECT_TRUE(configLoaded);
  EXPECT_EQ(engineNAT64Prefix, "64:ff9b::");

  // The daemon overrides the prefix; a file without "endpoint_h2_v4" and
  // without "nat64_prefix" keeps the earlier members and sets the kept prefix again.
  engineNAT64Prefix = "";
  // A member set to null ("ipv4") is accepted, and members absent from this second file keep their
  // values from the first.
  ASSERT_TRUE(LoadConfig(write("b.json", R"({"endpoint_v4":"198.51.100.1","ipv4":null})")));
  EXPECT_EQ(appConfig.EndpointV4, "198.51.100.1");
  EXPECT_EQ(appConfig.EndpointH2V4, "192.0.2.2");
  EXPECT_EQ(engineNAT64Prefix, "64:ff9b::");
}

TEST_F(ConfigTest, EmptyNat64PrefixLeavesTheEngineValue) {
  // An empty string here is not applied, so the value SetUp put in engineNAT64Prefix survives the
  // load.
  ASSERT_TRUE(LoadConfig(write("a.json", R"({"nat64_prefix":""})")));
  EXPECT_EQ(engineNAT64Prefix, service::kFremontNAT64Prefix);
}

TEST_F(ConfigTest, KeysMatchWithoutRegardToCaseAndTrailingTextIsNotRead) {
  // "Endpoint_V4" with mixed case fills EndpointV4, and the word after the closing brace does not
  // fail the load.
  ASSERT_TRUE(LoadConfig(write("a.json", R"({"Endpoint_V4":"192.0.2.9"} trailing)")));
  EXPECT_EQ(appConfig.EndpointV4, "192.0.2.9");
}

TEST_F(ConfigTest, DecodeErrorsNeverQuoteTheFile) {
  // The missing comma between the two members makes the decode fail while the key text is still in
  // the input.
  const std::string secret = "c2MmpvB9JNoreA6rNQFrqsipfO==";
  auto r = LoadConfig(write("bad.json", R"({"private_key":")" + secret + R"(" "id":"x"})"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to decode config file: ")) << r.error().message();
  // The search uses only the first four characters of the key, so even a partly quoted key would
  // fail the check.
  EXPECT_EQ(r.error().message().find("c2Vj"), std::string::npos) << r.error().message();
  EXPECT_FALSE(configLoaded);
}

// The user can write the file; nesting that no configuration comes near is
// refused before a tree is built of it. What follows the one value is not read.
TEST_F(ConfigTest, NestingBeyondTheBoundIsRefused) {
  // nested(depth) gives depth opening brackets and then as many closing ones; nested(2) is "[[]]".
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // PrivateKey stays empty afterwards, so the depth check refuses the file before any member, even
  // one after the deep array, is applied.
  auto r = LoadConfig(write("deep.json", "{\"x\":" + nested(100000) + ",\"private_key\":\"c2VjcmV0\"}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to decode config file: json nested deeper than 64 levels");
  EXPECT_FALSE(configLoaded);
  EXPECT_EQ(appConfig.PrivateKey, "");

  // Sixty-three arrays inside the top-level object make 64 levels, and that load succeeds; the
  // 100000-deep text after the object's closing brace is never read, so it does not trip the
  // bound.
  ASSERT_TRUE(
      LoadConfig(write("bound.json", "{\"x\":" + nested(63) + ",\"endpoint_v4\":\"192.0.2.7\"} " + nested(100000))));
  EXPECT_EQ(appConfig.EndpointV4, "192.0.2.7");
  EXPECT_TRUE(configLoaded);
}

TEST_F(ConfigTest, MemberOfTheWrongTypeFailsAfterTheOthersAreApplied) {
  // The number 7 is the wrong type for endpoint_v4, while the other two members are well formed.
  auto r = LoadConfig(write("t.json", R"({"endpoint_v4":7,"endpoint_v6":"2001:db8::1","private_key":"secret"})"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to decode config file: json: member \"endpoint_v4\""))
      << r.error().message();
  // The load returns an error, yet endpoint_v6 is already in appConfig: a failed load can leave
  // appConfig partly changed, with configLoaded still false.
  EXPECT_EQ(appConfig.EndpointV6, "2001:db8::1");
  EXPECT_FALSE(configLoaded);
}

TEST_F(ConfigTest, MissingFile) {
  auto r = LoadConfig((dir_ / "none.json").string());
  ASSERT_FALSE(r);
  // The message has the form "open <path>: <reason>", with the reason in lower case.
  EXPECT_EQ(r.error().message(), "failed to open config file: open " + (dir_ / "none.json").string() +
                                     ": no such file or directory");
}

TEST_F(ConfigTest, APlantedFileIsRefusedAtOnce) {
  // A FIFO would block the daemon's start for good; a device has no end.
  auto fifo = (dir_ / "fifo.json").string();
  // Opening a FIFO for reading blocks until a writer appears, so this test would hang, not fail,
  // if the file were opened without its type being checked first.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // /dev/zero is a character device that never reaches end of file; it gets the same "not a
  // regular file" text as the FIFO.
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    auto r = LoadConfig(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(), "failed to open config file: open " + path + ": not a regular file");
  }
  EXPECT_FALSE(configLoaded);
}

TEST_F(ConfigTest, Nat64Encoding) {
  struct Case {
    const char* prefix;
    const char* v4;
    const char* want;  // nullptr: fails
  } cases[] = {
      {"64:ff9b::", "192.0.2.1", "64:ff9b::c000:201"},
      {"64:ff9b::", "10.0.0.1", "64:ff9b::a00:1"},
      {"64:ff9b::", "::ffff:10.0.0.1", "64:ff9b::a00:1"},
      {"2602:fc59:b0:64::", "162.159.198.1", "2602:fc59:b0:64::a29f:c601"},
      {"64:ff9b::", "2001:db8::1", nullptr},
      {"64:ff9b::", "not-an-ip", nullptr},
      {"64:ff9b:1:2:3:4:5:6:7::", "192.0.2.1", nullptr},
  };
  for (const auto& c : cases) {
    engineNAT64Prefix = c.prefix;
    auto r = nat64Encode(c.v4);
    if (!c.want) {
      EXPECT_FALSE(r) << c.prefix << " " << c.v4;
      continue;
    }
    ASSERT_TRUE(r) << c.v4 << ": " << r.error().message();
    EXPECT_EQ(r->toString(), c.want);
  }
  // An octet above 255 makes the input invalid, and the message quotes the input as given.
  engineNAT64Prefix = "64:ff9b::";
  EXPECT_EQ(nat64Encode("300.1.1.1").error().message(), "invalid IPv4 \"300.1.1.1\"");
}

TEST_F(ConfigTest, EndpointSelection) {
  const std::string docs = service::kDocumentationURL;
  const std::string defaultH2 = std::string(service::kHTTP2EndpointV4) + ":443";
  // The cases show the rules. HTTP/2 over IPv6 needs endpoint_h2_v6, which may also hold an IPv4
  // literal. HTTP/2 over IPv4 falls back to the service endpoint when endpoint_h2_v4 is empty. For
  // HTTP/3 over IPv6 with endpoint_v6 2606:4700:103::1, the NAT64 form of endpoint_v4 is used
  // instead, but only when endpoint_v4 is an address and the prefix parses; otherwise endpoint_v6
  // is kept. The 2602:fc59:… endpoint is kept even when both of those hold.
  struct Case {
    const char* name;
    Config config;
    const char* prefix;
    bool http2, ipv6;
    std::string want;  // host:port, or the error text
    bool ok;
  } cases[] = {
      {"h2 v6", {.EndpointH2V6 = "2001:db8::2"}, "64:ff9b::", true, true, "[2001:db8::2]:443", true},
      {"h2 v6 v4 literal accepted", {.EndpointH2V6 = "192.0.2.7"}, "", true, true, "192.0.2.7:443", true},
      {"h2 v6 empty", {}, "", true, true,
       "--http2 with --ipv6 requires config endpoint_h2_v6 to be set; see " + docs, false},
      {"h2 v6 bad", {.EndpointH2V6 = "host.example"}, "", true, true,
       "invalid endpoint_h2_v6 value \"host.example\"; see " + docs, false},
      {"h2 v4", {.EndpointH2V4 = "192.0.2.2"}, "", true, false, "192.0.2.2:443", true},
      {"h2 v4 default", {}, "", true, false, defaultH2, true},
      {"h2 v4 bad", {.EndpointH2V4 = "x"}, "", true, false, "invalid endpoint_h2_v4 value \"x\"; see " + docs, false},
      {"h3 v6 service prefix via nat64", {.EndpointV4 = "192.0.2.1", .EndpointV6 = "2606:4700:103::1"},
       "64:ff9b::", false, true, "[64:ff9b::c000:201]:443", true},
      {"h3 v6 service prefix, v4 no ip", {.EndpointV4 = "nope", .EndpointV6 = "2606:4700:103::1"}, "64:ff9b::",
       false, true, "[2606:4700:103::1]:443", true},
      {"h3 v6 service prefix, bad nat64 prefix", {.EndpointV4 = "192.0.2.1", .EndpointV6 = "2606:4700:103::1"},
       "zz::", false, true, "[2606:4700:103::1]:443", true},
      {"h3 v6 outside prefix kept", {.EndpointV4 = "192.0.2.1", .EndpointV6 = "2602:fc59:b0:64::a29f:c601"},
       "64:ff9b::", false, true, "[2602:fc59:b0:64::a29f:c601]:443", true},
      {"h3 v6 bad", {.EndpointV6 = "bad"}, "", false, true, "invalid endpoint_v6 value \"bad\"", false},
      {"h3 v4", {.EndpointV4 = "162.159.198.1"}, "", false, false, "162.159.198.1:443", true},
      {"h3 v4 mapped", {.EndpointV4 = "::ffff:192.0.2.3"}, "", false, false, "192.0.2.3:443", true},
      {"h3 v4 empty", {}, "", false, false, "invalid endpoint_v4 value \"\"", false},
  };
  // appConfig and the prefix are replaced whole for each case, so no case inherits another case's
  // members.
  for (const auto& c : cases) {
    appConfig = c.config;
    engineNAT64Prefix = c.prefix;
    // The port argument is appended to the host, with IPv6 hosts in brackets.
    auto r = SelectEndpointFromConfig(c.http2, c.ipv6, 443);
    if (c.ok) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->toString(), c.want) << c.name;
      // Endpoints for HTTP/2 must be TCP and HTTP/3 ones must not.
      EXPECT_EQ(r->isTcp(), c.http2) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
}

TEST_F(ConfigTest, Http2EndpointLogLines) {
  std::vector<std::string> lines;
  // The sink captures lines by reference and is cleared before the test returns, so later log
  // lines cannot reach a destroyed vector.
  setEngineLogSink([&](std::string_view l) { lines.emplace_back(l); });
  LogHTTP2Endpoint(EndpointAddr{EndpointAddr::Network::Tcp, *IpAddress::parse("2001:db8::1"), 443});
  setEngineLogSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string("HTTP/2 mode enabled. See ") + service::kDocumentationURL);
  EXPECT_EQ(lines[1], "Using HTTP/2 endpoint [2001:db8::1]:443");
}

// publicPem wraps the key's SubjectPublicKeyInfo bytes in a "PUBLIC KEY" PEM block, the form
// GetEcEndpointPublicKey reads.
std::string publicPem(const EcPrivateKey& key) { return pemEncode("PUBLIC KEY", *key.publicKey()->spki()); }

TEST_F(ConfigTest, KeysDecodeAndCompareByPoint) {
  // For each curve, the private key is stored as base64 of its SEC1 encoding and the public key as
  // PEM after a line of other text, which the reader must skip.
  for (auto curve : {GNUTLS_ECC_CURVE_SECP256R1, GNUTLS_ECC_CURVE_SECP384R1}) {
    auto key = EcPrivateKey::generate(curve);
    ASSERT_TRUE(key);
    appConfig.PrivateKey = base64Encode(*key->sec1());
    appConfig.EndpointPubKey = "leading text\n" + publicPem(*key);
    // Called on a fresh Config{}, the getters still find the keys the test put in appConfig.
    auto priv = Config{}.GetEcPrivateKey();
    ASSERT_TRUE(priv) << priv.error().message();
    EXPECT_EQ(priv->curve(), curve);
    auto pub = Config{}.GetEcEndpointPublicKey();
    ASSERT_TRUE(pub) << pub.error().message();
    EXPECT_TRUE(pub->sameKey(*priv->publicKey()));
    // A fresh key on the same curve must not compare equal, so sameKey does not pass on the curve
    // alone.
    EXPECT_FALSE(pub->sameKey(*EcPrivateKey::generate(curve)->publicKey()));
  }
}

TEST_F(ConfigTest, KeyDecodingErrors) {
  // An RSA key gives a well-formed SPKI PEM of the wrong algorithm. Only its PEM text is kept, so
  // the private half is released once the PEM is built.
  gnutls_privkey_t rsa = nullptr;
  gnutls_privkey_init(&rsa);
  ASSERT_EQ(gnutls_privkey_generate(rsa, GNUTLS_PK_RSA, 1024, 0), 0);
  gnutls_pubkey_t rsaPub = nullptr;
  gnutls_pubkey_init(&rsaPub);
  gnutls_pubkey_import_privkey(rsaPub, rsa, 0, 0);
  EcPublicKey rsaKey(rsaPub);
  std::string rsaPem = pemEncode("PUBLIC KEY", *rsaKey.spki());
  gnutls_privkey_deinit(rsa);

  // "AB*D" fails base64 at the '*' in byte 2. "QUJD" decodes but is far too short for a key, so
  // both parsers fail. "just text" holds no PEM block. The RSA block parses, but it is not ECDSA.
  struct Case {
    const char* name;
    std::string privateKey, pubKey;
    std::string wantPriv, wantPub;
  } cases[] = {
      {"bad base64", "AB*D", "", "failed to decode private key: illegal base64 data at input byte 2",
       "failed to decode endpoint public key"},
      {"short base64", "QUJD", "-----BEGIN PUBLIC KEY-----\nQUJD\n-----END PUBLIC KEY-----\n",
       "failed to parse private key: ", "failed to parse public key: "},
      {"no pem block", "", "just text", "failed to parse private key: ", "failed to decode endpoint public key"},
      {"rsa", "", rsaPem, "failed to parse private key: ", "failed to assert public key as ECDSA"},
  };
  for (const auto& c : cases) {
    appConfig.PrivateKey = c.privateKey;
    appConfig.EndpointPubKey = c.pubKey;
    auto priv = appConfig.GetEcPrivateKey();
    ASSERT_FALSE(priv) << c.name;
    // Only the fixed start of each error is compared; the text after "failed to parse …: " is not
    // pinned.
    EXPECT_TRUE(priv.error().message().starts_with(c.wantPriv)) << c.name << ": " << priv.error().message();
    auto pub = appConfig.GetEcEndpointPublicKey();
    ASSERT_FALSE(pub) << c.name;
    EXPECT_TRUE(pub.error().message().starts_with(c.wantPub)) << c.name << ": " << pub.error().message();
  }
}

TEST(Base64, RoundTripsAndRejectsLikeTheStandardAlphabet) {
  // The inputs run from 0 to 4 bytes, which covers each remainder modulo 3 and so each padding
  // case.
  for (std::string s : {"", "a", "ab", "abc", "abcd", "\xff\x00\x10"}) {
    auto enc = base64Encode({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
    auto dec = base64Decode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(std::string(dec->begin(), dec->end()), s);
  }
  // Line breaks, including CR, are skipped between quanta: "QUJD" and "RA==" give 3 + 1 = 4 bytes.
  EXPECT_EQ(base64Decode("QUJD\nRA==\r\n").valueOr({}).size(), 4u);
  // Three characters are not a whole quantum, and the error points to byte 0, where that quantum
  // starts.
  EXPECT_EQ(base64Decode("QUJ").error().message(), "illegal base64 data at input byte 0");
  // Data after a padded quantum is refused at its first byte, here 4.
  EXPECT_EQ(base64Decode("QQ==QQ==").error().message(), "illegal base64 data at input byte 4");
  // A single character before the padding cannot make a byte, so the error is at byte 1.
  EXPECT_EQ(base64Decode("Q===").error().message(), "illegal base64 data at input byte 1");
  // '-' belongs only to the URL-safe alphabet and is refused at its index, 4.
  EXPECT_EQ(base64Decode("QUJD-").error().message(), "illegal base64 data at input byte 4");
}

// bytesOf turns a success into its bytes as a string and a failure into "error: " plus the
// message, so each case compares one string.
std::string bytesOf(const Result<Bytes>& r) { return r ? std::string(r->begin(), r->end()) : "error: " + r.error().message(); }

// BEGIN must start a line and be followed by a line end. END must name the same type as BEGIN, but
// that type is never compared with "PUBLIC KEY". Blanks in the body are dropped. A block whose
// body fails to decode is skipped, so a later block or an inner one can win.
TEST(PemBlock, TheFirstBlockThatDecodesWins) {
  struct Case {
    const char* name;
    std::string text, want;
  } cases[] = {
      {"after other text", "key:\n-----BEGIN PUBLIC KEY-----\nQUJD\nRA==\n-----END PUBLIC KEY-----\n", "ABCD"},
      {"type unchecked, blanks dropped", "-----BEGIN X-----\n Q U\tJD\r\n-----END X-----", "ABC"},
      {"bad body, then a good block", "-----BEGIN A-----\nQU*D\n-----END A-----\n-----BEGIN B-----\nQUJD\n-----END B-----\n",
       "ABC"},
      {"END of another type", "-----BEGIN A-----\nQUJD\n-----END B-----\n", "error: no PEM block"},
      {"a block inside another", "-----BEGIN A-----\n-----BEGIN B-----\nQUJD\n-----END B-----\n-----END A-----\n", "ABC"},
      {"BEGIN not at a line start", " -----BEGIN A-----\nQUJD\n-----END A-----\n", "error: no PEM block"},
      {"no END", "-----BEGIN A-----\nQUJD\n", "error: no PEM block"},
      {"no line end after BEGIN", "-----BEGIN A-----", "error: no PEM block"},
  };
  for (const auto& c : cases) EXPECT_EQ(bytesOf(firstPemBlock(c.text)), c.want) << c.name;
}

// A config.json may hold a mebibyte of BEGIN lines; each must not make the
// reader look through all the rest again.
TEST(PemBlock, ManyBeginLinesAreOnePass) {
  // fill appends line(i) for i = 0, 1, … until the text reaches 1 MiB (1 << 20 bytes).
  auto fill = [](auto line) {
    std::string text;
    for (size_t i = 0; text.size() < (1u << 20); ++i) text += line(i);
    return text;
  };
  const std::string good = "-----BEGIN PUBLIC KEY-----\nQUJD\n-----END PUBLIC KEY-----\n";
  struct Case {
    const char* name;
    std::string text, want;
  } cases[] = {
      {"one type", fill([](size_t) { return "-----BEGIN A-----\n"; }), "error: no PEM block"},
      {"a type each", fill([](size_t i) { return "-----BEGIN A" + std::to_string(i) + "-----\n"; }),
       "error: no PEM block"},
      {"bodies without END", fill([](size_t) { return "-----BEGIN A-----\n" + std::string(64, 'Q') + "\n"; }),
       "error: no PEM block"},
      {"a good block at the end", fill([](size_t) { return "-----BEGIN A-----\n"; }) + good, "ABC"},
  };
  for (const auto& c : cases) {
    auto started = std::chrono::steady_clock::now();
    // Each case must finish within a second, so a search that starts over at every BEGIN line
    // fails here.
    EXPECT_EQ(bytesOf(firstPemBlock(c.text)), c.want) << c.name;
    // A scan that starts over at every BEGIN line takes minutes here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::engine
