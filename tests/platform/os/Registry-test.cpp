/*
 * Exercises a registry look-alike that keeps keys as folders and values as files. The fixture
 * points NORVANE_REGISTRY_DIR at a store that does not exist yet, inside a temporary folder of the
 * test's own; the tests then go through CreateKey or OpenKey, SetValue, QueryValue and CloseKey,
 * and look at the files and open descriptors beside the returned codes. Some tests fork, to drop
 * root or to be killed while writing; those children answer by exit code, since a failed gtest
 * check in a child would not reach the parent. The last tests need no store: they cover text
 * conversion and the choice of the store's folder.
 */
#include "platform/os/Registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace registry;

namespace {

// Four parts deep, so that creating it in an empty store also has to make its parents.
constexpr const wchar_t* kKey = L"SOFTWARE\\WOW6432Node\\Norvane\\NorvaneDown";

std::vector<std::byte> Bytes(std::string_view text) {
    std::vector<std::byte> out;
    for (char c : text)
        out.push_back(static_cast<std::byte>(c));
    return out;
}

// Built from pointer and length, so the zero bytes of UTF-16 data stay in the string and take part
// in comparisons.
std::string Text(std::span<const std::byte> bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// UTF-16LE bytes of ASCII text, as REG_SZ data is stored.
std::vector<std::byte> Utf16(std::string_view text) {
    std::vector<std::byte> out;
    for (char c : text) {
        out.push_back(static_cast<std::byte>(c));
        // A zero high byte is right for ASCII only. "abc" becomes 61 00 62 00 63 00: six bytes, no
        // terminator.
        out.push_back(std::byte{0});
    }
    return out;
}

// The iterator's own descriptor is listed and counted too. It is there on each call, so compare
// two counts and do not rely on one alone.
int OpenFdCount() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so it needs a writable string, and dir_ can
        // be set only after the call.
        std::string tmpl = (fs::temp_directory_path() / "norvane-registry-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        // The store is named but not made: tests depend on the first CreateKey making it, and on
        // OpenKey finding nothing before that.
        store_ = dir_ / "store";
        ::setenv("NORVANE_REGISTRY_DIR", store_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("NORVANE_REGISTRY_DIR");
        // The forms taking an error code keep a failed clean-up from throwing out of TearDown.
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }

    // The value as read back through a fresh key handle.
    std::string Read(const wchar_t* name, std::uint32_t* type = nullptr) {
        Key key;
        EXPECT_EQ(OpenKey(Hive::kLocalMachine, kKey, kKeyRead, key), kSuccess);
        // 4 MiB, enough for the largest value the tests store, which is 1 MiB.
        std::vector<std::byte> buf(1 << 22);
        std::size_t size = 0;
        // The ASSERT macros need a function returning void, so a failure here is recorded and the
        // function goes on to return a string.
        EXPECT_EQ(QueryValue(key, name, type, buf, &size), kSuccess);
        return Text(std::span(buf).first(size));
    }

    fs::path dir_;
    fs::path store_;
};

TEST_F(RegistryTest, CreateReportsNewThenExistingAndMakesMissingParents) {
    Key key;
    Disposition d{};
    ASSERT_EQ(CreateKey(Hive::kLocalMachine, kKey, kKeyWrite, key, &d), kSuccess);
    EXPECT_TRUE(key.IsOpen());
    EXPECT_EQ(d, Disposition::kCreatedNewKey);
    // Pins the layout on disk: a folder for the hive, then one for each part of the key's name.
    EXPECT_TRUE(
        fs::is_directory(store_ / "HKEY_LOCAL_MACHINE/SOFTWARE/WOW6432Node/Norvane/NorvaneDown"));
    EXPECT_EQ(CloseKey(key), kSuccess);

    // Same name and rights as before; the disposition alone tells that the key was already there.
    ASSERT_EQ(CreateKey(Hive::kLocalMachine, kKey, kKeyWrite, key, &d), kSuccess);
    EXPECT_EQ(d, Disposition::kOpenedExistingKey);
    // The parent now exists as well.
    Key parent;
    ASSERT_EQ(
        CreateKey(Hive::kLocalMachine, L"SOFTWARE\\WOW6432Node\\Norvane", kKeyWrite, parent, &d),
        kSuccess);
    EXPECT_EQ(d, Disposition::kOpenedExistingKey);
}

TEST_F(RegistryTest, OpenFailsForMissingKeysAndMalformedNames) {
    Key key;
    EXPECT_EQ(OpenKey(Hive::kLocalMachine, kKey, kKeyRead, key), kFileNotFound);  // no store yet
    // With SOFTWARE made, the next open gets through the store and the hive and fails further
    // down, with the same result as when there was no store.
    ASSERT_EQ(CreateKey(Hive::kLocalMachine, L"SOFTWARE", kKeyWrite, key, nullptr), kSuccess);
    EXPECT_EQ(OpenKey(Hive::kLocalMachine, kKey, kKeyRead, key), kFileNotFound);
    // The handle still held SOFTWARE when the open failed. It ends up closed, so a caller cannot
    // go on using the old key by mistake.
    EXPECT_FALSE(key.IsOpen());
    // Each name has an empty part: in the middle, at the front and at the end.
    for (const wchar_t* bad : {L"SOFTWARE\\\\Norvane", L"\\SOFTWARE", L"SOFTWARE\\"}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(bad)));
        EXPECT_EQ(CreateKey(Hive::kLocalMachine, bad, kKeyWrite, key, nullptr), kInvalidParameter);
        EXPECT_EQ(OpenKey(Hive::kLocalMachine, bad, kKeyRead, key), kInvalidParameter);
    }
    // A single part of 300 characters is longer than the 255 bytes that common Linux file systems
    // allow for a name. It is reported as a bad parameter and not as a missing key.
    EXPECT_EQ(CreateKey(Hive::kLocalMachine, std::wstring(300, L'k'), kKeyWrite, key, nullptr),
              kInvalidParameter);
}

TEST_F(RegistryTest, ValueKeepsItsTypeAndExactBytes) {
    Key key;
    ASSERT_EQ(CreateKey(Hive::kLocalMachine, kKey, kKeyAllAccess, key, nullptr), kSuccess);
    const auto id = Utf16("0123ABCD-0000-4abc-8000-00000000FFFF");
    // 36 characters of two bytes each.
    ASSERT_EQ(id.size(), 72u);
    ASSERT_EQ(SetValue(key, L"GUID", kTypeSz, id), kSuccess);

    std::uint32_t type = 0;
    // The buffer is larger than the value and filled with a pattern, so a write past the end would
    // show at byte 72, the first one after the value.
    std::vector<std::byte> buf(2048, std::byte{0x55});
    std::size_t size = 0;
    ASSERT_EQ(QueryValue(key, L"GUID", &type, buf, &size), kSuccess);
    EXPECT_EQ(type, kTypeSz);
    EXPECT_EQ(size, 72u);  // no terminator added
    EXPECT_EQ(Text(std::span(buf).first(72)), Text(id));
    EXPECT_EQ(buf[72], std::byte{0x55});  // nothing written past the value

    // Too small a buffer: the length is told and the buffer is left alone.
    std::vector<std::byte> small(71, std::byte{0x33});
    // 71 is the closest miss for a value of 72 bytes. The size is cleared first, so the 72 checked
    // below must come from this call.
    size = 0;
    EXPECT_EQ(QueryValue(key, L"GUID", &type, small, &size), kMoreData);
    EXPECT_EQ(size, 72u);
    EXPECT_EQ(small[0], std::byte{0x33});
    // An empty buffer asks only for type and length.
    type = 0;
    EXPECT_EQ(QueryValue(key, L"GUID", &type, {}, &size), kSuccess);
    EXPECT_EQ(type, kTypeSz);
    EXPECT_EQ(size, 72u);

    // A shorter value replaces the longer one entirely; an empty one has length 0.
    ASSERT_EQ(SetValue(key, L"GUID", kTypeBinary, Bytes("xyz")), kSuccess);
    // Three bytes went over a value of 72; anything left of the old one would make this text
    // longer.
    EXPECT_EQ(Read(L"GUID", &type), "xyz");
    EXPECT_EQ(type, kTypeBinary);
    ASSERT_EQ(SetValue(key, L"GUID", kTypeSz, {}), kSuccess);
    // An empty value still reads with success, which sets it apart from a missing one, reported
    // below as kFileNotFound.
    EXPECT_EQ(Read(L"GUID"), "");

    EXPECT_EQ(QueryValue(key, L"Other", &type, buf, &size), kFileNotFound);
}

TEST_F(RegistryTest, HandleRightsAreChecked) {
    Key key;
    ASSERT_EQ(CreateKey(Hive::kLocalMachine, kKey, kKeyWrite, key, nullptr), kSuccess);
    ASSERT_EQ(SetValue(key, L"GUID", kTypeSz, Utf16("abc")), kSuccess);
    std::vector<std::byte> buf(16);
    // Opened for writing only, as a created key is: reading needs another handle.
    EXPECT_EQ(QueryValue(key, L"GUID", nullptr, buf, nullptr), kAccessDenied);

    Key reader;
    ASSERT_EQ(OpenKey(Hive::kLocalMachine, kKey, kKeyRead, reader), kSuccess);
    EXPECT_EQ(SetValue(reader, L"GUID", kTypeSz, Utf16("x")), kAccessDenied);
    // The refused write must also have left the stored value as it was.
    EXPECT_EQ(Read(L"GUID"), Text(Utf16("abc")));

    EXPECT_EQ(CloseKey(reader), kSuccess);
    // Closing empties the handle object, so a second close, a read and a write are each told apart
    // from a lack of rights: kInvalidHandle, not kAccessDenied.
    EXPECT_EQ(CloseKey(reader), kInvalidHandle);
    EXPECT_EQ(QueryValue(reader, L"GUID", nullptr, buf, nullptr), kInvalidHandle);
    EXPECT_EQ(SetValue(reader, L"GUID", kTypeSz, {}), kInvalidHandle);
}

TEST_F(RegistryTest, ValueFilesAreWorldReadableWhateverTheUmaskAndNoTempIsLeft) {
    // Under this umask a file created with mode 0644 would come out as 0600. The 0644 expected
    // below therefore needs the store to set the mode itself.
    const mode_t old = ::umask(077);
    Key key;
    ASSERT_EQ(CreateKey(Hive::kLocalMachine, kKey, kKeyAllAccess, key, nullptr), kSuccess);
    ASSERT_EQ(SetValue(key, L"GUID", kTypeSz, Utf16("abc")), kSuccess);
    // The second write meets an existing file, so replacing a value is covered as well as making
    // one.
    ASSERT_EQ(SetValue(key, L"GUID", kTypeSz, Utf16("abcd")), kSuccess);
    ::umask(old);
    const fs::path folder = store_ / "HKEY_LOCAL_MACHINE/SOFTWARE/WOW6432Node/Norvane/NorvaneDown";
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
        struct stat st {};
        ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u) << names.back();
    }
    // A value's file is named "=" plus the value's name. Comparing the whole list also shows that
    // neither write left a helper file behind.
    EXPECT_EQ(names, std::vector<std::string>{"=GUID"});
}

TEST_F(RegistryTest, NamesThatLookLikePathsStayInsideTheirKey) {
    Key key;
    // Backslashes alone split the name, giving four parts: "..", ".", "=x" and "a/b%2F". Used raw
    // as file names, the first two would walk the file system, the third would look like a value's
    // file and the slash in the fourth would add a level.
    ASSERT_EQ(CreateKey(Hive::kLocalMachine, L"..\\.\\=x\\a/b%2F", kKeyAllAccess, key, nullptr),
              kSuccess);
    // The names include pairs that a careless mapping would merge: "/" and "%2F" if the percent
    // sign were not escaped itself. The last name is given with its length, as the NUL inside
    // would otherwise end it after "a".
    const std::vector<std::wstring> names = {
        L"../../escape", L"", L"%2F", L"/", L".tmp-x", L"\u00e9\u4e2d", std::wstring(L"a\0b", 3)};
    // Each value holds its own index, and all are written before the first is read. If "%2F" (2)
    // and "/" (3) shared a file, reading "%2F" would give 3.
    for (std::size_t i = 0; i < names.size(); ++i)
        ASSERT_EQ(SetValue(key, names[i], kTypeBinary, Bytes(std::to_string(i))), kSuccess);
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::vector<std::byte> buf(8);
        std::size_t size = 0;
        ASSERT_EQ(QueryValue(key, names[i], nullptr, buf, &size), kSuccess) << i;
        EXPECT_EQ(Text(std::span(buf).first(size)), std::to_string(i));
    }
    // The name with a NUL inside was not cut down to "a".
    EXPECT_EQ(QueryValue(key, L"a", nullptr, {}, nullptr), kFileNotFound);
    // Everything stayed below the hive folder.
    for (const auto& e : fs::recursive_directory_iterator(dir_))
        EXPECT_TRUE(e.path() == store_ ||
                    e.path().string().rfind((store_ / "HKEY_LOCAL_MACHINE").string(), 0) == 0)
            << e.path() << " outside the hive";
    // The key is found again under the same name, and only under it.
    Key again;
    EXPECT_EQ(OpenKey(Hive::kLocalMachine, L"..\\.\\=x\\a/b%2F", kKeyRead, again), kSuccess);
    // A backslash in place of the slash makes five parts, which is another key.
    EXPECT_EQ(OpenKey(Hive::kLocalMachine, L"..\\.\\=x\\a\\b%2F", kKeyRead, again), kFileNotFound);
}

TEST_F(RegistryTest, ForeignFileInPlaceOfAValueIsReportedCorrupt) {
    Key key;
    ASSERT_EQ(CreateKey(Hive::kLocalMachine, kKey, kKeyAllAccess, key, nullptr), kSuccess);
    const fs::path folder = store_ / "HKEY_LOCAL_MACHINE/SOFTWARE/WOW6432Node/Norvane/NorvaneDown";
    // The temporary stream is closed at the end of the statement, so the bytes are on file before
    // the query below.
    std::ofstream(folder / "=GUID") << "abc";
    // The file's form is checked even when neither type, length nor data is asked for.
    EXPECT_EQ(QueryValue(key, L"GUID", nullptr, {}, nullptr), kCorrupt);
    // Writing replaces it.
    ASSERT_EQ(SetValue(key, L"GUID", kTypeSz, Utf16("ok")), kSuccess);
    EXPECT_EQ(Read(L"GUID"), Text(Utf16("ok")));
}

// The store's folder sits below a plain file: nothing can ever be written there.
TEST_F(RegistryTest, StoreThatCannotBeMadeGivesAccessDenied) {
    // A path that runs through a plain file fails for root as well, which permission bits would
    // not ensure.
    std::ofstream(dir_ / "file") << "x";
    ::setenv("NORVANE_REGISTRY_DIR", (dir_ / "file/registry").c_str(), 1);
    const int fds = OpenFdCount();
    Key key;
    Disposition d{};
    EXPECT_EQ(CreateKey(Hive::kLocalMachine, kKey, kKeyWrite, key, &d), kAccessDenied);
    EXPECT_FALSE(key.IsOpen());
    // Even with write access asked for, opening reports the key as missing; the refusal is kept
    // for creating.
    EXPECT_EQ(OpenKey(Hive::kLocalMachine, kKey, kKeyAllAccess, key), kFileNotFound);
    // The failed calls must have closed whatever they opened on the way.
    EXPECT_EQ(OpenFdCount(), fds);
}

// A store made by root, used by an ordinary user: it can read the value but not write.
// Run in a child that drops to an unprivileged user when the test runs as root.
TEST_F(RegistryTest, ReadOnlyStoreReadsButRefusesWriting) {
    {
        // The block closes this handle before the fork, so the child starts without one that was
        // opened with write access.
        Key key;
        ASSERT_EQ(CreateKey(Hive::kLocalMachine, kKey, kKeyAllAccess, key, nullptr), kSuccess);
        ASSERT_EQ(SetValue(key, L"GUID", kTypeSz, Utf16("abc")), kSuccess);
    }
    // Folders alone lose the write bit, which is what stops new files and renames inside them; the
    // value's file keeps its mode.
    for (const auto& e : fs::recursive_directory_iterator(dir_))
        if (e.is_directory())
            fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::remove);
    // mkdtemp makes the folder with mode 0700, which another user could not enter. Adding
    // everything and then taking away write for group and others gives 0755.
    fs::permissions(dir_, fs::perms::all, fs::perm_options::add);
    fs::permissions(dir_, fs::perms::others_write | fs::perms::group_write,
                    fs::perm_options::remove);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user id is dropped, the process may no longer change its
        // groups. Code 90 keeps a failed set-up apart from the numbered checks below.
        if (::geteuid() == 0 &&
            (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
            ::_exit(90);
        Key key;
        Disposition d{};
        // Asking to write is refused for a key that exists as well as for the new one tried next.
        if (CreateKey(Hive::kLocalMachine, kKey, kKeyWrite, key, &d) != kAccessDenied)
            ::_exit(1);
        if (CreateKey(Hive::kLocalMachine, L"SOFTWARE\\New", kKeyWrite, key, &d) != kAccessDenied)
            ::_exit(2);
        // Neither refusal may leave the handle open.
        if (key.IsOpen())
            ::_exit(3);
        if (OpenKey(Hive::kLocalMachine, kKey, kKeyAllAccess, key) != kAccessDenied)
            ::_exit(4);
        // Same key and same user as the refused open just above; only the rights asked for differ.
        if (OpenKey(Hive::kLocalMachine, kKey, kKeyRead, key) != kSuccess)
            ::_exit(5);
        std::byte buf[8];
        std::size_t size = 0;
        // "abc" is three UTF-16 units, so six bytes. The children leave by _exit, which skips the
        // exit handlers copied from the parent.
        if (QueryValue(key, L"GUID", nullptr, buf, &size) != kSuccess || size != 6)
            ::_exit(6);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status has a meaning only if the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    // A code other than 0 names the check in the child that failed.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(RegistryTest, NoDescriptorOutlivesItsKey) {
    const int fds = OpenFdCount();
    {
        Key key;
        ASSERT_EQ(CreateKey(Hive::kLocalMachine, kKey, kKeyAllAccess, key, nullptr), kSuccess);
        ASSERT_EQ(SetValue(key, L"GUID", kTypeSz, Utf16("abc")), kSuccess);
        // A query opens the value's file. Found or not, it must have closed it again before the
        // count below, which allows for one descriptor only.
        EXPECT_EQ(QueryValue(key, L"GUID", nullptr, {}, nullptr), kSuccess);
        EXPECT_EQ(QueryValue(key, L"none", nullptr, {}, nullptr), kFileNotFound);
        EXPECT_EQ(OpenFdCount(), fds + 1);  // the key's own folder
        // Reusing a handle closes what it held.
        ASSERT_EQ(OpenKey(Hive::kLocalMachine, kKey, kKeyRead, key), kSuccess);
        EXPECT_EQ(OpenFdCount(), fds + 1);
        // The failed open also closes the folder held before, so the count drops back to where it
        // began.
        EXPECT_EQ(OpenKey(Hive::kLocalMachine, L"missing", kKeyRead, key), kFileNotFound);
        EXPECT_EQ(OpenFdCount(), fds);
        Key moved;
        ASSERT_EQ(OpenKey(Hive::kLocalMachine, kKey, kKeyRead, key), kSuccess);
        // The descriptor changes owner without being duplicated or closed: the source reads as
        // closed and the count stays at one more.
        moved = std::move(key);
        EXPECT_FALSE(key.IsOpen());
        EXPECT_EQ(OpenFdCount(), fds + 1);
    }
    EXPECT_EQ(OpenFdCount(), fds);
}

// A writer killed at random points: every read, during the writes and after the kill,
// finds one complete value, never a mix or a truncated one.
TEST_F(RegistryTest, WriterKilledMidWriteLosesNothing) {
    // Both values have the same length and repeat a single letter, so a mix of the two equals
    // neither. At 1 MiB a write takes long enough for a kill to land inside it.
    const std::string a(1 << 20, 'a');
    const std::string b(1 << 20, 'b');
    {
        Key key;
        ASSERT_EQ(CreateKey(Hive::kLocalMachine, kKey, kKeyAllAccess, key, nullptr), kSuccess);
        // The store starts with a complete value, so the first read succeeds even if the writer
        // has not written yet.
        ASSERT_EQ(SetValue(key, L"GUID", kTypeBinary, Bytes(a)), kSuccess);
    }
    for (int round = 0; round < 12; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Key key;
            if (OpenKey(Hive::kLocalMachine, kKey, kKeyAllAccess, key) != kSuccess)
                ::_exit(1);
            const auto va = Bytes(a), vb = Bytes(b);
            // Runs until the parent kills it. The first write is b, which differs from the a the
            // store begins with.
            for (int i = 0;; ++i)
                SetValue(key, L"GUID", kTypeBinary, (i % 2) ? va : vb);
        }
        // Ends the writer on every path out of this round, a failed assertion included.
        struct Reaper {
            pid_t pid;
            // Waiting after the kill makes sure the writer is gone, and not merely signalled, when
            // the test goes on; it also leaves no zombie.
            ~Reaper() {
                ::kill(pid, SIGKILL);
                int status = 0;
                ::waitpid(pid, &status, 0);
            }
        };
        {
            // The inner block exists to end this object's life, and with it the writer's, before
            // the last read of the round.
            Reaper reaper{child};
            // From 5 ms in round 0 to 82 ms in round 11, so the kill falls at different points of
            // the writer's work.
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(5 + 7 * round);
            // The condition comes last, so each round reads at least once beside the living
            // writer.
            do {
                const std::string v = Read(L"GUID");
                ASSERT_TRUE(v == a || v == b) << "torn value of " << v.size() << " bytes";
            } while (std::chrono::steady_clock::now() < until);
        }
        // Nobody writes any more: this is the state the kill left behind.
        const std::string v = Read(L"GUID");
        ASSERT_TRUE(v == a || v == b) << "torn value of " << v.size() << " bytes";
    }
}

TEST(RegistrySzData, TextAsUtf16LeWithoutTerminator) {
    const std::wstring text = L"A\u00e9\u4e2d\U0001F600";
    const auto data = ToSzData(text);
    // U+1F600 does not fit in one unit. Less 0x10000 it is 0xF600; its upper ten bits, 0x3D, give
    // D83D and its lower ten, 0x200, give DE00, stored low byte first as 3D D8 00 DE.
    const unsigned char expected[] = {0x41, 0, 0xE9, 0, 0x2D, 0x4E, 0x3D, 0xD8, 0x00, 0xDE};
    ASSERT_EQ(data.size(), sizeof expected);
    EXPECT_EQ(std::memcmp(data.data(), expected, sizeof expected), 0);
    EXPECT_EQ(FromSzData(data), text);

    // Reading stops at the first NUL unit and at the end of the bytes, whichever is first.
    auto withNul = ToSzData(std::wstring(L"ab\0cd", 5));
    EXPECT_EQ(FromSzData(withNul), L"ab");
    auto odd = ToSzData(L"abc");
    // Five bytes remain: two whole units and half of a third, which is dropped.
    odd.pop_back();
    EXPECT_EQ(FromSzData(odd), L"ab");
    EXPECT_EQ(FromSzData({}), L"");
    // A lone surrogate cannot be kept as text.
    const std::byte lone[] = {std::byte{0x3D}, std::byte{0xD8}, std::byte{0x41}, std::byte{0}};
    // D83D is not followed by a low surrogate, so it alone is replaced; the unit after it still
    // reads as "A".
    EXPECT_EQ(FromSzData(lone), L"\uFFFDA");
}

// The user's folder is checked as an ordinary user: in a child that drops root first.
TEST(RegistryStoreFolder, FollowsTheSettingThenTheUser) {
    ::setenv("NORVANE_REGISTRY_DIR", "/some/where", 1);
    // The setting is taken as it stands, with no folder of the program's own added below it.
    EXPECT_EQ(StoreFolder(), "/some/where");
    ::setenv("NORVANE_REGISTRY_DIR", "", 1);
    ::setenv("XDG_STATE_HOME", "/state", 1);
    ::setenv("HOME", "/home/u", 1);
    // An empty setting counts as none. For root the system-wide folder then wins, although
    // XDG_STATE_HOME and HOME are both set.
    if (::geteuid() == 0) {
        EXPECT_EQ(StoreFolder(), "/var/lib/norvane/registry");
    }
    // The child has its own copy of the environment, so the changes it makes do not reach the
    // parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 &&
            (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
            ::_exit(90);
        if (StoreFolder() != "/state/norvane/registry")
            ::_exit(1);
        ::setenv("XDG_STATE_HOME", "relative", 1);
        // A relative XDG_STATE_HOME is passed over, which gives the same folder as leaving it
        // unset, checked next.
        if (StoreFolder() != "/home/u/.local/state/norvane/registry")
            ::_exit(2);
        ::unsetenv("XDG_STATE_HOME");
        if (StoreFolder() != "/home/u/.local/state/norvane/registry")
            ::_exit(3);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
