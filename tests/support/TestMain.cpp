// The main of every test program: GoogleTest, with the machine-wide store of the
// downloader (the registry's client id) moved into a folder of this run unless the caller
// chose one, so that no test writes to the real store.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    std::string madeStore;
    if (getenv("NORVANE_REGISTRY_DIR") == nullptr) {
        char tmpl[] = "/tmp/norvane-test-registry-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) {
            madeStore = tmpl;
            setenv("NORVANE_REGISTRY_DIR", tmpl, 1);
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    if (!madeStore.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(madeStore, ignored);
    }
    return rc;
}
