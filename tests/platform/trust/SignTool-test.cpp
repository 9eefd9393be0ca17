#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>  // mkfifo

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os/Process.h"
#include "support/TestPki.h"

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class SignToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/norvane-signtool-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        const char* bin = std::getenv("NORVANE_BIN_DIR");
        ASSERT_NE(bin, nullptr);
        tool_ = fs::path(bin) / "norvane-sign";
        // A bundle set by the caller's environment would change which roots the tool trusts.
        unsetenv("NORVANE_TRUST_BUNDLE");
        std::ofstream(dir_ / "installer", std::ios::binary) << "the installer's bytes\n";
    }
    void TearDown() override {
        unsetenv("NORVANE_TRUST_BUNDLE");
        fs::remove_all(dir_);
    }

    // Runs the tool (for at most a minute: 124 when it blocks); its exit code, with its
    // standard output and error in output_ and its standard output alone in stdout_.
    int Run(const std::vector<std::string>& args) {
        const fs::path out = dir_ / "output";
        std::vector<std::wstring> argv = {
            L"-c", L"exec timeout 60 \"$0\" \"$@\" >\"$OUT.stdout\" 2>\"$OUT.stderr\"",
            tool_.wstring()};
        for (const auto& a : args)
            argv.push_back(fs::path(a).wstring());
        setenv("OUT", out.c_str(), 1);
        auto pid = process::Spawn(L"/bin/sh", argv);
        EXPECT_TRUE(pid);
        const auto code = pid ? process::Wait(*pid) : std::nullopt;
        stdout_ = ReadAll(out.string() + ".stdout");
        output_ = stdout_ + ReadAll(out.string() + ".stderr");
        return code.value_or(-1);
    }

    std::string Path(const char* name) const { return (dir_ / name).string(); }

    fs::path dir_;
    fs::path tool_;
    std::string output_;
    std::string stdout_;
};

TEST_F(SignToolTest, SignedFileVerifiesAndOthersSayWhyNot) {
    const auto& pki = testsupport::Pki();
    ASSERT_EQ(Run({"sign", "--key", pki.codeSigning.key, "--cert", pki.codeSigning.cert, "--chain",
                   pki.ca.cert, Path("installer"), Path("signed")}),
              0)
        << output_;
    EXPECT_EQ(Run({"verify", "--roots", pki.ca.cert, Path("signed")}), 0) << output_;

    // The signed file is the same as above; only the roots differ, so the refusal comes from the
    // chain.
    EXPECT_EQ(Run({"verify", "--roots", pki.untrustedCa.cert, Path("signed")}), 1);
    EXPECT_NE(output_.find("does not chain to a trusted root"), std::string::npos) << output_;
    EXPECT_EQ(Run({"verify", "--roots", pki.ca.cert, Path("installer")}), 1);
    EXPECT_NE(output_.find("carries no signature"), std::string::npos) << output_;
    EXPECT_EQ(Run({"verify", "--roots", pki.ca.cert, Path("missing")}), 1);
    EXPECT_NE(output_.find("cannot be read"), std::string::npos) << output_;

    std::string bytes = ReadAll(dir_ / "signed");
    // Turns the first letter from "t" into "T". The length stays the same, so the signature is
    // still found and it is the content that fails.
    bytes[0] ^= 0x20;
    std::ofstream(dir_ / "tampered", std::ios::binary) << bytes;
    EXPECT_EQ(Run({"verify", "--roots", pki.ca.cert, Path("tampered")}), 1);
    EXPECT_NE(output_.find("does not match"), std::string::npos) << output_;
}

TEST_F(SignToolTest, VerifyWithoutRootsRunsTheDownloadersOwnCheck) {
    const auto& pki = testsupport::Pki();
    ASSERT_EQ(Run({"sign", "--key", pki.codeSigning.key, "--cert", pki.codeSigning.cert,
                   Path("installer"), Path("signed")}),
              0)
        << output_;
    // With no --roots given, the bundle named in the environment decides. Changing it alone turns
    // the same file from accepted to refused.
    setenv("NORVANE_TRUST_BUNDLE", pki.ca.cert.c_str(), 1);
    EXPECT_EQ(Run({"verify", Path("signed")}), 0) << output_;
    setenv("NORVANE_TRUST_BUNDLE", pki.untrustedCa.cert.c_str(), 1);
    EXPECT_EQ(Run({"verify", Path("signed")}), 1) << output_;
}

TEST_F(SignToolTest, SigningFailuresWriteNothing) {
    const auto& pki = testsupport::Pki();
    // A key that is not the certificate's.
    EXPECT_EQ(Run({"sign", "--key", pki.server.key, "--cert", pki.codeSigning.cert,
                   Path("installer"), Path("out")}),
              1);
    // Both files are valid by themselves; it is the pair that is refused.
    EXPECT_NE(output_.find("does not belong"), std::string::npos) << output_;
    EXPECT_EQ(Run({"sign", "--key", pki.codeSigning.key, "--cert", pki.codeSigning.cert,
                   Path("missing"), Path("out")}),
              1);
    EXPECT_EQ(Run({"sign", "--key", pki.codeSigning.key, "--cert", pki.codeSigning.cert, "--chain",
                   Path("missing.pem"), Path("installer"), Path("out")}),
              1);
    // After the three failures neither the result nor the helper file beside it may exist.
    EXPECT_FALSE(fs::exists(dir_ / "out"));
    EXPECT_FALSE(fs::exists(dir_ / "out.signing"));
}

TEST_F(SignToolTest, HelpPrintsTheUsageToStandardOutput) {
    const std::vector<std::vector<std::string>> cases = {
        {"--help"}, {"-h"}, {"help"}, {"sign", "--help"}, {"verify", "-h"}};
    for (const auto& args : cases) {
        EXPECT_EQ(Run(args), 0) << args.back() << ": " << output_;
        EXPECT_EQ(stdout_, output_) << args.back() << ": nothing on standard error";
        for (const char* part : {"usage: norvane-sign sign", "norvane-sign verify", "Exit codes"})
            EXPECT_NE(stdout_.find(part), std::string::npos) << part << " in\n" << stdout_;
    }
}

// What is not a regular file is refused with its reason, never signed or read: a folder is
// named as one, and a FIFO would block the reader for ever.
TEST_F(SignToolTest, WhatIsNotARegularFileIsRefusedAndSaysWhy) {
    const auto& pki = testsupport::Pki();
    fs::create_directories(dir_ / "folder");
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    const struct {
        const char* name;
        const char* says;
    } cases[] = {{"folder", "is a folder"}, {"fifo", "is not a regular file"}};
    for (const auto& c : cases) {
        EXPECT_EQ(Run({"sign", "--key", pki.codeSigning.key, "--cert", pki.codeSigning.cert,
                       Path(c.name), Path("out")}),
                  1)
            << c.name << ": " << output_;
        EXPECT_NE(output_.find(Path(c.name) + " " + c.says), std::string::npos) << output_;
        EXPECT_EQ(output_.find("Success"), std::string::npos) << output_;
        EXPECT_FALSE(fs::exists(dir_ / "out"));

        EXPECT_EQ(Run({"verify", "--roots", pki.ca.cert, Path(c.name)}), 1) << c.name;
        EXPECT_NE(output_.find("does not verify: it " + std::string(c.says)), std::string::npos)
            << output_;
    }
}

// A certificate without the code-signing usage makes a signature the downloader refuses:
// the tool says so and writes nothing, unless told to sign anyway.
TEST_F(SignToolTest, CertificateNotForCodeSigningIsRefusedUnlessForced) {
    const auto& pki = testsupport::Pki();
    EXPECT_EQ(Run({"sign", "--key", pki.noCodeSigningEku.key, "--cert", pki.noCodeSigningEku.cert,
                   Path("installer"), Path("out")}),
              1);
    EXPECT_NE(output_.find("is not for code signing"), std::string::npos) << output_;
    EXPECT_FALSE(fs::exists(dir_ / "out"));
    EXPECT_FALSE(fs::exists(dir_ / "out.signing"));

    EXPECT_EQ(Run({"sign", "--force", "--key", pki.noCodeSigningEku.key, "--cert",
                   pki.noCodeSigningEku.cert, Path("installer"), Path("out")}),
              0)
        << output_;
    EXPECT_EQ(Run({"verify", "--roots", pki.ca.cert, Path("out")}), 1);
    EXPECT_NE(output_.find("not for code signing"), std::string::npos) << output_;
    // --force is a flag of sign only.
    EXPECT_EQ(Run({"verify", "--force", "--roots", pki.ca.cert, Path("out")}), 2);
}

// verify names the rule of the policy that the signature breaks.
TEST_F(SignToolTest, VerifySaysWhichRuleFailed) {
    const auto& pki = testsupport::Pki();
    const auto& policy = testsupport::Policy();
    struct Case {
        const char* what;
        const testsupport::CertAndKey& signer;
        const char* says;
    };
    const Case cases[] = {
        {"RSA 1024", policy.rsa1024, "RSA key shorter than 2048 bits"},
        {"leaf signed with SHA-1", policy.sha1Signed, "uses MD5 or SHA-1"},
        {"key agreement only", policy.noDigitalSignature, "does not allow digital signatures"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Run({"sign", "--key", c.signer.key, "--cert", c.signer.cert, Path("installer"),
                       Path("signed")}),
                  0)
            << c.what << ": " << output_;
        EXPECT_EQ(Run({"verify", "--roots", pki.ca.cert, Path("signed")}), 1) << c.what;
        EXPECT_NE(output_.find(c.says), std::string::npos) << c.what << ": " << output_;
    }
}

TEST_F(SignToolTest, WrongUsageExitsWithTwo) {
    const auto& pki = testsupport::Pki();
    // Covers no command, an unknown command, each required option or path left out, an option
    // without its value, one path too many and an unknown option.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"seal", Path("installer")},
        {"sign", "--cert", pki.codeSigning.cert, Path("installer"), Path("out")},
        {"sign", "--key", pki.codeSigning.key, Path("installer"), Path("out")},
        {"sign", "--key", pki.codeSigning.key, "--cert", pki.codeSigning.cert, Path("installer")},
        {"sign", "--key", pki.codeSigning.key, "--cert"},
        {"verify"},
        {"verify", Path("installer"), Path("installer")},
        {"verify", "--trust", pki.ca.cert, Path("installer")},
    };
    for (const auto& args : cases) {
        EXPECT_EQ(Run(args), 2) << (args.empty() ? "(no arguments)" : args[0]) << ": " << output_;
        EXPECT_NE(output_.find("usage:"), std::string::npos);
    }
    // The cases with all their paths named "out", yet wrong usage has to stop before a file is
    // made.
    EXPECT_FALSE(fs::exists(dir_ / "out"));
}

}  // namespace
