// norvane-sign: appends the installer signature that the downloader checks, or runs that
// check. The usage text below lists the commands and the exit codes.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os/Utf8.h"
#include "platform/trust/Sign.h"
#include "platform/trust/Trust.h"

namespace {

constexpr int kUsage = 2;

const char kUsageText[] =
    "usage: norvane-sign sign --key KEY --cert CERT [--chain PEM] [--force] IN OUT\n"
    "       norvane-sign verify [--roots PEM] FILE\n"
    "       norvane-sign help\n"
    "\n"
    "sign    writes OUT as IN followed by a detached CMS signature over all of IN and a\n"
    "        short trailer. KEY and CERT are the signer's PEM key and code-signing\n"
    "        certificate; PEM holds intermediate certificates to carry. OUT may be IN.\n"
    "        A certificate not for code signing is refused (the downloader would refuse\n"
    "        its signature) unless --force is given.\n"
    "verify  runs the downloader's own check on FILE: the signature over every byte before\n"
    "        it, by a code-signing certificate that chains to a trusted root (the PEM\n"
    "        bundle --roots names, else NORVANE_TRUST_BUNDLE, else the system's roots).\n"
    "\n"
    "Exit codes: 0 done (verify: the file verifies), 1 failed (verify: it does not, and\n"
    "why), 2 wrong usage.\n";

int Usage(const char* problem) {
    std::fprintf(stderr, "norvane-sign: %s\n%s", problem, kUsageText);
    return kUsage;
}

// Why FILE cannot be checked when it is not a regular file (a FIFO would never end); null
// when it is one or does not exist, which the check itself reports.
const char* NotAFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode))
        return nullptr;
    return S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file";
}

struct Args {
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> operands;
    bool force = false;
};

// Splits "--name value" pairs from operands; false when an option lacks its value or is
// not one of `known`. "--force" takes no value and is known only where `known` names it.
bool Parse(int argc, char** argv, const std::vector<std::string>& known, Args& out,
           std::string& problem) {
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) {
            out.operands.push_back(arg);
            continue;
        }
        if (arg == "--force" && std::find(known.begin(), known.end(), arg) != known.end()) {
            out.force = true;
            continue;
        }
        bool isKnown = false;
        for (const auto& k : known)
            isKnown = isKnown || k == arg;
        if (!isKnown) {
            problem = "unknown option " + arg;
            return false;
        }
        if (i + 1 >= argc) {
            problem = "option " + arg + " needs a value";
            return false;
        }
        out.options.emplace_back(arg, argv[++i]);
    }
    return true;
}

// The last occurrence wins when an option is repeated, and null means it was not given. The
// pointer leads into args and is valid only while args lives unchanged.
const std::string* Option(const Args& args, const char* name) {
    const std::string* found = nullptr;
    for (const auto& [k, v] : args.options)
        if (k == name)
            found = &v;
    return found;
}

int Sign(const Args& args) {
    const std::string* key = Option(args, "--key");
    const std::string* cert = Option(args, "--cert");
    const std::string* chain = Option(args, "--chain");
    if (key == nullptr || cert == nullptr)
        return Usage("sign needs --key and --cert");
    if (args.operands.size() != 2)
        return Usage("sign needs IN and OUT");
    std::string error;
    const trust::SignRequest request{*key, *cert, chain != nullptr ? *chain : std::string(),
                                     !args.force};
    if (!trust::SignFile(args.operands[0], args.operands[1], request, &error)) {
        std::fprintf(stderr, "norvane-sign: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

int Verify(const Args& args) {
    if (args.operands.size() != 1)
        return Usage("verify needs FILE");
    if (const char* why = NotAFile(args.operands[0])) {
        std::fprintf(stderr, "%s: does not verify: %s\n", args.operands[0].c_str(), why);
        return 1;
    }
    const std::wstring file = pathconv::FromNative(args.operands[0]);
    const std::string* roots = Option(args, "--roots");
    const trust::VerifyResult result = roots != nullptr ? trust::VerifyFileSignature(file, *roots)
                                                        : trust::VerifyFileSignature(file);
    if (result != trust::VerifyResult::kVerified) {
        std::fprintf(stderr, "%s: does not verify: %s\n", args.operands[0].c_str(),
                     trust::Describe(result));
        return 1;
    }
    std::printf("%s: %s\n", args.operands[0].c_str(), trust::Describe(result));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return Usage("no command");
    const std::string command = argv[1];
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0 ||
            (i == 1 && command == "help")) {
            std::fputs(kUsageText, stdout);
            return 0;
        }
    }
    Args args;
    std::string problem;
    if (command == "sign") {
        if (!Parse(argc, argv, {"--key", "--cert", "--chain", "--force"}, args, problem))
            return Usage(problem.c_str());
        return Sign(args);
    }
    if (command == "verify") {
        if (!Parse(argc, argv, {"--roots"}, args, problem))
            return Usage(problem.c_str());
        return Verify(args);
    }
    return Usage(("unknown command " + command).c_str());
}
