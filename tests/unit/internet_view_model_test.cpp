#include "ui/internet_view_model.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/receiver_app.h"
#include "support/temp_dir.h"

namespace kesto::ui {
namespace {

TEST(PercentEncodeComponent, KeepsOnlyTheUnreservedBytes) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  const Case cases[] = {
      {"a:b/c", "a%3Ab%2Fc"},
      {"my server", "my%20server"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"\u00E9", "%C3%A9"},               // one group per UTF-8 byte, upper-case hex
      {"\U0001F4E6", "%F0%9F%93%A6"},     // four bytes, four groups
      {std::string("a\0b", 3), "a%00b"},  // a NUL byte is a byte like any other
      {"%+&=?#", "%25%2B%26%3D%3F%23"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_encode_component(c.text), c.encoded) << c.text;
}

TEST(PairingUri, ServerWithoutTrailingSlashesEncodedAndCodeAsItCame) {
  struct Case {
    std::string url;
    std::string code;
    std::string uri;
  };
  const Case cases[] = {
      {"https://relay.example", "AB12", "tolvar://pair?server=https%3A%2F%2Frelay.example&code=AB12"},
      {"https://relay.example//", "AB12", "tolvar://pair?server=https%3A%2F%2Frelay.example&code=AB12"},
      {"a:b/c", "X", "tolvar://pair?server=a%3Ab%2Fc&code=X"},
      {"my server", "X", "tolvar://pair?server=my%20server&code=X"},
      {"https://h\u00E9.example/", "X", "tolvar://pair?server=https%3A%2F%2Fh%C3%A9.example&code=X"},
      {"https://relay.example", "a&b=c d/%",
       "tolvar://pair?server=https%3A%2F%2Frelay.example&code=a&b=c d/%"},
      {"///", "", "tolvar://pair?server=&code="},
  };
  for (const Case& c : cases) EXPECT_EQ(pairing_uri(c.url, c.code), c.uri) << c.url;
}

TEST(SpelledCode, OneSpaceBetweenCharactersNoneAtTheEnd) {
  struct Case {
    std::string code;
    std::string spelled;
  };
  const Case cases[] = {
      {"AB12", "A B 1 2"}, {"Z", "Z"}, {"", ""}, {"\u00C5\u00C4", "\u00C5 \u00C4"},  // characters, not bytes
      {"AB ", "A B"},  // the trailing white space goes with the last separator
      {"A B", "A   B"},
  };
  for (const Case& c : cases) EXPECT_EQ(spelled_code(c.code), c.spelled) << c.code;
}

TEST(ValidityText, WholeMinutesRoundedDown) {
  struct Case {
    std::uint64_t seconds;
    const char* text;
  };
  constexpr Case cases[] = {
      {600, "valid 10 min"}, {59, "valid 0 min"}, {119, "valid 1 min"},
      {120, "valid 2 min"},  {0, "valid 0 min"},
  };
  for (const Case& c : cases) EXPECT_EQ(validity_text(c.seconds), c.text) << c.seconds;
}

TEST(FingerprintText, TwoSpacesOnEachSide) {
  EXPECT_EQ(fingerprint_text("K3-9QX"), "Channel fingerprint  K3-9QX  \u2014 must match the iPhone");
}

TEST(StartButtons, EnabledOnlyWhenIdleAndAllThreeFieldsHoldAByte) {
  struct Case {
    bool busy;
    const char* url;
    const char* email;
    const char* password;
    bool enabled;
  };
  constexpr Case cases[] = {
      {false, "https://s", "a@b", "pw", true},
      {true, "https://s", "a@b", "pw", false},
      {false, "https://s", "a@b", "", false},
      {false, "", "a@b", "pw", false},
      {false, "https://s", "", "pw", false},
      {false, " ", " ", " ", true},  // no trimming: a space counts
      {true, "", "", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(start_buttons_enabled(c.busy, c.url, c.email, c.password), c.enabled)
        << c.busy << " '" << c.url << "' '" << c.email << "' '" << c.password << "'";
  }
}

bool dark(const RgbaImage& image, int x, int y) {
  const std::size_t at =
      (static_cast<std::size_t>(y) * static_cast<std::size_t>(image.side) + static_cast<std::size_t>(x)) * 4;
  return image.pixels[at] == 0;
}

// 32 bytes: more than version 2 holds at level M (26), within version 3 (42).
const std::string VERSION_3_URI = "tolvar://pair?server=a&code=AB12";

TEST(QrImage, OnePixelPerModuleInsideAThreeModuleWhiteQuietZone) {
  ASSERT_EQ(VERSION_3_URI.size(), 32u);
  const std::optional<RgbaImage> image = qr_image(VERSION_3_URI);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->side, 35);  // a 29 × 29 symbol
  ASSERT_EQ(image->pixels.size(), 35u * 35u * 4u);
  for (std::size_t i = 0; i < image->pixels.size(); i += 4) {
    const std::uint8_t value = image->pixels[i];
    ASSERT_TRUE(value == 0 || value == 255) << i;
    EXPECT_EQ(image->pixels[i + 1], value);
    EXPECT_EQ(image->pixels[i + 2], value);
    EXPECT_EQ(image->pixels[i + 3], 255) << "every pixel is opaque";
  }
  for (int a = 0; a < 35; ++a) {
    for (int border = 0; border < 3; ++border) {
      EXPECT_FALSE(dark(*image, a, border));
      EXPECT_FALSE(dark(*image, a, 34 - border));
      EXPECT_FALSE(dark(*image, border, a));
      EXPECT_FALSE(dark(*image, 34 - border, a));
    }
  }
  // The finder patterns' outer rings start right inside the quiet zone.
  for (int i = 0; i < 7; ++i) {
    EXPECT_TRUE(dark(*image, 3 + i, 3));
    EXPECT_TRUE(dark(*image, 3, 3 + i));
    EXPECT_TRUE(dark(*image, 25 + i, 3));
    EXPECT_TRUE(dark(*image, 3, 25 + i));
  }
  EXPECT_FALSE(dark(*image, 4, 4));
}

TEST(QrImage, LevelMIsKeptWhenTheVersionHasRoomForMore) {
  // 27 bytes need version 3 at level M, and version 3 would hold them at
  // level Q as well: the level must not be raised to fill the room.
  const std::optional<RgbaImage> image = qr_image(std::string(27, 'a'));
  ASSERT_TRUE(image);
  ASSERT_EQ(image->side, 35);
  // The format information's two top bits (the level, masked with 1 0) sit in
  // row 8 at columns 0 and 1: M reads dark, light (L: dark, dark; Q: light, dark; H: light, light).
  EXPECT_TRUE(dark(*image, QR_QUIET_ZONE + 0, QR_QUIET_ZONE + 8));
  EXPECT_FALSE(dark(*image, QR_QUIET_ZONE + 1, QR_QUIET_ZONE + 8));
}

TEST(QrImage, NothingWhenTheTextIsTooLongForAnyVersion) {
  EXPECT_FALSE(qr_image(std::string(2400, 'x')));
  EXPECT_TRUE(qr_image(std::string(2331, 'x')));  // the most bytes version 40 holds at level M
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer{};
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), got);
  pclose(pipe);
  return out;
}

// Writes the image enlarged `scale` times (nearest) as a binary grey map.
void write_pgm(const RgbaImage& image, int scale, const std::filesystem::path& path) {
  const int side = image.side * scale;
  std::ofstream out(path, std::ios::binary);
  out << "P5\n" << side << ' ' << side << "\n255\n";
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) out.put(dark(image, x / scale, y / scale) ? '\0' : '\xFF');
  }
}

TEST(QrImage, ADecoderReadsBackExactlyTheUri) {
#ifdef _WIN32
  GTEST_SKIP()
      << "the reference decoder, zbarimg, is a Linux program; the same image code is decoded on Linux";
#endif
  ASSERT_EQ(std::system("command -v zbarimg >/dev/null"), 0)
      << "zbarimg missing: run scripts/setup.sh --tests";
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("kesto-qr-" + std::to_string(getpid()) + ".pgm");
  for (const std::string& uri :
       {VERSION_3_URI, pairing_uri("https://relay.tolvar.example/", "K7Q-2MX9"),
        pairing_uri("http://127.0.0.1:8443//", "a&b=c d/%"), pairing_uri(std::string(300, 'w'), "ZZ99")}) {
    const std::optional<RgbaImage> image = qr_image(uri);
    ASSERT_TRUE(image) << uri;
    write_pgm(*image, 8, file);
    std::string decoded = run("zbarimg --raw -q '" + file.string() + "' 2>/dev/null");
    if (decoded.ends_with('\n')) decoded.pop_back();
    EXPECT_EQ(decoded, uri);
  }
  std::filesystem::remove(file);
}

// A new attempt starts without the last one's card: code, fingerprint and QR
// image go, and the image's texture is released.
TEST(StartRelay, DropsTheLastCodeWithItsQrImage) {
  const testing::TempDir dir;
  auto [server_tx, server_rx] = Channel<ServerEvent>::create();
  auto [relay_tx, relay_rx] = Channel<RelayEvent>::create();
  ReceiverApp app{.server_rx = std::move(server_rx),
                  .relay_rx = std::move(relay_rx),
                  .relay_tx = std::move(relay_tx),
                  .server_tx = std::move(server_tx),
                  .shared = std::make_shared<SharedSettings>(dir.path(), "Desk"),
                  .settings_file = dir / "kesto-receiver.json"};
  // A scheme no client speaks: the attempt fails without touching any network.
  app.tol_url = "unknown-scheme://nowhere";
  app.tol_email = "desk@example.org";
  app.password = "pw";
  app.relay_status = "Error: earlier";
  app.pairing_code = "AB12";
  app.code_expires_in = 600;
  app.fingerprint = "05DA \u00B7 6E27";
  bool released = false;
  app.qr_cache =
      QrCache{.uri = "tolvar://pair?server=x&code=AB12",
              .texture = TextureHandle{
                  .id = 7, .owner = std::shared_ptr<void>(nullptr, [&](void*) { released = true; })}};

  start_relay(app, false);
  EXPECT_TRUE(app.busy);
  EXPECT_FALSE(app.pairing_code);
  EXPECT_FALSE(app.fingerprint);
  EXPECT_FALSE(app.qr_cache);
  EXPECT_TRUE(released);
  EXPECT_EQ(app.relay_status, "");

  // The worker ends with its error; waiting for it keeps it from outliving the test's folder.
  bool ended = false;
  for (int i = 0; i < 3000 && !ended; ++i) {
    while (auto event = app.relay_rx.try_receive())
      ended = ended || std::holds_alternative<relay_event::Error>(*event);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace kesto::ui
