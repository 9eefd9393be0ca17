// The banner carousel in the window on the headless host: the list comes from the
// carousel endpoint of the build (reached through a CONNECT proxy on 127.0.0.1 that
// tunnels to a local server holding a certificate for the endpoint's host), the images
// from a second local HTTPS server, and the timers run on the host's clock.
#include <cairo.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>  // setenv

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Window/DuiFrameWnd.h"
#include "WindowFixture.h"
#include "norvane/BuildSettings.h"
#include "platform/ui/Skin.h"
#include "support/TestHttpServer.h"
#include "support/TestPki.h"

namespace windowtest {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpConnection;
using testsupport::HttpRequest;
using testsupport::TestHttpServer;

// --- the carousel endpoint of this build, split up ---

struct Endpoint {
    std::string host;       // without a port
    std::string authority;  // host:port, the port 443 when the prefix names none
    std::string path;       // up to the "?"
    bool IsAddress() const { return host.find_first_not_of("0123456789.") == std::string::npos; }
};

Endpoint CarouselEndpoint() {
    std::string prefix = utf8::Encode(norvane::settings::kCarouselUrlPrefix);
    std::string rest = prefix.substr(prefix.find("://") + 3);
    Endpoint e;
    std::string authority = rest.substr(0, rest.find('/'));
    e.host = authority.substr(0, authority.find(':'));
    e.authority = authority.find(':') == std::string::npos ? authority + ":443" : authority;
    std::string path = rest.substr(authority.size());
    e.path = path.substr(0, path.find('?'));
    return e;
}

// A server certificate for `host`, signed by the test CA, as two PEM files in `dir`.
testsupport::CertAndKey MakeCertFor(const std::string& host, const fs::path& dir) {
    const auto& pki = testsupport::Pki();
    auto readPem = [](const std::string& file, auto reader) {
        FILE* f = std::fopen(file.c_str(), "r");
        if (!f) {
            throw std::runtime_error("cannot read " + file);
        }
        auto* object = reader(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        return object;
    };
    X509* ca = readPem(pki.ca.cert, PEM_read_X509);
    EVP_PKEY* caKey = readPem(pki.ca.key, PEM_read_PrivateKey);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 4242);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(ca));
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, ca, cert, nullptr, nullptr, 0);
    // A build may name its endpoint by an address (the test build points every maker host
    // at 127.0.0.1) or by a name.
    const std::string san = (Endpoint{host, {}, {}}.IsAddress() ? "IP:" : "DNS:") + host;
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, san.c_str()},
                              std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                              std::pair{NID_ext_key_usage, "serverAuth"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(cert, caKey, EVP_sha256());
    testsupport::CertAndKey out{(dir / "api.crt").string(), (dir / "api.key").string()};
    FILE* f = std::fopen(out.cert.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    f = std::fopen(out.key.c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
    EVP_PKEY_free(caKey);
    X509_free(ca);
    return out;
}

std::string Md5Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

std::string Upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// A banner of the skin's banner size in one colour, with `n` white bars in its top-left
// corner so that a render can be told apart by eye.
std::string BannerPng(int n, std::uint32_t rgb) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 650, 250);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0,
                         (rgb & 0xFF) / 255.0);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    for (int i = 0; i < n; ++i) {
        cairo_rectangle(cr, 20 + i * 12, 20, 6, 40);
    }
    cairo_fill(cr);
    cairo_destroy(cr);
    std::string png;
    cairo_surface_write_to_png_stream(
        s,
        [](void* closure, const unsigned char* data, unsigned int length) {
            static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
            return CAIRO_STATUS_SUCCESS;
        },
        &png);
    cairo_surface_destroy(s);
    return png;
}

std::uint32_t ColourOf(int n) {
    static const std::uint32_t colours[] = {0xC0392B, 0x27AE60, 0x2F6BFF, 0x8E44AD, 0xF39C12};
    return colours[(n - 1) % 5] + static_cast<std::uint32_t>((n - 1) / 5) * 0x010101;
}

// The carousel endpoint behind a proxy, and an image server.
class CarouselServers {
public:
    explicit CarouselServers(const fs::path& dir)
        : endpoint_(CarouselEndpoint()),
          api_(TestHttpServer::Tls(MakeCertFor(endpoint_.host, dir).cert,
                                   (dir / "api.key").string())),
          images_(
              TestHttpServer::Tls(testsupport::Pki().server.cert, testsupport::Pki().server.key)) {
        api_.Handle(endpoint_.path, [this](const HttpRequest&, HttpConnection& c) {
            std::string reply;
            {
                std::unique_lock lock(mutex_);
                ++listRequests_;
                cv_.wait(lock, [&] { return !holdList_; });
                reply = reply_;
            }
            c.Send(testsupport::Response(200, reply, "Content-Type: application/json\r\n"));
        });
        proxy_.HandleDefault([this](const HttpRequest& r, HttpConnection& c) {
            if (r.method != "CONNECT") {
                c.Send(testsupport::Response(502, "tunnels only"));
                return;
            }
            {
                std::lock_guard lock(mutex_);
                connects_.push_back(r.target);
            }
            c.Send("HTTP/1.1 200 Connection established\r\n\r\n");
            c.Tunnel(api_.Port());
        });
        images_.HandleDefault([this](const HttpRequest& r, HttpConnection& c) {
            std::string path = r.Path();
            std::lock_guard lock(mutex_);
            imageRequests_.push_back(path);
            if (broken_.count(path)) {
                // Half of the announced body, then the connection goes.
                c.Send("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(2500, 'x'));
                c.Close();
                return;
            }
            auto it = bodies_.find(path);
            c.Send(it == bodies_.end() ? testsupport::Response(404, "no such image")
                                       : testsupport::Response(200, it->second));
        });
        // Everything after this goes to 127.0.0.1 only: the endpoint's host is never
        // resolved, the proxy is told its name (or address). The images are fetched from
        // "localhost", which alone goes past the proxy.
        testsupport::UseTestTrust();
        ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy_.Port())).c_str(), 1);
        ::setenv("no_proxy", "localhost", 1);
    }

    ~CarouselServers() {
        Release();
        ::unsetenv("https_proxy");
        ::unsetenv("no_proxy");
    }

    std::string ImageUrl(int n) const {
        return "https://localhost:" + std::to_string(images_.Port()) + "/img/" + std::to_string(n) +
               ".png";
    }
    void Serve(int n, std::string bytes) {
        std::lock_guard lock(mutex_);
        bodies_["/img/" + std::to_string(n) + ".png"] = std::move(bytes);
    }
    void Break(int n) {
        std::lock_guard lock(mutex_);
        broken_.insert("/img/" + std::to_string(n) + ".png");
    }
    void SetReply(std::string reply) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(reply);
    }
    void HoldList() {
        std::lock_guard lock(mutex_);
        holdList_ = true;
    }
    void Release() {
        {
            std::lock_guard lock(mutex_);
            holdList_ = false;
        }
        cv_.notify_all();
    }
    int ListRequests() const {
        std::lock_guard lock(mutex_);
        return listRequests_;
    }
    std::vector<std::string> ImageRequests() const {
        std::lock_guard lock(mutex_);
        return imageRequests_;
    }
    std::vector<std::string> Connects() const {
        std::lock_guard lock(mutex_);
        return connects_;
    }
    std::vector<HttpRequest> ListLog() const { return api_.Requests(); }
    const Endpoint& GetEndpoint() const { return endpoint_; }

private:
    // The handlers' state outlives the servers, which stop their threads first.
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool holdList_ = false;
    std::string reply_;
    int listRequests_ = 0;
    std::map<std::string, std::string> bodies_;
    std::set<std::string> broken_;
    std::vector<std::string> imageRequests_;
    std::vector<std::string> connects_;
    Endpoint endpoint_;
    TestHttpServer api_;
    TestHttpServer images_;
    TestHttpServer proxy_;
};

// A reply with code 1 and one record per (url, md5).
std::string ListReply(const std::vector<std::pair<std::string, std::string>>& records) {
    std::string list;
    for (const auto& [url, md5] : records) {
        if (!list.empty()) {
            list += ",";
        }
        list += "{\"url\":\"" + url + "\",\"md5\":\"" + md5 + "\"}";
    }
    return "{\"code\":1,\"message\":\"ok\",\"data\":{\"list\":[" + list + "]}}";
}

class CarouselTest : public WindowTest {
protected:
    void SetUp() override {
        StartWindow("en_US");
        if (IsSkipped()) {
            return;
        }
        servers = std::make_unique<CarouselServers>(root);
        fs::create_directories(BannerFolder());
        // The progress page, where the banner lives, as the Install click shows it.
        window->UpdateWindowSate(kWindow_Downloading);
        host->Pump();
    }

    void TearDown() override {
        // The worker's last act is its log line; the servers go only after it.
        if (servers) {
            servers->Release();
            host->PumpUntil([&] { return Count(Log(), "get image finished.") >= fetches_; }, 60s);
        }
        servers.reset();
    }

    // The carousel part of the Install click: the worker and the polling timer.
    void StartFetch() {
        ++fetches_;
        std::thread(CarouselThread, window).detach();
        window->SetTimer(kTimer_CarouselReady, 1000);
    }

    // Runs the fetch to its end and the first tick of timer 13 after it.
    void FetchAndSetUp() {
        StartFetch();
        ASSERT_TRUE(host->PumpUntil([&] { return window->CarouselReady.load(); }, 60s));
        host->AdvanceClock(1000ms);
    }

    static std::size_t Count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) {
            ++n;
        }
        return n;
    }

    fs::path BannerFolder() const { return DataFolder() / "language" / "English"; }
    fs::path BannerFile(int n) const {
        return BannerFolder() / ("pr_" + std::to_string(n) + ".png");
    }

    // The banner number the "banner" control shows, 0 for any other image.
    int ShownBanner() const {
        std::wstring image = window->FindControl(L"banner")->GetBkImage();
        for (int n = 1; n <= 30; ++n) {
            if (image == ui::ImageFileValue(BannerFile(n).wstring())) {
                return n;
            }
        }
        return 0;
    }
    ui::Color BannerPixel() const { return host->PixelAt(*window, {325, 150}) & 0xFFFFFF; }
    std::vector<int> VisibleDots() const {
        std::vector<int> dots;
        for (int i = 0; i < 10; ++i) {
            if (Visible((L"option_" + std::to_wstring(i)).c_str())) {
                dots.push_back(i);
            }
        }
        return dots;
    }
    int SelectedDot() const {
        int found = -1;
        for (int i = 0; i < 10; ++i) {
            if (Selected((L"option_" + std::to_wstring(i)).c_str())) {
                EXPECT_EQ(found, -1) << "two dots selected";
                found = i;
            }
        }
        return found;
    }

    // Serves `count` new banners and answers the list with them.
    void ServeBanners(int count) {
        std::vector<std::pair<std::string, std::string>> records;
        for (int n = 1; n <= count; ++n) {
            std::string png = BannerPng(n, ColourOf(n));
            servers->Serve(n, png);
            records.emplace_back(servers->ImageUrl(n), Md5Hex(png));
        }
        servers->SetReply(ListReply(records));
    }

    void Render(const std::string& name) {
        EXPECT_TRUE(host->SavePng(*window, (RenderFolder() / name).string()));
    }

    std::unique_ptr<CarouselServers> servers;

private:
    std::size_t fetches_ = 0;
};

TEST_F(CarouselTest, ThreeNewBannersRotateWithTheirDots) {
    ServeBanners(3);
    // Before the list has arrived: the skin's default image, no dots, and timer 13 waits.
    EXPECT_EQ(window->FindControl(L"banner")->GetBkImage(), L"img\\default.png");
    EXPECT_FALSE(Visible(L"buttonLayout"));
    servers->HoldList();
    StartFetch();
    ASSERT_TRUE(host->PumpUntil([&] { return servers->ListRequests() == 1; }, 60s));
    host->AdvanceClock(3000ms);
    EXPECT_EQ(ShownBanner(), 0);
    EXPECT_FALSE(window->CarouselReady.load());
    servers->Release();
    ASSERT_TRUE(host->PumpUntil([&] { return window->CarouselReady.load(); }, 60s));
    host->AdvanceClock(1000ms);

    // The request went to the endpoint's own host with the product and the language.
    auto list = servers->ListLog();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].target, servers->GetEndpoint().path + "?pid=1101&lang=English");
    // A name goes out as the server name; an address has none (SNI carries names only).
    const Endpoint endpoint = servers->GetEndpoint();
    EXPECT_EQ(list[0].serverName, endpoint.IsAddress() ? std::string() : endpoint.host);
    EXPECT_EQ(servers->Connects(), std::vector<std::string>{endpoint.authority});
    EXPECT_EQ(servers->ImageRequests(),
              (std::vector<std::string>{"/img/1.png", "/img/2.png", "/img/3.png"}));
    for (int n = 1; n <= 3; ++n) {
        EXPECT_EQ(ReadFile(BannerFile(n)), BannerPng(n, ColourOf(n))) << n;
        EXPECT_FALSE(fs::exists(BannerFile(n).string() + ".part")) << n;
    }
    EXPECT_EQ(window->BannerCount.load(), 3);

    // Three dots of ten, numbered for the click dispatch; banner 1 first.
    EXPECT_TRUE(Visible(L"buttonLayout"));
    EXPECT_EQ(VisibleDots(), (std::vector<int>{0, 1, 2}));
    for (int i = 0; i < 10; ++i) {
        auto* dot = window->FindControl(L"option_" + std::to_wstring(i));
        EXPECT_EQ(dot->GetCustomAttribute(L"imageIndex"), std::to_wstring(i + 1)) << i;
    }
    EXPECT_EQ(ShownBanner(), 1);
    EXPECT_EQ(window->BannerIndex, 1);
    EXPECT_EQ(SelectedDot(), 0);
    EXPECT_EQ(BannerPixel(), ColourOf(1));
    Render("carousel-banner-1.png");

    // Every four seconds the next one, back to the first after the third.
    const int expected[] = {2, 3, 1, 2};
    for (int n : expected) {
        host->AdvanceClock(3999ms);
        EXPECT_NE(ShownBanner(), n);
        host->AdvanceClock(1ms);
        EXPECT_EQ(ShownBanner(), n);
        EXPECT_EQ(SelectedDot(), n - 1);
        EXPECT_EQ(BannerPixel(), ColourOf(n));
    }
    Render("carousel-banner-2.png");

    // A click on another dot shows its banner at once and restarts the period.
    host->AdvanceClock(1500ms);
    ASSERT_TRUE(host->Click(*window, L"option_0"));
    host->Pump();
    EXPECT_EQ(ShownBanner(), 1);
    EXPECT_EQ(SelectedDot(), 0);
    Render("carousel-dot-click.png");
    host->AdvanceClock(3999ms);
    EXPECT_EQ(ShownBanner(), 1);
    host->AdvanceClock(1ms);
    EXPECT_EQ(ShownBanner(), 2);

    // A click on the dot of the banner on screen changes nothing, not even the period.
    host->AdvanceClock(2000ms);
    ASSERT_TRUE(host->Click(*window, L"option_1"));
    host->Pump();
    EXPECT_EQ(ShownBanner(), 2);
    host->AdvanceClock(2000ms);
    EXPECT_EQ(ShownBanner(), 3);

    // Timer 13 stopped with the set-up; 11 goes on.
    auto timers = host->ActiveTimers();
    EXPECT_EQ(timers.size(), 1u);
}

// A data folder whose path holds both ' and =, which the image syntax uses: the banners
// show all the same.
class CarouselQuotedFolderTest : public CarouselTest {
protected:
    void SetUp() override {
        programFiles = "it's a=b";
        CarouselTest::SetUp();
    }
};

TEST_F(CarouselQuotedFolderTest, BannersShowFromAFolderWithQuoteAndEquals) {
    ASSERT_NE(window->DataFolder.find(L"it's a=b"), std::wstring::npos);
    ServeBanners(2);
    FetchAndSetUp();
    EXPECT_EQ(ShownBanner(), 1);
    EXPECT_EQ(BannerPixel(), ColourOf(1));
    host->AdvanceClock(4000ms);
    EXPECT_EQ(ShownBanner(), 2);
    EXPECT_EQ(BannerPixel(), ColourOf(2));
}

TEST_F(CarouselTest, OnlyChangedOrMissingBannersAreFetched) {
    const std::string same = BannerPng(1, ColourOf(1));
    const std::string stale = BannerPng(2, 0x000000);
    const std::string fresh = BannerPng(2, ColourOf(2));
    const std::string third = BannerPng(3, ColourOf(3));
    const std::string fourth = BannerPng(4, ColourOf(4));
    std::ofstream(BannerFile(1), std::ios::binary) << same;
    std::ofstream(BannerFile(2), std::ios::binary) << stale;
    std::ofstream(BannerFile(4), std::ios::binary) << fourth;
    // Left alone: beyond the list.
    std::ofstream(BannerFile(7), std::ios::binary) << "old";
    servers->Serve(1, "must not be fetched");
    servers->Serve(2, fresh);
    servers->Serve(3, third);
    servers->Serve(4, fourth);
    servers->SetReply(ListReply({{servers->ImageUrl(1), Upper(Md5Hex(same))},
                                 {servers->ImageUrl(2), Md5Hex(fresh)},
                                 {servers->ImageUrl(3), Md5Hex(third)},
                                 // No digest: an existing file is always fetched again.
                                 {servers->ImageUrl(4), ""}}));
    FetchAndSetUp();

    EXPECT_EQ(servers->ImageRequests(),
              (std::vector<std::string>{"/img/2.png", "/img/3.png", "/img/4.png"}));
    EXPECT_EQ(ReadFile(BannerFile(1)), same);
    EXPECT_EQ(ReadFile(BannerFile(2)), fresh);
    EXPECT_EQ(ReadFile(BannerFile(3)), third);
    EXPECT_EQ(ReadFile(BannerFile(4)), fourth);
    EXPECT_EQ(ReadFile(BannerFile(7)), "old");
    EXPECT_EQ(window->BannerCount.load(), 4);
    EXPECT_EQ(VisibleDots(), (std::vector<int>{0, 1, 2, 3}));
}

// A banner that breaks off half way leaves no file, not even a partial one; the
// rotation then falls back to the first banner at the gap.
TEST_F(CarouselTest, BrokenDownloadLeavesNoFile) {
    ServeBanners(3);
    servers->Break(2);
    FetchAndSetUp();

    EXPECT_FALSE(fs::exists(BannerFile(2)));
    EXPECT_FALSE(fs::exists(BannerFile(2).string() + ".part"));
    EXPECT_TRUE(fs::exists(BannerFile(3)));
    std::string log = Log();
    EXPECT_NE(log.find("download image failed, url[" + servers->ImageUrl(2) + "], filePath[" +
                       BannerFile(2).string() + "]."),
              std::string::npos)
        << log;
    EXPECT_EQ(Count(log, "download image failed"), 1u);

    EXPECT_EQ(ShownBanner(), 1);
    host->AdvanceClock(4000ms);
    EXPECT_EQ(ShownBanner(), 1);
    // Its dot leads nowhere.
    ASSERT_TRUE(host->Click(*window, L"option_1"));
    host->Pump();
    EXPECT_EQ(ShownBanner(), 1);
    ASSERT_TRUE(host->Click(*window, L"option_2"));
    host->Pump();
    EXPECT_EQ(ShownBanner(), 3);
    EXPECT_EQ(BannerPixel(), ColourOf(3));

    // The banner on screen is the file as it stood when it was chosen; a file renamed
    // over it meanwhile shows the next time that banner comes round.
    const fs::path replacement = BannerFolder() / "replacement.png";
    std::ofstream(replacement, std::ios::binary) << BannerPng(3, 0x00FFFF);
    fs::rename(replacement, BannerFile(3));
    EXPECT_EQ(BannerPixel(), ColourOf(3));
    ASSERT_TRUE(host->Click(*window, L"option_0"));
    host->Pump();
    ASSERT_TRUE(host->Click(*window, L"option_2"));
    host->Pump();
    EXPECT_EQ(BannerPixel(), 0x00FFFFu);
}

// A list of 25 with a skin of ten dots: ten dots, and all 25 banners in turn.
TEST_F(CarouselTest, TwentyFiveBannersWithTenDots) {
    ServeBanners(25);
    FetchAndSetUp();

    EXPECT_EQ(window->BannerCount.load(), 25);
    EXPECT_EQ(VisibleDots(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    std::vector<int> shown{ShownBanner()};
    for (int i = 0; i < 25; ++i) {
        host->AdvanceClock(4000ms);
        shown.push_back(ShownBanner());
    }
    std::vector<int> expected;
    for (int n = 1; n <= 25; ++n) {
        expected.push_back(n);
    }
    expected.push_back(1);
    EXPECT_EQ(shown, expected);
    // A banner past the last dot leaves the dots as they were.
    host->AdvanceClock(4000ms * 10);
    EXPECT_EQ(ShownBanner(), 11);
    EXPECT_EQ(SelectedDot(), 9);
    Render("carousel-banner-11.png");
}

// Replies that give no usable list, or a short one: what is counted, which dots show and
// which banners rotate. Banners 1 and 2 lie on disk from an earlier run.
struct ListCase {
    const char* name;
    const char* reply;  // "IMG1" stands for the URL of image 1
    int count;
    bool dots;
    std::vector<int> shown;  // at set-up and after each of three periods; 0: default image
};

void PrintTo(const ListCase& c, std::ostream* os) {
    *os << c.name;
}

class CarouselReplies : public CarouselTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(CarouselReplies, CountDotsAndRotation) {
    const ListCase& c = GetParam();
    const std::string earlier1 = BannerPng(1, 0x101010), earlier2 = BannerPng(2, 0x202020);
    std::ofstream(BannerFile(1), std::ios::binary) << earlier1;
    std::ofstream(BannerFile(2), std::ios::binary) << earlier2;
    const std::string fresh = BannerPng(1, ColourOf(1));
    servers->Serve(1, fresh);
    std::string reply = c.reply;
    for (std::size_t p = reply.find("IMG1"); p != std::string::npos; p = reply.find("IMG1")) {
        reply.replace(p, 4, servers->ImageUrl(1));
    }
    for (std::size_t p = reply.find("MD51"); p != std::string::npos; p = reply.find("MD51")) {
        reply.replace(p, 4, Md5Hex(fresh));
    }
    servers->SetReply(reply);
    FetchAndSetUp();

    EXPECT_EQ(window->BannerCount.load(), c.count);
    EXPECT_EQ(Visible(L"buttonLayout"), c.dots);
    if (c.count != 1) {
        // Without a list of code 1, no file is touched.
        EXPECT_EQ(ReadFile(BannerFile(1)), earlier1);
        EXPECT_TRUE(servers->ImageRequests().empty());
    }
    EXPECT_EQ(ReadFile(BannerFile(2)), earlier2);
    std::vector<int> shown{ShownBanner()};
    for (int i = 0; i < 3; ++i) {
        host->AdvanceClock(4000ms);
        shown.push_back(ShownBanner());
    }
    EXPECT_EQ(shown, c.shown);
    if (c.shown.back() == 0) {
        EXPECT_EQ(window->FindControl(L"banner")->GetBkImage(), L"img\\default.png");
    }
    Render(std::string("carousel-reply-") + c.name + ".png");
}

INSTANTIATE_TEST_SUITE_P(
    , CarouselReplies,
    ::testing::Values(
        // One image: no dots; banner 1 is set again every period.
        ListCase{"one",
                 R"({"code":1,"data":{"list":[{"url":"IMG1","md5":"MD51"}]}})",
                 1,
                 false,
                 {1, 1, 1, 1}},
        // An empty list counts 0, so no banner number passes and the default stays.
        ListCase{"empty", R"({"code":1,"data":{"list":[]}})", 0, false, {0, 0, 0, 0}},
        // No list of code 1: the count stays unknown and the files on disk rotate.
        ListCase{"code0",
                 R"({"code":0,"data":{"list":[{"url":"IMG1","md5":""}]}})",
                 -1,
                 false,
                 {1, 2, 1, 2}},
        ListCase{
            "malformed", R"({"code":1,"data":{"list":[{"url":"IMG1"}]})", -1, false, {1, 2, 1, 2}},
        ListCase{"notjson", "<html>502 Bad Gateway</html>", -1, false, {1, 2, 1, 2}}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

// A second Install click while the first fetch still runs starts no second one; once it
// has ended, the next click fetches again.
TEST_F(CarouselTest, NoSecondFetchWhileOneRuns) {
    ServeBanners(2);
    servers->HoldList();
    StartFetch();
    ASSERT_TRUE(host->PumpUntil([&] { return servers->ListRequests() == 1; }, 60s));
    std::thread second(CarouselThread, window);
    second.join();
    EXPECT_NE(Log().find("get image skipped, a fetch is running."), std::string::npos);
    servers->Release();
    ASSERT_TRUE(host->PumpUntil([&] { return Count(Log(), "get image finished.") == 1; }, 60s));
    EXPECT_EQ(servers->ListRequests(), 1);
    EXPECT_EQ(servers->ImageRequests().size(), 2u);
    host->AdvanceClock(1000ms);
    EXPECT_EQ(ShownBanner(), 1);

    // A later fetch finds both files up to date; the set-up runs again at once.
    StartFetch();
    ASSERT_TRUE(host->PumpUntil([&] { return Count(Log(), "get image finished.") == 2; }, 60s));
    EXPECT_EQ(servers->ListRequests(), 2);
    EXPECT_EQ(servers->ImageRequests().size(), 2u);
}

// The same picture with other dimensions in its header.
std::string Resized(std::string png, std::uint32_t width, std::uint32_t height) {
    for (int i = 0; i < 4; ++i) {
        png[16 + i] = static_cast<char>(width >> (24 - 8 * i));
        png[20 + i] = static_cast<char>(height >> (24 - 8 * i));
    }
    return png;
}

// Only a PNG picture of a sane size, under the bound on a banner's bytes, becomes a banner:
// an error page, another kind of file, a picture far larger than the banner or a body
// past the bound leaves no file.
TEST_F(CarouselTest, OnlySoundPicturesBecomeBanners) {
    const std::string png = BannerPng(1, ColourOf(1));
    struct Case {
        const char* name;
        std::string body;  // empty: the server answers 404 with its error page
        bool kept;
    };
    const std::vector<Case> cases = {
        {"a banner", png, true},
        {"an error page", "", false},
        {"a page that is not a picture", "<html><body>Moved</body></html>", false},
        {"16000 x 16000 pixels", Resized(png, 16000, 16000), false},
        {"too wide", Resized(png, 2601, 250), false},
        {"too high", Resized(png, 650, 1001), false},
        {"no pixels", Resized(png, 0, 250), false},
        {"the largest taken", Resized(png, 2600, 1000), true},
        {"past the bound on bytes", png + std::string(4 * 1024 * 1024, '\0'), false},
    };
    std::vector<std::pair<std::string, std::string>> records;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const int n = static_cast<int>(i + 1);
        if (!cases[i].body.empty()) {
            servers->Serve(n, cases[i].body);
        }
        records.emplace_back(servers->ImageUrl(n), Md5Hex(cases[i].body));
    }
    servers->SetReply(ListReply(records));
    FetchAndSetUp();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const int n = static_cast<int>(i + 1);
        EXPECT_EQ(fs::exists(BannerFile(n)), cases[i].kept);
        EXPECT_FALSE(fs::exists(BannerFile(n).string() + ".part"));
        if (cases[i].kept) {
            EXPECT_EQ(ReadFile(BannerFile(n)), cases[i].body);
        }
    }
    EXPECT_EQ(window->BannerCount.load(), static_cast<int>(cases.size()));
}

// A list reply past its bound is a failed fetch: nothing of it is taken, even when what
// came is a valid list.
TEST_F(CarouselTest, AListPastItsBoundIsNotTaken) {
    ServeBanners(2);
    std::string padded = ListReply({{servers->ImageUrl(1), ""}, {servers->ImageUrl(2), ""}});
    padded.insert(padded.size() - 1, std::string(1024 * 1024, ' '));
    servers->SetReply(padded);
    FetchAndSetUp();
    EXPECT_EQ(window->BannerCount.load(), -1);
    EXPECT_TRUE(servers->ImageRequests().empty());
    EXPECT_FALSE(fs::exists(BannerFile(1)));
}

}  // namespace
}  // namespace windowtest
