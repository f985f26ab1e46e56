/*
 * Pins down how the service client behaves towards its callers: the URLs it builds, the JSON
 * bodies it sends, how it reads answers, and the wording of its failure texts. The first tests run
 * tables of inputs through the single functions. The later ones make real calls to a loopback
 * server inside the test and then look at the requests it received. The state they share is the
 * process environment (app key, CA file, proxies), which the client consults during a call, so a
 * variable has to be set before the call it is meant to affect. The HTTPS fixture builds on the
 * HTTP one and adds a certificate authority and a folder for CA files.
 */
#include "relay/service_client.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "platform/host.h"
#include "relay/app_key.h"
#include "relay/http_post.h"
#include "support/loopback_http_server.h"
#include "support/scoped_env.h"
#include "support/small_stack.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace kesto {
namespace {

using testing::http_response;
using testing::HttpRequestSeen;
using testing::LoopbackHttpServer;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestAuthority;

// Unwraps the parse result without looking at its error, so a text passed in here has to be valid
// JSON. Texts that must fail to parse go to read_api_answer instead.
Json json(std::string_view text) {
  return parse_wire_json(text).value();
}

// Compresses in a single deflate call. An empty result means that zlib failed; it cannot be
// mistaken for output, because even empty data produces a gzip header and trailer.
std::string gzip(const std::string& data) {
  z_stream stream{};
  // 15 window bits, +16 for the gzip wrapper.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return "";
  // deflateBound depends on the parameters set by deflateInit2, so it has to come after it. With a
  // buffer of at least that size, one call with Z_FINISH is enough and no output loop is needed.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 64, '\0');
  // zlib declares next_in without const by default, hence the cast; deflate reads from this buffer
  // and does not write to it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  // Cuts the buffer back to the bytes written. Without this, zero bytes from the oversized buffer
  // would follow the gzip trailer.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // Z_STREAM_END says that the whole input was consumed and the trailer written. Z_OK would mean
  // that the output ran out of room and the stream is incomplete.
  return status == Z_STREAM_END ? out : "";
}

// The root is the base without its trailing slashes, followed by "/api/v1". A base of "/" is thus
// reduced to nothing and gives "/api/v1", the same as an empty base. In the row with blanks the
// last character is a blank, so the slash before it is not a trailing one and stays.
TEST(ServiceRoot, TrailingSlashesGoAndNothingElseChanges) {
  struct Case {
    const char* base;
    const char* root;
  };
  constexpr Case CASES[] = {
      {"https://svc.example", "https://svc.example/api/v1"},
      {"https://svc.example/", "https://svc.example/api/v1"},
      {"https://svc.example///", "https://svc.example/api/v1"},  // all of them, not only one
      {"https://svc.example/base//", "https://svc.example/base/api/v1"},
      {"https://svc.example//base", "https://svc.example//base/api/v1"},  // only trailing ones
      {"svc.example", "svc.example/api/v1"},                              // no scheme added
      {" https://svc.example/ ", " https://svc.example/ /api/v1"},        // no trimming of blanks
      {"/", "/api/v1"},
      {"", "/api/v1"},
  };
  for (const auto& c : CASES) EXPECT_EQ(service_root(c.base), c.root) << c.base;
}

// Success is decided by the status being below 400, with 399 as the last value on this side, and
// not by the 2xx range. The body may be any JSON value; whether it has the right fields is left to
// read_sign_in and read_pairing.
TEST(ReadApiAnswer, BelowFourHundredTheBodyIsTheValueWhateverItsKind) {
  struct Case {
    long status;
    const char* body;
    const char* value;  // as written again
  };
  // The values are compared as text after being written again, so blanks are gone and object keys
  // come out sorted: "token" before "device_id" in the body becomes "device_id" before "token".
  constexpr Case CASES[] = {
      {200, R"({"token":"t","device_id":7})", R"({"device_id":7,"token":"t"})"},
      {201, "[1,2]", "[1,2]"},
      {204, R"("text")", R"("text")"},
      {302, " null ", "null"},  // a redirect is not followed; its body is the answer
      {399, "12", "12"},
  };
  for (const auto& c : CASES) {
    auto value = read_api_answer(c.status, c.body);
    ASSERT_TRUE(value) << c.status << " " << c.body << ": " << value.error();
    EXPECT_EQ(to_wire_json(*value), c.value) << c.body;
  }
}

// From 400 on, the text is "HTTP", the status and then the detail, which is taken from "detail" if
// that is a string, or from "detail.message" if that is one. Anything else, including a body that
// is not JSON, leaves the part after the colon empty. Below 400 an unreadable body gives the
// parser's own message.
TEST(ReadApiAnswer, FailureTexts) {
  struct Case {
    long status;
    std::string body;
    const char* text;
  };
  // Parser columns count from 1 and point at the offending character: in {"token":"t"} x the
  // closing brace is column 13, the blank 14 and the stray x 15.
  const Case cases[] = {
      {401, R"({"detail":"Invalid credentials"})", "HTTP 401: Invalid credentials"},
      {422, R"({"detail":{"message":"Email already registered","field":"email"}})",
       "HTTP 422: Email already registered"},
      {422, R"({"detail":{"message":5}})", "HTTP 422: "},
      {422, R"({"detail":{"msg":"x"}})", "HTTP 422: "},
      {400, R"({"detail":["Invalid credentials"]})", "HTTP 400: "},  // an array
      {400, R"({"detail":7})", "HTTP 400: "},                        // a number
      {400, R"({"detail":null})", "HTTP 400: "},
      {404, R"({"message":"not here"})", "HTTP 404: "},  // a top-level message does not count
      {401, R"(["detail"])", "HTTP 401: "},
      {502, "<html><body><h1>502 Bad Gateway</h1></body></html>", "HTTP 502: "},  // an error page
      {500, "", "HTTP 500: "},
      {503, R"({"detail":"unterminated)", "HTTP 503: "},
      {599, R"({"detail":""})", "HTTP 599: "},
      {200, "<html><body>Welcome</body></html>",
       "Failed to read JSON: parse error at line 1, column 1: "
       "syntax error while parsing value - invalid literal; last read: '<'"},
      {200, "",
       "Failed to read JSON: parse error at line 1, column 1: "
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {200, R"({"token":"t"} x)",
       "Failed to read JSON: parse error at line 1, column 15: syntax error while parsing value - invalid "
       "literal; last read: '\"t\"} x'; expected end of input"},
      {200, "1e400", "Failed to read JSON: number overflow parsing '1e400'"},
  };
  for (const auto& c : cases) {
    auto value = read_api_answer(c.status, c.body);
    ASSERT_FALSE(value) << c.status << " " << c.body;
    EXPECT_EQ(value.error(), c.text) << c.status << " " << c.body;
  }
}

// On a stack as small as a Windows thread's, like the relay worker's.
TEST(ReadApiAnswer, DeepNestingIsReadWithoutRecursing) {
  // 200,000 levels in 400,000 bytes, which stays below the 1 MiB answer limit. Code that used one
  // stack frame per level, whether to parse, inspect or destroy the value, would run out of stack
  // here.
  const std::size_t depth = 200'000;
  const std::string body = std::string(depth, '[') + std::string(depth, ']');
  // The values are created and destroyed inside the lambda, so their destructors run on the small
  // stack too. A failing ASSERT leaves the lambda and not the test, which is why the checks that
  // depend on one another are kept together in here.
  testing::run_with_small_stack([&] {
    auto value = read_api_answer(200, body);
    ASSERT_TRUE(value) << value.error();
    auto sign_in = read_sign_in(*value);
    ASSERT_FALSE(sign_in);
    EXPECT_EQ(sign_in.error(), "no token in response");
    // Takes the failure path through the same depth. The detail is an array, so it adds nothing
    // after the colon.
    auto refused = read_api_answer(400, "{\"detail\":" + body + "}");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "HTTP 400: ");
  });
}

// A missing or non-string token is an error, while an unusable device id quietly becomes 0. An id
// counts when it is written as an integer and fits in 64 signed bits.
TEST(ReadSignIn, TokenAndDeviceId) {
  struct Case {
    const char* answer;
    // The alternative held selects the branch of the loop: a number expects success, a text
    // expects failure.
    std::variant<std::int64_t, const char*> expected;  // the device id, or the failure text
  };
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  // The two rows around the upper limit guard against wrapping: 9223372036854775807 is kept, and
  // 9223372036854775808 must become 0 and not the most negative id.
  const Case cases[] = {
      {R"({"token":"tok"})", 0},  // no device id is no error
      {R"({"token":"tok","device_id":42})", 42},
      {R"({"token":"tok","device_id":-5})", -5},  // negative stays negative
      {R"({"token":"tok","device_id":0})", 0},
      {R"({"token":"tok","device_id":2.5})", 0},                   // a fraction
      {R"({"token":"tok","device_id":5.0})", 0},                   // written as a fraction
      {R"({"token":"tok","device_id":1e2})", 0},                   // written with an exponent
      {R"({"token":"tok","device_id":18446744073709551615})", 0},  // too large
      {R"({"token":"tok","device_id":9223372036854775808})", 0},   // one beyond the largest
      {R"({"token":"tok","device_id":9223372036854775807})", MAX},
      {R"({"token":"tok","device_id":-9223372036854775808})", MIN},
      {R"({"token":"tok","device_id":"7"})", 0},  // not a number
      {R"({"token":"tok","device_id":null})", 0},
      {R"({"token":5,"device_id":1})", "no token in response"},  // a number
      {R"({"token":null})", "no token in response"},
      {R"({"device_id":1})", "no token in response"},
      {R"(["tok"])", "no token in response"},  // not an object
      {R"("tok")", "no token in response"},
      {"null", "no token in response"},
  };
  for (const auto& c : cases) {
    auto result = read_sign_in(json(c.answer));
    if (const auto* text = std::get_if<const char*>(&c.expected)) {
      ASSERT_FALSE(result) << c.answer;
      EXPECT_EQ(result.error(), *text) << c.answer;
    } else {
      ASSERT_TRUE(result) << c.answer << ": " << result.error();
      EXPECT_EQ(result->token, "tok") << c.answer;
      EXPECT_EQ(result->device_id, std::get<std::int64_t>(c.expected)) << c.answer;
    }
  }
}

// Code and session id must both be strings. The lifetime is optional and falls back to 600 unless
// it is a non-negative integer.
TEST(ReadPairing, CodeSessionAndLifetime) {
  struct Case {
    const char* answer;
    std::variant<std::uint64_t, const char*> expected;  // the lifetime, or the failure text
  };
  // A lifetime of 0 is a value in its own right and does not trigger the fallback. The largest
  // unsigned 64-bit number is kept unchanged, so code that adds to the lifetime has to expect it.
  const Case cases[] = {
      {R"({"code":"482913","session_id":"s-1","expires_in":120})", std::uint64_t{120}},
      {R"({"code":"482913","session_id":"s-1"})", std::uint64_t{600}},  // absent
      {R"({"code":"482913","session_id":"s-1","expires_in":-1})", std::uint64_t{600}},
      {R"({"code":"482913","session_id":"s-1","expires_in":90.5})", std::uint64_t{600}},
      {R"({"code":"482913","session_id":"s-1","expires_in":"120"})", std::uint64_t{600}},
      {R"({"code":"482913","session_id":"s-1","expires_in":null})", std::uint64_t{600}},
      {R"({"code":"482913","session_id":"s-1","expires_in":0})", std::uint64_t{0}},
      {R"({"code":"482913","session_id":"s-1","expires_in":18446744073709551615})",
       std::numeric_limits<std::uint64_t>::max()},
      {R"({})", "no pairing code"},  // the code is examined first
      {R"({"session_id":"s-1"})", "no pairing code"},
      {R"({"code":482913,"session_id":"s-1"})", "no pairing code"},
      {R"({"code":"482913"})", "no session id"},
      {R"({"code":"482913","session_id":7})", "no session id"},
      {R"(["482913","s-1"])", "no pairing code"},
      {"null", "no pairing code"},
  };
  for (const auto& c : cases) {
    auto result = read_pairing(json(c.answer));
    if (const auto* text = std::get_if<const char*>(&c.expected)) {
      ASSERT_FALSE(result) << c.answer;
      EXPECT_EQ(result.error(), *text) << c.answer;
    } else {
      ASSERT_TRUE(result) << c.answer << ": " << result.error();
      EXPECT_EQ(result->code, "482913") << c.answer;
      EXPECT_EQ(result->session_id, "s-1") << c.answer;
      EXPECT_EQ(result->expires_in, std::get<std::uint64_t>(c.expected)) << c.answer;
    }
  }
}

TEST(RequestBodies, CompactWithKeysInOrder) {
  EXPECT_EQ(to_wire_json(sign_in_body("ann@example.com", "pä ss\"", Json{{"name", "Studio"}})),
            R"({"device":{"name":"Studio"},"email":"ann@example.com","password":"pä ss\""})");
  EXPECT_EQ(to_wire_json(pairing_body(0)), R"({"device_id":0})");
  EXPECT_EQ(to_wire_json(pairing_body(-5)), R"({"device_id":-5})");
  EXPECT_EQ(to_wire_json(pairing_body(std::numeric_limits<std::int64_t>::min())),
            R"({"device_id":-9223372036854775808})");
}

TEST(DeviceInfo, EightTextsInTheirOrderOfKeys) {
  // Fixes the user name, so that os_user does not depend on the account that runs the test.
  ScopedEnv username("USERNAME", "ann");
  const Json info = device_info("Studio PC");
  EXPECT_EQ(info.size(), 8u);
  for (const auto& [key, value] : info.items()) EXPECT_TRUE(value.is_string()) << key;
  EXPECT_EQ(info["name"], "Studio PC");
  EXPECT_EQ(info["platform"], "windows");
  EXPECT_EQ(info["model"], "x86_64");
  // Host name and hardware address differ between machines, so they are compared with what the
  // platform functions report at this moment. Where these have nothing to report, the field is
  // still present, as an empty text; this keeps the count at eight.
  EXPECT_EQ(info["hostname"], platform::host_name().value_or(""));
  EXPECT_EQ(info["os_user"], "ann");
  const auto address = platform::first_hardware_address();
  EXPECT_EQ(info["mac"], address ? format_hardware_address(*address) : "");
  EXPECT_EQ(info["bundle_id"], "com.tolvar.kesto.receiver");
  EXPECT_EQ(info["app_version"], "1.0.0");
}

// USERNAME is asked first and USER second. A variable is passed over when it is unset or not valid
// Unicode, but not when it is empty; if neither can be used, the name is an empty text.
TEST(DeviceInfo, UserNameFromUsernameThenUser) {
  struct Case {
    const char* username;  // nullptr: unset
    const char* user;
    const char* os_user;
  };
  constexpr Case CASES[] = {
      {"ann", "bob", "ann"},  {nullptr, "bob", "bob"},
      {"\xFF", "bob", "bob"},  // not Unicode: the next one is asked
      {"", "bob", ""},         // set but empty is a value
      {nullptr, nullptr, ""}, {"\xFF", "\xFE", ""},
  };
  for (const auto& c : CASES) {
    // Both variables are set or unset for each row, so that the machine's own values cannot reach
    // the result.
    ScopedEnv username("USERNAME", c.username);
    ScopedEnv user("USER", c.user);
    EXPECT_EQ(device_info("x")["os_user"], c.os_user)
        << (c.username ? c.username : "(unset)") << " / " << (c.user ? c.user : "(unset)");
  }
}

// Each byte takes two digits with its leading zero, so 0x0a becomes "0A" and the text is 17
// characters long whatever the address.
TEST(DeviceInfo, HardwareAddressAsSixUppercaseHexBytes) {
  struct Case {
    std::array<std::uint8_t, 6> address;
    const char* text;
  };
  constexpr Case CASES[] = {
      {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, "00:1A:2B:3C:4D:5E"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "FF:FF:FF:FF:FF:FF"},
      {{0x0a, 0xb0, 0x01, 0x10, 0xcd, 0xef}, "0A:B0:01:10:CD:EF"},
  };
  for (const auto& c : CASES) EXPECT_EQ(format_hardware_address(c.address), c.text) << c.text;
}

// The accepted keys have seven characters of prefix and then 32 lowercase hexadecimal digits, 39
// characters in total. The match covers the whole text: one digit more or less, or a line feed in
// place of the last digit, is refused.
TEST(AppKey, BuiltInKeyHasTheShapeAndTheEnvironmentOverridesIt) {
  EXPECT_TRUE(has_app_key_shape(APP_KEY));
  struct Case {
    const char* key;
    bool shaped;
  };
  constexpr Case CASES[] = {
      {"kst_dev0123456789abcdef0123456789abcdef", true},   {"abcdefg00000000000000000000000000000000", true},
      {"kst_dev0123456789abcdef0123456789abcde", false},    // 31 digits
      {"kst_dev0123456789abcdef0123456789abcdef0", false},  // 33 digits
      {"kst_de10123456789abcdef0123456789abcdef", false},   // a digit in the prefix
      {"KST_DEV0123456789abcdef0123456789abcdef", false},   // uppercase prefix
      {"kst_dev0123456789ABCDEF0123456789abcdef", false},   // uppercase digits
      {"kst_dev0123456789abcdef0123456789abcde\n", false}, {"", false},
  };
  // Each key is tried twice, directly and through the environment. An override with the wrong
  // shape is ignored without an error, and app_key returns the built-in key.
  for (const auto& c : CASES) {
    EXPECT_EQ(has_app_key_shape(c.key), c.shaped) << c.key;
    ScopedEnv key("KESTO_APP_KEY", c.key);
    EXPECT_EQ(app_key(), c.shaped ? std::string(c.key) : std::string(APP_KEY)) << c.key;
  }
  ScopedEnv unset("KESTO_APP_KEY", nullptr);
  EXPECT_EQ(app_key(), APP_KEY);
}

// failure_line is the last step before a text is shown: it replaces secrets with "[hidden]",
// writes control characters as escapes and shortens long texts.
TEST(FailureLine, SecretsHiddenControlsEscapedLengthBounded) {
  struct Case {
    std::string text;
    std::string secret;
    std::string line;
  };
  // The last two rows fix the limit at 300 bytes before the dots. "HTTP 400: " has 10 bytes, so
  // 290 letters fit. With 289 letters the text stands at 299 bytes, and the two-byte "é" would
  // reach 301; it is dropped whole, since cutting at 300 would leave half a character.
  const Case cases[] = {
      {"HTTP 401: wrong password hunter2 for ann", "hunter2", "HTTP 401: wrong password [hidden] for ann"},
      {"hunter2hunter2", "hunter2", "[hidden][hidden]"},
      {"HTTP 401: nothing secret", "", "HTTP 401: nothing secret"},  // an empty secret hides nothing
      {"HTTP 400: two\nlines", "x1", "HTTP 400: two\\nlines"},
      {"HTTP 400: pass\\nword", "pass\nword", "HTTP 400: [hidden]"},  // the secret as it shows once escaped
      {"HTTP 400: pass\nword", "pass\nword", "HTTP 400: [hidden]"},
      {"HTTP 400: \x1b[31mred", "x1", "HTTP 400: \\u{1b}[31mred"},
      {"HTTP 400: " + std::string(400, 'a'), "x1", "HTTP 400: " + std::string(290, 'a') + "..."},
      {"HTTP 400: " + std::string(289, 'a') + "é", "x1", "HTTP 400: " + std::string(289, 'a') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_line(c.text, {c.secret}), c.line) << c.text;
}

// Over HTTP on the loopback interface, with a server that shows what it got.
class ServiceClientOverHttp : public ::testing::Test {
 protected:
  // The secrets are long and distinctive, so that finding one in a failure text cannot be a
  // coincidence.
  static constexpr const char* PASSWORD = "correct horse battery";
  static constexpr const char* TOKEN = "tok-9f8e7d6c5b4a";
  // Must satisfy has_app_key_shape. Otherwise app_key would ignore it and send the built-in key,
  // and the checks of the X-App-Key header would fail.
  static constexpr const char* KEY = "kst_tst0123456789abcdef0123456789abcdef";

  // GoogleTest creates a new fixture object for each test, so these variables are in place before
  // the test body starts.
  ScopedEnv key_{"KESTO_APP_KEY", KEY};
  // A CA file named in the developer's own environment would otherwise be read by the calls, and
  // could make them fail.
  ScopedEnv no_extra_roots_{"KESTO_CA_FILE", nullptr};
  // The loopback server is reached directly, whatever proxy the machine names.
  ScopedEnv no_proxies_[6] = {{"http_proxy", nullptr},  {"https_proxy", nullptr}, {"all_proxy", nullptr},
                              {"HTTPS_PROXY", nullptr}, {"ALL_PROXY", nullptr},   {"NO_PROXY", "*"}};
};

// create_account chooses the path: false posts to login and true to register. The rest of the
// request is the same for both.
TEST_F(ServiceClientOverHttp, SignInPostsTheBodyWithTheKeyToTheRightPath) {
  LoopbackHttpServer server([](const HttpRequestSeen&) {
    return http_response(200, R"({"token":"tok-1","device_id":-5})", {"Content-Type: application/json"});
  });
  for (const bool create_account : {false, true}) {
    // The extra slashes check that sign_in passes its base through service_root; otherwise they
    // would show up in the request line.
    auto signed_in =
        sign_in(server.base_url() + "///", "ann@example.com", PASSWORD, create_account, "Studio");
    ASSERT_TRUE(signed_in) << signed_in.error();
    EXPECT_EQ(signed_in->token, "tok-1");
    EXPECT_EQ(signed_in->device_id, -5);
  }
  const auto requests = server.requests();
  // An ASSERT and not an EXPECT, because the lines below index into the list. The calls ran one
  // after the other, so request 0 is the login and request 1 the registration.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].request_line(), "POST /api/v1/login HTTP/1.1");
  EXPECT_EQ(requests[1].request_line(), "POST /api/v1/register HTTP/1.1");
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("X-App-Key"), KEY);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // An absent header reads as an empty text. There is no token before the sign-in, so nothing
    // may be sent here.
    EXPECT_EQ(request.header("Authorization"), "");
    // RequestBodies pins the form of the body; this checks that it arrives unaltered. device_info
    // is evaluated again here, so the environment must not change between the call and this line.
    EXPECT_EQ(request.body, to_wire_json(sign_in_body("ann@example.com", PASSWORD, device_info("Studio"))));
  }
}

// The token goes into the Authorization header and the device id into the body. An id of 0, which
// read_sign_in gives when the service named none, is sent like any other and not left out.
TEST_F(ServiceClientOverHttp, PairingCarriesTheTokenAndTheDeviceId) {
  LoopbackHttpServer server([](const HttpRequestSeen&) {
    return http_response(200, R"({"code":"482913","session_id":"s-1","expires_in":120})");
  });
  for (const std::int64_t device_id : {std::int64_t{0}, std::int64_t{-5}}) {
    auto pairing = request_pairing(server.base_url() + "/", TOKEN, device_id);
    ASSERT_TRUE(pairing) << pairing.error();
    EXPECT_EQ(pairing->code, "482913");
    EXPECT_EQ(pairing->session_id, "s-1");
    EXPECT_EQ(pairing->expires_in, 120u);
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.request_line(), "POST /api/v1/pair/new HTTP/1.1");
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + TOKEN);
    EXPECT_EQ(request.header("X-App-Key"), KEY);
  }
  EXPECT_EQ(requests[0].body, R"({"device_id":0})");
  EXPECT_EQ(requests[1].body, R"({"device_id":-5})");
}

// Reads the deadline from a default HttpRequest, so changing the default of 60 fails here. The
// second line covers the singular "second".
TEST(NoAnswerInTime, TheDefaultDeadlineGivesTheTextInFull) {
  EXPECT_EQ(no_answer_in_time(HttpRequest{}.deadline_seconds),
            "the Tolvar service did not answer within 60 seconds");
  EXPECT_EQ(no_answer_in_time(1), "the Tolvar service did not answer within 1 second");
}

// A service that takes the request and then sends nothing, or a byte now and
// then (too little for any rate limit to end the call), held the sign-in and
// the window's buttons for as long as it liked.
TEST_F(ServiceClientOverHttp, AServiceThatDoesNotAnswerInTimeIsGivenUp) {
  struct Case {
    const char* label;
    const char* opening;  // sent at once
    const char* trickle;  // then one more of these bytes every 100 ms, over and over
  };
  // The rows stall the call at three points: before the status line, inside a header and inside
  // the body. The announced 1048576 bytes are exactly 1 MiB, which is not over the answer limit,
  // so the deadline has to be what ends the call. At about ten bytes a second the body would take
  // more than a day.
  constexpr Case CASES[] = {
      {"silent", "", ""},
      {"trickling its head", "HTTP/1.1 200 OK\r\nX-Padding: ", "a"},
      {"trickling its body", "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n", "{ "},
  };
  for (const Case& c : CASES) {
    LoopbackHttpServer server([&](const HttpRequestSeen&, const LoopbackHttpServer::Send& send) {
      // Bounded all the same: a client without a deadline fails the test instead of hanging it.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      const std::string_view trickle = c.trickle;
      if (!send(c.opening)) return;
      for (std::size_t sent = 0; std::chrono::steady_clock::now() < give_up; ++sent) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Sends one byte per turn and starts over at the end: for "{ " the turns give "{", " ",
        // "{" and so on. The test for an empty trickle avoids a remainder by zero; such a turn
        // sends an empty piece. The handler ends as soon as send returns false.
        if (!send(trickle.substr(trickle.empty() ? 0 : sent % trickle.size(), 1))) return;
      }
    });
    // Calls http_post directly, because sign_in has no parameter for the deadline. One second
    // instead of the default 60 keeps the three rows quick.
    HttpRequest request{server.base_url() + "/api/v1/login", {}, "{}"};
    request.deadline_seconds = 1;
    const auto start = std::chrono::steady_clock::now();
    auto answer = http_post(request);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(answer) << c.label;
    EXPECT_EQ(answer.error(), "the Tolvar service did not answer within 1 second") << c.label;
    EXPECT_LT(took, std::chrono::seconds(10)) << c.label;  // far above the deadline: no measure of speed
  }
}

TEST_F(ServiceClientOverHttp, GzipAnswerIsInflated) {
  // The long run of equal letters makes the compressed form far smaller than the body, which the
  // assertion on its size confirms. Reading the code therefore depends on real inflation.
  const std::string body =
      R"({"code":"482913","session_id":"s-1","padding":")" + std::string(5000, 'x') + "\"}";
  const std::string compressed = gzip(body);
  ASSERT_FALSE(compressed.empty());
  ASSERT_LT(compressed.size(), body.size() / 10);
  LoopbackHttpServer server([&](const HttpRequestSeen&) {
    return http_response(200, compressed, {"Content-Type: application/json", "Content-Encoding: gzip"});
  });
  auto pairing = request_pairing(server.base_url(), TOKEN, 3);
  ASSERT_TRUE(pairing) << pairing.error();
  EXPECT_EQ(pairing->code, "482913");
  // The body names no lifetime, so this is the fallback of read_pairing.
  EXPECT_EQ(pairing->expires_in, 600u);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Accept-Encoding"), "gzip");
}

// Repeats some answers of the ReadApiAnswer and ReadSignIn tests through a whole sign_in call, to
// show that the texts reach the caller in the same form.
TEST_F(ServiceClientOverHttp, FailureTextsOfRefusalsAndUnreadableAnswers) {
  struct Case {
    std::string response;
    const char* text;
  };
  // In the last row the \n is a JSON escape: parsing turns it into a real line feed, and the
  // failure text shows it as a backslash and an n again. This shows that errors of sign_in have
  // their control characters escaped.
  const Case cases[] = {
      {http_response(401, R"({"detail":"Invalid credentials"})"), "HTTP 401: Invalid credentials"},
      {http_response(422, R"({"detail":{"message":"Email already registered"}})"),
       "HTTP 422: Email already registered"},
      {http_response(502, "<html><body>Bad Gateway</body></html>", {"Content-Type: text/html"}),
       "HTTP 502: "},
      {http_response(200, "<html><body>Welcome</body></html>", {"Content-Type: text/html"}),
       "Failed to read JSON: parse error at line 1, column 1: "
       "syntax error while parsing value - invalid literal; last read: '<'"},
      {http_response(200, R"({"token":7})"), "no token in response"},
      {http_response(200, "[]"), "no token in response"},
      {http_response(400, R"({"detail":"line one\nline two"})"), "HTTP 400: line one\\nline two"},
  };
  for (const auto& c : cases) {
    LoopbackHttpServer server([&](const HttpRequestSeen&) { return c.response; });
    auto signed_in = sign_in(server.base_url(), "ann@example.com", PASSWORD, false, "Studio");
    ASSERT_FALSE(signed_in) << c.text;
    EXPECT_EQ(signed_in.error(), c.text);
  }
}

TEST_F(ServiceClientOverHttp, NoFailureTextHoldsThePasswordTheTokenOrTheKey) {
  // A server that quotes back what it was sent, in every way an answer can
  // reach a failure text.
  const std::function<std::string(const HttpRequestSeen&)> echoes[] = {
      [](const HttpRequestSeen& r) {
        // The quoted body holds the password when the request is a sign-in.
        return http_response(401, Json{{"detail", r.body}}.dump());
      },
      [](const HttpRequestSeen& r) {
        // The head holds the app key in both calls and the bearer token in the pairing call.
        return http_response(401, Json{{"detail", r.head}}.dump());
      },
      [](const HttpRequestSeen& r) {
        return http_response(422, Json{{"detail", {{"message", r.head + r.body}}}}.dump());
      },
      [](const HttpRequestSeen& r) { return http_response(200, "\"" + r.header("X-App-Key")); },
      [](const HttpRequestSeen& r) { return http_response(200, "\"" + r.header("Authorization")); },
      [](const HttpRequestSeen& r) {
        const auto body = json(r.body);
        // The answer opens a string and does not close it, so the parser fails and its message
        // quotes what it last read. A pairing body has no password; the default then leaves a lone
        // quote, which is just as unreadable.
        return http_response(200, "\"" + body.value("password", std::string("")));
      },
  };
  for (std::size_t i = 0; i < std::size(echoes); ++i) {
    LoopbackHttpServer server(echoes[i]);
    // Both calls are needed to cover the three secrets: the sign-in carries the password, the
    // pairing carries the token, and both carry the key.
    auto signed_in = sign_in(server.base_url(), "ann@example.com", PASSWORD, false, "Studio");
    auto pairing = request_pairing(server.base_url(), TOKEN, 1);
    ASSERT_FALSE(signed_in) << "echo " << i;
    ASSERT_FALSE(pairing) << "echo " << i;
    for (const auto* text : {&signed_in.error(), &pairing.error()}) {
      EXPECT_EQ(text->find(PASSWORD), std::string::npos) << "echo " << i << ": " << *text;
      EXPECT_EQ(text->find(TOKEN), std::string::npos) << "echo " << i << ": " << *text;
      EXPECT_EQ(text->find(KEY), std::string::npos) << "echo " << i << ": " << *text;
    }
  }
}

TEST_F(ServiceClientOverHttp, AnswerLargerThanOneMebibyteEndsTheCall) {
  // The brackets and quotes add 4 bytes to MAX_ANSWER_BYTES, so the answer is just over the limit.
  const std::string large = "[\"" + std::string(MAX_ANSWER_BYTES, 'x') + "\"]";
  const std::string bomb = gzip(large);
  // Compressed, the answer is far below the limit. The refusal of the second response therefore
  // shows that the bytes are counted after inflation.
  ASSERT_LT(bomb.size(), 64u * 1024);
  for (const auto& response :
       {http_response(200, large), http_response(200, bomb, {"Content-Encoding: gzip"})}) {
    LoopbackHttpServer server([&](const HttpRequestSeen&) { return response; });
    auto answer = api_post(server.base_url() + "/api/v1/login", std::nullopt, Json::object());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "the answer is larger than 1 MiB");
  }
}

// The first token would add a header of its own to the request if it were sent as it is. The check
// is made before anything goes out, so the server sees no request, and the error does not quote
// the token.
TEST_F(ServiceClientOverHttp, TokenThatWouldEndItsHeaderIsNotSent) {
  LoopbackHttpServer server([](const HttpRequestSeen&) { return http_response(200, "{}"); });
  for (const char* token : {"tok\r\nX-Other: 1", "tok\n", "t\x01k"}) {
    auto pairing = request_pairing(server.base_url(), token, 1);
    ASSERT_FALSE(pairing);
    EXPECT_EQ(pairing.error(), "the bearer token holds a character that cannot be sent in a header");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ServiceClientOverHttp, TransportFailuresAreTheClientsOwnDescription) {
  // The inner block destroys the server but keeps its URL, which leaves an address on which
  // nothing listens any more. Its handler exists only because the constructor needs one.
  std::string closed_port_url;
  {
    LoopbackHttpServer closed([](const HttpRequestSeen&) { return std::string(); });
    closed_port_url = closed.base_url();
  }
  auto refused = sign_in(closed_port_url, "ann@example.com", PASSWORD, false, "Studio");
  ASSERT_FALSE(refused);
  // Compares the beginning alone, because the port number differs from run to run.
  EXPECT_TRUE(refused.error().starts_with("Failed to connect to 127.0.0.1 port")) << refused.error();

  // A base URL without a scheme is passed on unchanged and fails in the client.
  LoopbackHttpServer server([](const HttpRequestSeen&) { return http_response(200, R"({"token":"t"})"); });
  const std::string no_scheme = server.base_url().substr(std::string("http://").size());
  struct Case {
    std::string base;
    const char* text;
  };
  const Case cases[] = {
      {no_scheme, "Unsupported URL scheme"},  // "127.0.0.1" taken for the scheme
      {"svc.example", "Bad scheme"},
      {"", "Bad scheme"},
      {" " + server.base_url(), "Bad scheme"},
      {"file:///etc", "Protocol \"file\" not supported or disabled in libcurl"},
  };
  for (const auto& c : cases) {
    auto signed_in = sign_in(c.base, "ann@example.com", PASSWORD, false, "Studio");
    ASSERT_FALSE(signed_in) << c.base;
    EXPECT_EQ(signed_in.error(), c.text) << c.base;
  }
  EXPECT_TRUE(server.requests().empty());
}

// The base URL is plain HTTP, where no certificate is needed, and the call still fails before a
// request is sent. A wrong KESTO_CA_FILE is thus reported whatever the scheme.
TEST_F(ServiceClientOverHttp, UnreadableExtraCaFileFailsWithItsName) {
  LoopbackHttpServer server([](const HttpRequestSeen&) { return http_response(200, R"({"token":"t"})"); });
  ScopedEnv missing("KESTO_CA_FILE", "/nonexistent/ca.pem");
  auto signed_in = sign_in(server.base_url(), "ann@example.com", PASSWORD, false, "Studio");
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error(), "cannot open the CA file /nonexistent/ca.pem (KESTO_CA_FILE)");
  // Replaces the value set by the variable above, which is still in scope. /dev/null can be opened
  // but holds nothing, so this reaches the second failure: a readable file without a certificate.
  ScopedEnv empty("KESTO_CA_FILE", "/dev/null");
  signed_in = sign_in(server.base_url(), "ann@example.com", PASSWORD, false, "Studio");
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error(), "no certificate in the CA file /dev/null (KESTO_CA_FILE)");
  EXPECT_TRUE(server.requests().empty());
}

// Over HTTPS on the loopback interface, with an authority made by the test.
class ServiceClientOverHttps : public ServiceClientOverHttp {
 protected:
  // Static, so that its address can be passed to the server as a plain function.
  static std::string answer(const HttpRequestSeen&) {
    return http_response(200, R"({"token":"t","device_id":4})");
  }

  // Made anew for each test, so the system's roots cannot contain it.
  TestAuthority authority_;
  TempDir folder_;
};

TEST_F(ServiceClientOverHttps, ExtraCaFileIsTrustedBesideTheSystemRoots) {
  // The certificate names the address used in the base URL, so the unknown issuer is what causes
  // the refusal. tls is declared before the server, which holds a plain pointer to it, and is
  // therefore destroyed after it.
  auto tls = authority_.server("IP:127.0.0.1");
  LoopbackHttpServer server(&ServiceClientOverHttps::answer, tls.get());

  // Not trusted by the system: the certificate is checked and refused.
  auto refused = sign_in(server.base_url(), "ann@example.com", PASSWORD, false, "Studio");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "SSL certificate problem: unable to get local issuer certificate");
  // The handshake fails before the request is written, so neither the password nor the key reaches
  // the server.
  EXPECT_TRUE(server.requests().empty());

  // Another authority first in the file: every certificate in it counts.
  TestAuthority other;
  folder_.write("ca.pem", other.certificate_pem() + authority_.certificate_pem());
  // Set while the server is running and after a refused call, and the next call already heeds it:
  // the file is looked up per call and not once per process.
  ScopedEnv ca_file("KESTO_CA_FILE", testing::utf8_text(folder_ / "ca.pem").c_str());
  auto signed_in = sign_in(server.base_url(), "ann@example.com", PASSWORD, false, "Studio");
  ASSERT_TRUE(signed_in) << signed_in.error();
  EXPECT_EQ(signed_in->device_id, 4);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("X-App-Key"), KEY);
}

// Here the authority is in the CA file, so the chain is accepted and the name is the remaining
// reason to refuse: the certificate is for other.example, while the client connects to 127.0.0.1.
TEST_F(ServiceClientOverHttps, HostNameIsChecked) {
  auto tls = authority_.server("DNS:other.example");
  LoopbackHttpServer server(&ServiceClientOverHttps::answer, tls.get());
  folder_.write("ca.pem", authority_.certificate_pem());
  ScopedEnv ca_file("KESTO_CA_FILE", testing::utf8_text(folder_ / "ca.pem").c_str());
  auto refused = sign_in(server.base_url(), "ann@example.com", PASSWORD, false, "Studio");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "SSL: no alternative certificate subject name matches target host name '127.0.0.1'");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace kesto
