/*
 * Checks the analytics events and the stored client id against a local TLS server and a registry
 * store in a temp folder. Where a test needs a whole downloader run, it starts this same binary
 * again with NORVANE_GA_CHILD set; a global test environment then sends the three events and ends
 * the process before a test body runs. The parent judges that run by its exit status, the requests
 * the server recorded, the log file and the stored id. Settings reach the second process through
 * environment variables, so they must be set before the fork. Tests of the id alone and of the URL
 * functions call the code directly.
 */
#include "common/GA.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Log.h"
#include "norvane/BuildSettings.h"
#include "platform/os/Registry.h"
#include "support/TestHttpServer.h"
#include "support/TestPki.h"

namespace fs = std::filesystem;
using testsupport::HttpConnection;
using testsupport::HttpRequest;
using testsupport::TestHttpServer;

namespace {

// Contains & and #, which would cut the parameter short if they were sent unescaped. The first
// four characters stay the same after escaping, so a search for them finds the secret in either
// form.
constexpr const char* kSecret = "s3cr&t#Value";
constexpr const wchar_t* kCategory = L"Norvane \"Player\" \u00e9 (Windows version)";
constexpr const char* kCategoryJson = "Norvane \\\"Player\\\" \xC3\xA9 (Windows version)";
constexpr const wchar_t* kClientKey = L"SOFTWARE\\WOW6432Node\\Norvane\\NorvaneDown";
// In the order RunChild sends them, on which the index arithmetic in the tests relies.
const char* const kEvents[] = {"Downloader_Start_Install", "Downloader_Installed",
                               "Installed_Succeed"};

// A run of the downloader's analytics in a process of its own, as the window drives it:
// the test binary started again with NORVANE_GA_CHILD set. The log and the client id are
// process-wide, so each run gets a fresh process.
int RunChild() {
    // The parent must have set the log and URL variables, since building a string from a null
    // pointer is undefined. The exit code tells the failures apart: 10 when GetInstance returns a
    // second object, 11 when a send reports false, 0 otherwise.
    const std::string logFolder = std::getenv("NORVANE_GA_CHILD_LOG");
    // The log is opened before the first send, so that the lines of all three events land in it.
    // Widening character by character is enough for plain ASCII paths.
    InitLog(L"norvane_down.log", std::wstring(logFolder.begin(), logFolder.end()).c_str());
    CGA* ga = CGA::GetInstance();
    const std::string url = std::getenv("NORVANE_GA_CHILD_URL");
    ga->SetUrl(std::wstring(url.begin(), url.end()));
    ga->SetCategory(kCategory);
    if (CGA::GetInstance() != ga)
        return 10;
    // Each thread writes its own element, and the elements are read after the joins, so no lock is
    // needed.
    bool sent[3] = {};
    if (std::getenv("NORVANE_GA_CHILD_PARALLEL")) {
        // The two event threads and the install thread may send at the same time.
        std::thread a([&] { sent[0] = ga->SendDownloaderStartInstall(); });
        std::thread b([&] { sent[1] = ga->SendDownloaderInstalled(); });
        std::thread c([&] { sent[2] = ga->SendInstalledSucceed(); });
        a.join();
        b.join();
        c.join();
    } else {
        sent[0] = ga->SendDownloaderStartInstall();
        sent[1] = ga->SendDownloaderInstalled();
        sent[2] = ga->SendInstalledSucceed();
    }
    return sent[0] && sent[1] && sent[2] ? 0 : 11;
}

class ChildMode : public testing::Environment {
public:
    // Global environments are set up before the first test, so the second process does its work
    // here. _exit leaves at once, without the exit handlers or the test report.
    void SetUp() override {
        if (std::getenv("NORVANE_GA_CHILD"))
            ::_exit(RunChild());
    }
};
// Registered during static initialisation, before main runs the tests. GoogleTest takes ownership
// of the object, so it must not be deleted here.
[[maybe_unused]] testing::Environment* const kChildMode =
    testing::AddGlobalTestEnvironment(new ChildMode);

// Gives an empty string for a file that cannot be opened, so a missing log shows up as a failed
// search.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The exact text of a request, with its indentation, key order and no line end after the last
// brace. The id appears three times: as client id, as user property and as event label. Tests
// compare it byte for byte, so a change in the JSON layout must be repeated here.
std::string Body(const std::string& id, const std::string& event) {
    return "{\n"
           "    \"client_id\": \"" +
           id +
           "\",\n"
           "    \"user_properties\": {\n"
           "        \"uid\": {\n"
           "            \"value\": \"" +
           id +
           "\"\n"
           "        }\n"
           "    },\n"
           "    \"events\": [\n"
           "        {\n"
           "            \"name\": \"" +
           event +
           "\",\n"
           "            \"params\": {\n"
           "                \"event_category\": \"" +
           kCategoryJson +
           "\",\n"
           "                \"event_label\": \"" +
           id +
           "\"\n"
           "            }\n"
           "        }\n"
           "    ]\n"
           "}";
}

// Cuts each character down to one byte, which is right for ASCII text such as ids and the URLs
// built here.
std::string Narrow(const std::wstring& s) {
    return std::string(s.begin(), s.end());
}

// The count includes the descriptor of the directory iterator itself. It is there at each call, so
// comparing two counts is still valid.
int OpenFdCount() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Gives each test its own folder for the registry store and the logs, so an id made by one test is
// not seen by the next.
class GATest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::UseTestTrust();
        std::string tmpl = (fs::temp_directory_path() / "norvane-ga-XXXXXX").string();
        // mkdtemp replaces the X characters in the buffer itself, so it needs the writable data of
        // the string, and dir_ is set after it.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        UseStore(dir_ / "store");
    }
    void TearDown() override {
        ::unsetenv("NORVANE_REGISTRY_DIR");
        fs::remove_all(dir_);
    }

    // The choice is made through the environment, so it holds for direct calls in this process and
    // for the processes started later.
    void UseStore(const fs::path& store) { ::setenv("NORVANE_REGISTRY_DIR", store.c_str(), 1); }

    // Runs the three events in a fresh process against `url`; its log goes to `logName`.
    void RunDownloader(const std::string& url, const std::string& logName, bool parallel = false) {
        // logName becomes a folder, with norvane_down.log inside it, so two runs in one test keep
        // separate logs.
        const std::string log = (dir_ / logName).string();
        ::setenv("NORVANE_GA_CHILD", "1", 1);
        ::setenv("NORVANE_GA_CHILD_URL", url.c_str(), 1);
        ::setenv("NORVANE_GA_CHILD_LOG", log.c_str(), 1);
        if (parallel)
            ::setenv("NORVANE_GA_CHILD_PARALLEL", "1", 1);
        // Starts exactly the binary that is running now, whatever the current folder or the name
        // it was called by.
        const std::string exe = fs::read_symlink("/proc/self/exe").string();
        // The filter must match at least one test, because GoogleTest sets up its environments
        // only when there is a test to run. With no match the second process would send nothing
        // and could still end with 0.
        const std::string filter = "--gtest_filter=GAUrl.*";
        char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(filter.c_str()), nullptr};
        // The argument strings are built before the fork, which leaves only exec and _exit for the
        // child. If exec fails, the child ends with 127 and does not go on as a second copy of the
        // test; the status check below reports it.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::execv(exe.c_str(), argv);
            ::_exit(127);
        }
        ::unsetenv("NORVANE_GA_CHILD");
        ::unsetenv("NORVANE_GA_CHILD_PARALLEL");
        int status = 0;
        // A failed ASSERT leaves just this function, and the calling test goes on with its own
        // checks.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0) << "the downloader run failed";
    }

    std::string Log(const std::string& logName) {
        return ReadFile(dir_ / logName / "norvane_down.log");
    }

    // The stored client id, with its type and length.
    std::wstring StoredId(std::uint32_t* type = nullptr, std::size_t* size = nullptr) {
        // Failures come back as texts in angle brackets. They cannot equal a valid id, so a failed
        // comparison shows what was missing.
        registry::Key key;
        if (registry::OpenKey(registry::Hive::kLocalMachine, kClientKey, registry::kKeyRead, key) !=
            registry::kSuccess)
            return L"<no key>";
        // Large enough for the longest value the tests store: 1025 characters of two bytes are
        // 2050 bytes.
        std::vector<std::byte> buf(4096);
        std::size_t n = 0;
        if (registry::QueryValue(key, L"GUID", type, buf, &n) != registry::kSuccess)
            return L"<no value>";
        if (size)
            *size = n;
        return registry::FromSzData(std::span(buf).first(n));
    }

    // Writes raw bytes under a chosen type and creates the key if needed, so tests can plant
    // values that GetClientId itself would not write.
    void Store(std::span<const std::byte> data, std::uint32_t type = registry::kTypeSz) {
        registry::Key key;
        ASSERT_EQ(registry::CreateKey(registry::Hive::kLocalMachine, kClientKey,
                                      registry::kKeyAllAccess, key, nullptr),
                  registry::kSuccess);
        ASSERT_EQ(registry::SetValue(key, L"GUID", type, data), registry::kSuccess);
    }

    fs::path dir_;
};

std::unique_ptr<TestHttpServer> CollectServer() {
    const auto& pki = testsupport::Pki();
    auto server =
        std::make_unique<TestHttpServer>(TestHttpServer::Tls(pki.server.cert, pki.server.key));
    // Replies with 204 and no body, the status that the log test looks for.
    server->Handle("/mp/collect", [](const HttpRequest&, HttpConnection& c) {
        c.Send(testsupport::Response(204, ""));
    });
    return server;
}

std::string CollectUrl(const TestHttpServer& server) {
    // Built with the function under test, so the secret passes through its escaping on the way to
    // the server.
    return Narrow(MakeGACollectUrl(L"127.0.0.1:" + std::to_wstring(server.Port()), L"G-TEST1",
                                   std::wstring(kSecret, kSecret + std::strlen(kSecret))));
}

// Both runs of the downloader send the three events with the id made by the first one.
TEST_F(GATest, ThreeEventsWithTheIdKeptAcrossTwoRuns) {
    // The server lives through both runs, so its list holds the requests of the first run followed
    // by those of the second.
    auto server = CollectServer();
    const std::string url = CollectUrl(*server);
    RunDownloader(url, "first");

    std::uint32_t type = 0;
    std::size_t size = 0;
    const std::string id = Narrow(StoredId(&type, &size));
    // The letter case is mixed on purpose: the three digits after the 4 are lower case, the other
    // groups upper case.
    EXPECT_TRUE(std::regex_match(
        id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9a-f]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << id;
    EXPECT_EQ(type, registry::kTypeSz);
    // 36 characters of two bytes each, with no terminating NUL.
    EXPECT_EQ(size, 72u);

    RunDownloader(url, "second");
    EXPECT_EQ(Narrow(StoredId()), id);

    const auto requests = server->Requests();
    ASSERT_EQ(requests.size(), 6u);
    // The escaped form of kSecret: & becomes %26 and # becomes %23.
    const std::string target = "/mp/collect?measurement_id=G-TEST1&api_secret=s3cr%26t%23Value";
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        const HttpRequest& r = requests[i];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, target);
        EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
        // A run sends one event after the other, so requests 0 to 2 belong to the first run, 3 to
        // 5 to the second, and i % 3 gives the event.
        EXPECT_EQ(r.body, Body(id, kEvents[i % 3]));
    }

    for (const char* run : {"first", "second"}) {
        SCOPED_TRACE(run);
        const std::string log = Log(run);
        const std::string logged =
            "request url: https://127.0.0.1:" + std::to_string(server->Port()) +
            "/mp/collect?measurement_id=G-TEST1\n";
        std::size_t at = 0;
        for (const char* event : kEvents) {
            for (const std::string& line :
                 {"tran code guid:" + id + "\n", logged, "request info: " + Body(id, event) + "\n",
                  std::string("request ret Code: 204\n")}) {
                // The search starts behind the previous match, so the four lines of each event,
                // and the events themselves, must appear in this order.
                const std::size_t found = log.find(line, at);
                ASSERT_NE(found, std::string::npos) << "missing in order: " << line << log;
                at = found + line.size();
            }
        }
        // The beginning of the secret is the same raw and escaped, so this catches both forms.
        EXPECT_EQ(log.find("s3cr"), std::string::npos) << log;
        EXPECT_EQ(log.find("api_secret"), std::string::npos) << log;
    }
}

// The store is empty at the start, so the three threads also compete to make the client id. The
// bodies must all carry the one id that ends up stored.
TEST_F(GATest, SendsMayOverlap) {
    auto server = CollectServer();
    RunDownloader(CollectUrl(*server), "run", true);
    const std::string id = Narrow(StoredId());
    std::vector<std::string> bodies;
    for (const auto& r : server->Requests())
        bodies.push_back(r.body);
    // Threads may reach the server in any order, so both lists are sorted before they are
    // compared.
    std::sort(bodies.begin(), bodies.end());
    std::vector<std::string> expected;
    for (const char* event : kEvents)
        expected.push_back(Body(id, event));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(bodies, expected);
}

// The store sits below a plain file, so the key can be neither created nor opened.
TEST_F(GATest, UnwritableStoreSendsWithEmptyIds) {
    std::ofstream(dir_ / "file") << "x";
    UseStore(dir_ / "file" / "store");
    auto server = CollectServer();
    RunDownloader(CollectUrl(*server), "run");
    const auto requests = server->Requests();
    ASSERT_EQ(requests.size(), 3u);
    // An id that can be neither read nor stored does not stop the events; they go out with empty
    // id fields.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(requests[i].body, Body("", kEvents[i]));
    EXPECT_NE(Log("run").find("tran code guid:\n"), std::string::npos);

    // The failing path must close what it opened, so the number of descriptors has to be the same
    // afterwards.
    const int fds = OpenFdCount();
    EXPECT_EQ(CGA().GetClientId(), L"");
    EXPECT_EQ(OpenFdCount(), fds);
}

// Nothing listens: every send still logs its lines with status 0 and reports true.
TEST_F(GATest, NoServerLogsStatusZero) {
    const std::string url = Narrow(MakeGACollectUrl(
        L"127.0.0.1:" + std::to_wstring(testsupport::UnusedPort()), L"G-TEST1", L"s3cr"));
    RunDownloader(url, "run");
    const std::string log = Log("run");
    std::size_t count = 0;
    for (std::size_t at = log.find("request ret Code: 0\n"); at != std::string::npos;
         at = log.find("request ret Code: 0\n", at + 1))
        ++count;
    // One line for each event: a failed send does not keep the next ones from being tried.
    EXPECT_EQ(count, 3u) << log;
    EXPECT_EQ(log.find("s3cr"), std::string::npos);
}

TEST_F(GATest, NewIdIsStoredAsUtf16WithoutTerminatorAndReadBack) {
    const int fds = OpenFdCount();
    // Many first starts, so that every group shows letters in its case.
    const std::wregex form(L"[0-9A-F]{8}-[0-9A-F]{4}-4[0-9a-f]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    bool lowerSeen = false;
    for (int run = 0; run < 40; ++run) {
        // Without a stored value each round has to make a new id.
        fs::remove_all(dir_ / "store");
        const std::wstring id = CGA().GetClientId();
        ASSERT_TRUE(std::regex_match(id, form)) << Narrow(id);
        // Character 14 is the fixed 4, so 15 to 17 are the random digits of that group. Digits
        // alone would fit either case, so at least one of the 40 ids has to show a letter there.
        lowerSeen = lowerSeen || id.substr(15, 3).find_first_of(L"abcdef") != std::wstring::npos;
        std::uint32_t type = 0;
        std::size_t size = 0;
        EXPECT_EQ(StoredId(&type, &size), id);
        EXPECT_EQ(type, registry::kTypeSz);
        EXPECT_EQ(size, 72u);
        EXPECT_EQ(CGA().GetClientId(), id);  // the second start
    }
    EXPECT_TRUE(lowerSeen);
    EXPECT_EQ(OpenFdCount(), fds);
}

TEST_F(GATest, StoredIdsThatFitThePatternAreKeptOthersReplaced) {
    auto sz = [](const std::wstring& text) { return registry::ToSzData(text); };
    // Empty stands for "must be replaced", which works because an empty id is never one to keep.
    const std::wstring replaced;  // a new id takes the place of the stored value
    // An id is kept when it holds just ASCII letters, digits and hyphens; its form and registry
    // type do not matter. The limit is 1024 characters: that many are kept, 1025 are replaced. In
    // the NUL case the length 13 is 7 characters, the NUL and 5 more, and the forbidden braces
    // after the NUL do no harm.
    const struct {
        const char* what;
        std::vector<std::byte> data;
        std::uint32_t type;
        std::wstring kept;
    } cases[] = {
        {"lower case, any length", sz(L"abc-0123-def"), registry::kTypeSz, L"abc-0123-def"},
        {"mixed case", sz(L"AbC-9"), registry::kTypeSz, L"AbC-9"},
        {"only hyphens", sz(L"---"), registry::kTypeSz, L"---"},
        {"text up to the first NUL", sz(std::wstring(L"abc-123\0{bad}", 13)), registry::kTypeSz,
         L"abc-123"},
        {"type not tested", sz(L"abc"), registry::kTypeBinary, L"abc"},
        {"fills the buffer, no NUL", sz(std::wstring(1024, L'a')), registry::kTypeSz,
         std::wstring(1024, L'a')},
        {"longer than the buffer", sz(std::wstring(1025, L'a')), registry::kTypeSz, replaced},
        {"empty", {}, registry::kTypeSz, replaced},
        {"brace", sz(L"{ABC-1}"), registry::kTypeSz, replaced},
        {"blank", sz(L"abc 1"), registry::kTypeSz, replaced},
        {"underscore", sz(L"abc_1"), registry::kTypeSz, replaced},
        {"non-ASCII letter", sz(L"abc\u00e9"), registry::kTypeSz, replaced},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Overwrites whatever the case before left behind, so the cases do not depend on their
        // order.
        Store(c.data, c.type);
        const std::wstring id = CGA().GetClientId();
        std::uint32_t type = 0;
        std::size_t size = 0;
        const std::wstring stored = StoredId(&type, &size);
        if (c.kept.empty()) {
            EXPECT_EQ(id.size(), 36u) << Narrow(id);
            EXPECT_EQ(stored, id);
            EXPECT_EQ(type, registry::kTypeSz);
        } else {
            EXPECT_EQ(id, c.kept);
            // In the NUL case the id is shorter than the stored text. An unchanged size shows that
            // the text behind the NUL was left in place.
            EXPECT_EQ(size, c.data.size()) << "a kept id is not written again";
            EXPECT_EQ(type, c.type);
        }
    }
    // A key without the value gets one.
    fs::remove_all(dir_ / "store");
    {
        // The inner scope closes the key before GetClientId opens it again.
        registry::Key key;
        ASSERT_EQ(registry::CreateKey(registry::Hive::kLocalMachine, kClientKey,
                                      registry::kKeyWrite, key, nullptr),
                  registry::kSuccess);
    }
    const std::wstring id = CGA().GetClientId();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(StoredId(), id);
}

// The key exists but its value cannot be replaced: a new id for every run.
TEST_F(GATest, IdThatCannotBeStoredIsStillUsed) {
    // This call is made for its side effect: it creates the key and the value file that is swapped
    // for a folder below.
    CGA().GetClientId();
    const fs::path value =
        dir_ / "store/HKEY_LOCAL_MACHINE/SOFTWARE/WOW6432Node/Norvane/NorvaneDown/=GUID";
    ASSERT_TRUE(fs::exists(value));
    fs::remove(value);
    fs::create_directory(value);  // in the way of the rename
    const std::wstring first = CGA().GetClientId();
    const std::wstring second = CGA().GetClientId();
    EXPECT_EQ(first.size(), 36u);
    EXPECT_EQ(second.size(), 36u);
    // Nothing could be stored by the first call, so the second has no id to find and makes
    // another.
    EXPECT_NE(first, second);
}

TEST(GAUrl, EndpointOfTheSettings) {
    const std::wstring url = GetGACollectUrl();
    EXPECT_EQ(url, std::wstring(L"https://") + norvane::settings::kGaHost +
                       L"/mp/collect?measurement_id=" + norvane::settings::kGaMeasurementId +
                       L"&api_secret=" + norvane::settings::kGaApiSecret)
        << "the build's settings hold only URL-safe characters";
    // Shows the escaping that the settings do not exercise. Host and port are used as they are,
    // while in the secret & = # blank / and % turn into %26 %3D %23 %20 %2F and %25.
    EXPECT_EQ(MakeGACollectUrl(L"h:8443", L"G-1", L"a&b=c#d e/%"),
              L"https://h:8443/mp/collect?measurement_id=G-1&api_secret=a%26b%3Dc%23d%20e%2F%25");
}

TEST(GAUrl, SecretParameterIsRemovedForTheLog) {
    // The parameter is matched by its whole name, so my_api_secret and api_secrets stay, and each
    // occurrence goes, with or without a value. The question mark disappears when no parameter is
    // left. Empty parts vanish as well: a=1&&b=2& becomes a=1&b=2.
    const struct {
        const char* url;
        const char* logged;
    } cases[] = {
        {"https://h/mp/collect?measurement_id=G-1&api_secret=xyz",
         "https://h/mp/collect?measurement_id=G-1"},
        {"https://h/mp/collect?api_secret=xyz&measurement_id=G-1",
         "https://h/mp/collect?measurement_id=G-1"},
        {"https://h/mp/collect?api_secret=xyz", "https://h/mp/collect"},
        {"https://h/mp/collect?api_secret", "https://h/mp/collect"},
        {"https://h/p?a=1&api_secret=x&api_secret=y&b=2", "https://h/p?a=1&b=2"},
        {"https://h/p?my_api_secret=1&api_secrets=2", "https://h/p?my_api_secret=1&api_secrets=2"},
        {"https://h/p?a=1&&b=2&", "https://h/p?a=1&b=2"},
        {"https://h/p", "https://h/p"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RemoveApiSecret(c.url), c.logged) << c.url;
}

}  // namespace
